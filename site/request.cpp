#include "site/request.h"

#include <curl/curl.h>

#include <exception>
#include <list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include "os/interrupt.h"
#include "os/system_text.h"
#include "site/connection.h"
#include "site/content_coding.h"
#include "site/curl_handles.h"
#include "site/decode.h"
#include "site/host_name.h"
#include "site/proxy.h"
#include "site/response_head.h"
#include "site/trust.h"
#include "site/urls.h"
#include "text/report.h"

namespace site {

namespace {

// The one request header of the run: a browser's user agent, as the site
// serves its pages and images to browsers; a library's own agent may be
// answered otherwise or not at all.
constexpr const char* user_agent_header =
    "user-agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/80.0.3987.132 Safari/537.36";

// What one response of a request's redirect chain brought.
struct hop {
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  long connect_seconds = 0;
  head_reader reader;
  bool follow = false;  // the head ended as a redirect that is followed: its body is not read
  bool body_started = false;
  body_decoder decoder;
  std::string body;
  std::exception_ptr stopped_by;  // what made a callback stop the transfer
  tls_outcome* tls = nullptr;     // how its TLS connection ended; outlives the handle
};

// At the end of the final response's head: the decoder for its body, or, for
// a redirect that is followed, the end of this transfer. A redirect's body is
// thrown away, so nothing would bound it: an endless one would be read forever.
void end_head(hop& h) {
  const response_head& head = h.reader.head;
  h.follow = is_redirect(head.status) && !head.location.empty();
  if (h.follow) return;
  h.decoder = decoder_for(head.content_encoding, head.chunked && !has_no_body(head.status));
  h.decoder.max_size = h.max_body;
}

// libcurl hands over the status line and header fields of each response,
// 1xx interim ones included, each section ending with a blank line, and after
// a chunked body its trailer fields too; the reader takes the final section.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  hop& h = *static_cast<hop*>(user);
  const std::size_t n = size * count;
  if (h.reader.complete) return n;
  try {  // no exception may cross libcurl's C frames
    read_head_line(h.reader, std::string_view(data, n));
    if (h.reader.complete) end_head(h);
  } catch (...) {
    h.stopped_by = std::current_exception();
    return 0;
  }
  return h.follow ? 0 : n;  // 0 ends the transfer here
}

// True when the body ran to the end of the connection (neither a length nor
// chunked framing; the connection speaks HTTP/1.1 alone, whatever version a
// status line claims) and that end came over TLS without close_notify: a cut
// connection then looks the same as a whole body.
bool cut_short_at_close(const hop& h) {
  const response_head& head = h.reader.head;
  if (!h.tls->watched || h.tls->alert_received || !head.content_length.empty() || head.chunked)
    return false;
  return !has_no_body(head.status);
}

// At the first piece of a response's body: one allocation of the announced
// size, as growing by doubling would hold the old and the new buffer at once
// near the end of a large image.
void start_body(hop& h) {
  h.body_started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(h.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (decodes_nothing(h.decoder) && length > 0 && static_cast<std::size_t>(length) <= h.max_body)
    h.body.reserve(static_cast<std::size_t>(length));
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  hop& h = *static_cast<hop*>(user);
  const std::size_t n = size * count;
  try {
    if (!h.body_started) start_body(h);
    decode_piece(h.decoder, std::string_view(data, n), h.body);
  } catch (...) {
    h.stopped_by = std::current_exception();
    return 0;
  }
  return n;
}

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return os::interrupted() ? 1 : 0;  // non-zero aborts the transfer within a second
}

std::runtime_error get_failed(const std::string& url, const std::string& why) {
  return std::runtime_error("GET " + text::shown_text(url) + ": " + why);
}

// The run's one cache of host names: without it every request's new handle
// would look its host up again, each time on a thread of its own. Only names
// are shared; connections, TLS sessions and cookies stay with their request.
// Null when it cannot be set up: each request then looks up its host itself.
CURLSH* shared_host_names() {
  static const share_ptr share = [] {
    share_ptr s(curl_share_init(), curl_share_cleanup);
    if (s && curl_share_setopt(s.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
      s.reset();
    return s;
  }();
  return share.get();
}

void set_common_options(CURL* handle, curl_slist* headers, const request_limits& limits) {
  // The fields sent of the program's own accord are Host, the user agent,
  // Accept and Accept-Encoding. libcurl's Accept ("*/*") is kept: any type is
  // taken, and a browser's agent sends one. Its "Proxy-Connection:
  // Keep-Alive", a field no standard defines, asks a proxy to keep open a
  // connection the program never reuses, so it is left out.
  static const slist_ptr proxy_headers(curl_slist_append(nullptr, "Proxy-Connection:"),
                                       curl_slist_free_all);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_PROXYHEADER, proxy_headers.get());
  curl_easy_setopt(handle, CURLOPT_SHARE, shared_host_names());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // One HTTP version on every build: the head reader and the body's framing
  // checks are HTTP/1.1's, and the Windows build has no HTTP/2; libcurl would
  // otherwise offer h2 by ALPN on Linux. ALPN then offers http/1.1 alone.
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // TLS 1.2 at the least, to the site and to an HTTPS proxy alike: TLS 1.0
  // and 1.1 are obsolete (RFC 8996), and OpenSSL would offer them. The suites,
  // the names a certificate must carry and its key usage are trust's choice.
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // The server's certificate and name are always checked, the site's and an
  // HTTPS proxy's alike (libcurl's defaults, set here so no build relies on them).
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Redirects are followed by fetch_response, one transfer a hop, never by libcurl.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Each request stands alone: its own connection, no TLS session from an
  // earlier one, cookies only within its own redirect chain.
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl would undo every coding it knows (br and zstd too); the program
  // asks only for those body_decoder undoes, and undoes them itself.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, accepted_codings);
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Chunked framing is read by the decoder too (chunked_stage), more
  // strictly than libcurl reads it; libcurl still finds the body's end, and
  // hands over the framed bytes as they came.
  curl_easy_setopt(handle, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  use_trusted_authorities(handle);
}

// True when libcurl's failure `code`, met before the response's head ended,
// is its refusal of a head too long for it rather than a lack of memory.
// libcurl takes a header line of up to CURL_MAX_HTTP_HEADER (100 KiB); 7.88
// refuses a longer one with CURLE_OUT_OF_MEMORY, the code it also gives when
// an allocation fails, and later versions with CURLE_TOO_LARGE. Where memory
// is short, room for the longest line libcurl would have held cannot be had
// either.
bool head_refused_as_too_long(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (code == CURLE_TOO_LARGE) return true;
#endif
  if (code != CURLE_OUT_OF_MEMORY) return false;
  // The room is written to, so that the compiler keeps the allocation.
  const std::unique_ptr<char[]> room(new (std::nothrow) char[2 * CURL_MAX_HTTP_HEADER]);
  if (!room) return false;
  static_cast<volatile char*>(room.get())[2 * CURL_MAX_HTTP_HEADER - 1] = 0;
  return true;
}

// One response of the chain: the request for `url` and what came back.
void transfer(CURL* handle, const std::string& url, hop& h) {
  os::throw_if_interrupted();
  // The URL is read once, as libcurl reads it, and that one reading decides
  // the proxy and names the host connected to: a host written another way
  // ("2130706433", "127.1", "127.0.0.010" for 127.0.0.8) is judged by no_proxy
  // as the address it is.
  const url_target site = url_target_of(url);
  const proxy_choice proxy = proxy_for(site.scheme, site.host);
  // Whether the proxy is used is the program's decision, not libcurl's: the
  // connection is opened ahead, to the host that decision names.
  const std::string via = proxy_used(proxy, site.host);
  const std::unique_ptr<opened_connection> connection =
      open_connection(site, via, h.connect_seconds);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // The URL goes out as built: an ename of "." or ".." is a path segment of
  // its own, not a step up. A redirect's dot segments are already resolved.
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY, via.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  use_connection(handle, connection.get(), h.connect_seconds);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &h);
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  watch_tls_outcome(handle, h.tls);
  CURLcode code = curl_easy_perform(handle);
  watch_tls_outcome(handle, nullptr);
  use_connection(handle, nullptr, h.connect_seconds);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  if (code == CURLE_ABORTED_BY_CALLBACK && os::interrupted())
    throw os::interrupted_error("interrupted during GET " + text::shown_text(url));
  if (h.stopped_by) std::rethrow_exception(h.stopped_by);
  if (h.tls->failure) std::rethrow_exception(h.tls->failure);
  if (h.follow) return;  // stopped at the end of the head on purpose
  if (code != CURLE_OK && !h.reader.complete && head_refused_as_too_long(code))
    throw std::runtime_error(
        "response head refused as too long (libcurl reads header lines of up to " +
        std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB)");
  if (code != CURLE_OK) {
    // A refused TLS handshake reads the same on every route: inside an HTTPS
    // proxy's tunnel libcurl has lost the reason ("SSL_ERROR_SYSCALL"), which
    // the TLS set-up noted in its place.
    std::string said = detail;
    if (h.tls->refused_code != CURLE_OK &&
        (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION)) {
      code = h.tls->refused_code;
      said = h.tls->refused_detail;
    }
    std::string why = curl_easy_strerror(code);
    // libcurl's detail may quote the proxy URL whole, password included, and
    // the server's own words.
    if (!said.empty() && why != said)
      why +=
          " (" +
          text::shown_text(os::utf8_from_system_text(without_proxy_password(said, proxy.proxy))) +
          ")";
    throw std::runtime_error(why);
  }
  // A response that ended before its head did is one libcurl let through.
  if (!h.reader.complete) throw std::runtime_error("malformed response: no complete head");
  if (cut_short_at_close(h))
    throw std::runtime_error("response cut short: the TLS connection ended without close_notify");
  decode_finish(h.decoder, h.body);
}

// Where a redirect leads: its Location resolved against the URL that
// answered it, with the characters a URL cannot carry percent-encoded and
// its host in ASCII form.
std::string redirect_target(const std::string& current, const std::string& location) {
  const std::string next = resolve_reference(current, location);
  const std::string scheme = url_scheme(next);
  if (scheme != "http" && scheme != "https")
    throw std::runtime_error("redirect to a scheme other than http or https: " +
                             text::shown_text(next));
  // An http(s) URL with an empty host is invalid; libcurl's parser would take
  // the "c" of "http:/c/x.jpg" or "http:///c/x.jpg" for the host.
  if (url_host(next).empty())
    throw std::runtime_error("redirect to a URL without a host: " + text::shown_text(next));
  // A host holding a control character (C1, bidirectional) or bytes that are
  // not UTF-8 names no host; libcurl's parser refuses only C0 controls, and
  // the rest would go out as they are where libcurl converts no IDN.
  const std::string host = url_host(next);
  if (text::shown_text(host) != host)
    throw std::runtime_error("cannot follow redirect to " + text::shown_text(next) +
                             ": Bad hostname");
  // A host outside ASCII is converted here, once: the proxy decision, the
  // connection, libcurl and the certificate check all see its A-labels.
  const ascii_host ascii = ascii_host_name(host);
  if (!ascii.problem.empty())
    throw std::runtime_error("cannot follow redirect to " + text::shown_text(next) + ": " +
                             ascii.problem);
  const std::string target = with_host(next, ascii.name);
  url_ptr u(curl_url(), curl_url_cleanup);
  if (!u) throw std::runtime_error("cannot set up the redirect to " + text::shown_text(target));
  const CURLUcode parsed = curl_url_set(u.get(), CURLUPART_URL, target.c_str(), CURLU_PATH_AS_IS);
  if (parsed != CURLUE_OK)
    throw std::runtime_error("cannot follow redirect to " + text::shown_text(target) + ": " +
                             curl_url_strerror(parsed));
  return target;
}

}  // namespace

void init_requests() {
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    throw std::runtime_error(std::string("cannot start libcurl: ") + curl_easy_strerror(code));
}

site_response fetch_response(const std::string& url, const request_limits& limits) {
  // Each hop's note of how its TLS connection ended. TLS keeps the note's
  // address for the connection's life, and libcurl 8 may still read a
  // connection's last records while it shuts it down, as late as the
  // handle's cleanup: the notes are made before the handle, so they outlive it.
  std::list<tls_outcome> tls_notes;
  curl_ptr handle(curl_easy_init(), curl_easy_cleanup);
  slist_ptr headers(curl_slist_append(nullptr, user_agent_header), curl_slist_free_all);
  if (!handle || !headers) throw get_failed(url, "cannot set up the request");
  set_common_options(handle.get(), headers.get(), limits);

  // Redirects are followed here, one transfer per hop, rather than by libcurl:
  // each hop then gets the proxy its own scheme and host call for, its own
  // body bound and decoder, the Content-Type of the response that is finally
  // returned, and a failure report that names the hop and the real reason.
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    hop h;
    h.handle = handle.get();
    h.max_body = limits.max_body;
    h.connect_seconds = limits.connect_seconds;
    h.tls = &tls_notes.emplace_back();
    try {
      transfer(handle.get(), current, h);
      if (!h.follow) return {std::move(h.body), std::move(h.reader.head.content_type)};
      if (redirects == limits.max_redirects)
        throw std::runtime_error("more than " + std::to_string(limits.max_redirects) +
                                 " redirects");
      current = redirect_target(current, h.reader.head.location);
    } catch (const os::interrupted_error&) {
      throw;
    } catch (const std::exception& e) {
      const std::string why = text::failure_text(e);
      throw get_failed(url, current == url ? why : why + " (at " + text::shown_text(current) + ")");
    }
  }
}

std::string fetch(const std::string& url) { return fetch_response(url).body; }

std::string fetch_text(const std::string& url) {
  const site_response r = fetch_response(url);
  return decode_declared(r.content_type, r.body);
}

std::string fetch_page_text(const std::string& url) {
  return decode_detected(fetch_response(url).body);
}

}  // namespace site
