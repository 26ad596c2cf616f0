#pragma once

#include <curl/curl.h>

#include <memory>

namespace site {

// libcurl's handles, each freed by libcurl's own function when it goes.
using curl_ptr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using slist_ptr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using url_ptr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using share_ptr = std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)>;

}  // namespace site
