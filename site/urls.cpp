/*
 * Builds the addresses of hero pages and skin images, and takes apart, resolves and rewrites URLs.
 * Most of the work is on plain text: one splitter cuts a URL into views, and the resolver, the
 * scheme lookup and the host lookup all start from its result. Those views point into the caller's
 * text, which must outlive them. Only the lookup of a request's target goes through libcurl's own
 * parser, so its host can differ from the one written in the text.
 */
#include "site/urls.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "site/curl_handles.h"
#include "text/ascii.h"

namespace site {

const std::string site_host = SITE_HOST;
const std::string img_host = IMG_HOST;
// Built from site_host, which must stay defined above it: globals in one source file are
// initialised in order.
const std::string url_json = "https://" + site_host + "/web201605/js/herolist.json";

namespace {

// Characters a path segment carries as themselves: unreserved, sub-delims, ":" and "@".
bool segment_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::is_digit(static_cast<char>(c)))
    return true;
  // strchr also finds the terminating zero, so without the first test a NUL byte would pass as
  // allowed.
  return c != 0 && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

// Characters a path or query carries as themselves, besides "%XX".
bool path_or_query_char(unsigned char c) { return segment_char(c) || c == '/' || c == '?'; }

// A path or query with every character it cannot carry percent-encoded; an
// existing "%XX" stays, a "%" without two hex digits after it does not.
std::string encoded_path_or_query(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The bound keeps both digit reads inside the text. In "100%" the "%" is at index 3 of 4, so
    // it becomes "%25".
    const bool escape = c == '%' && i + 2 < text.size() &&
                        text::hex_digit_value(text[i + 1]) >= 0 &&
                        text::hex_digit_value(text[i + 2]) >= 0;
    if (path_or_query_char(c) || escape)
      out += text[i];
    else
      text::append_percent_byte(out, c);
  }
  return out;
}

// A URL or reference split as RFC 3986, appendix B splits it; the fragment is left out.
struct url_reference {
  std::string_view scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

url_reference split_reference(std::string_view text) {
  url_reference r;
  // The fragment goes first, so a ":", "/" or "?" inside it cannot be taken for a delimiter.
  text = text.substr(0, text.find('#'));
  const std::size_t colon = text.find(':');
  const std::size_t scheme_end =
      text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  // The colon ends a scheme only if nothing before it is foreign to one: in "a/b:c" the slash
  // comes first, so the whole text is a path.
  if (colon != std::string_view::npos && colon == scheme_end && colon > 0 &&
      text::ascii_lower(text[0]) >= 'a' && text::ascii_lower(text[0]) <= 'z') {
    r.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (text.substr(0, 2) == "//") {
    const std::size_t end = text.find_first_of("/?", 2);
    r.authority = text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    text.remove_prefix(2 + r.authority->size());
  }
  const std::size_t question = text.find('?');
  r.path = text.substr(0, question);
  if (question != std::string_view::npos) r.query = text.substr(question + 1);
  return r;
}

// The path with its "." and ".." segments applied (RFC 3986, section 5.2.4):
// "/a/b/../c/./d" gives "/a/c/d".
std::string without_dot_segments(std::string_view in) {
  std::string out;
  // Removes the last segment with its slash: "/a/b" becomes "/a". On empty output it does nothing,
  // so ".." cannot climb above the root.
  const auto drop_last_segment = [&out] {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Leaves the second slash in place to start the next segment: "/../c" becomes "/c".
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 because a leading slash belongs to the segment being moved: "/b/c"
      // moves "/b" and leaves "/c".
      const std::size_t next = std::min(in.size(), in.find('/', 1));
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// The base's path with its last segment replaced by the reference's path (section 5.2.3).
std::string merged_path(const url_reference& base, std::string_view path) {
  // For "/a/b" the last slash is at 2, so "/a/" is kept and "c" gives "/a/c". A base with a host
  // but no path counts as "/".
  const std::size_t slash = base.path.rfind('/');
  std::string out(base.authority && base.path.empty()
                      ? "/"
                      : base.path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  out += path;
  return out;
}

}  // namespace

std::string resolve_reference(std::string_view base_text, std::string_view location) {
  const url_reference base = split_reference(base_text);
  const url_reference ref = split_reference(location);
  std::string_view scheme = base.scheme;
  std::optional<std::string_view> authority = base.authority;
  std::string path;
  std::optional<std::string_view> query = ref.query;
  // A reference with its own scheme or authority takes nothing from the base but, at most, the
  // scheme.
  if (!ref.scheme.empty() || ref.authority) {
    if (!ref.scheme.empty()) scheme = ref.scheme;
    authority = ref.authority;
    path = without_dot_segments(ref.path);
  } else if (ref.path.empty()) {
    path = base.path;
    if (!query) query = base.query;
  } else {
    path = without_dot_segments(ref.path.front() == '/' ? std::string(ref.path)
                                                        : merged_path(base, ref.path));
  }
  std::string out(scheme);
  out += ':';
  if (authority) {
    out += "//";
    out += *authority;
  }
  out += encoded_path_or_query(path);
  if (query) {
    out += '?';
    out += encoded_path_or_query(*query);
  }
  return out;
}

std::string url_scheme(std::string_view url) {
  return text::ascii_lowered(split_reference(url).scheme);
}

namespace {

// The host within a URL's text: a view into `url`, without user information or port.
std::string_view host_part(std::string_view url) {
  const std::optional<std::string_view> authority = split_reference(url).authority;
  if (!authority) return {};
  std::string_view host = *authority;
  const std::size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  const std::size_t colon = host.rfind(':');
  // A "]" after the last colon means the colon is inside an IPv6 address and no port follows:
  // "[::1]" stays whole, "[::1]:8" loses ":8".
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
    host = host.substr(0, colon);
  return host;
}

}  // namespace

std::string url_host(std::string_view url) { return std::string(host_part(url)); }

std::string with_host(std::string_view url, std::string_view host) {
  const std::string_view old = host_part(url);
  if (old.data() == nullptr) return std::string(url);
  // Valid only because host_part returns a view into this same `url`.
  const auto start = static_cast<std::size_t>(old.data() - url.data());
  std::string out(url.substr(0, start));
  out += host;
  out += url.substr(start + old.size());
  return out;
}

url_target url_target_of(const std::string& url) {
  const url_ptr u(curl_url(), curl_url_cleanup);
  // CURLOPT_PATH_AS_IS is set on every request; no flag changes how a host is read.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return {};
  url_target t;
  for (const auto& [part, out] :
       {std::pair{CURLUPART_SCHEME, &t.scheme}, std::pair{CURLUPART_HOST, &t.host}}) {
    char* text = nullptr;
    // A failure returns a fresh empty target, never one half filled.
    if (curl_url_get(u.get(), part, &text, 0) != CURLUE_OK) return {};
    *out = text;
    curl_free(text);
  }
  char* port = nullptr;
  // The flag makes libcurl give the scheme's default port, such as 443 for https, where the URL
  // names none.
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
  t.port = std::atoi(port);
  curl_free(port);
  t.scheme = text::ascii_lowered(t.scheme);
  return t;
}

// Unlike encoded_path_or_query, this takes the text as not yet encoded: "a%20" becomes "a%2520".
std::string path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (segment_char(c))
      out += ch;
    else
      text::append_percent_byte(out, c);
  }
  return out;
}

std::string hero_page_url(std::string_view ename) {
  return "https://" + site_host + "/web201605/herodetail/" + path_segment(ename) + ".shtml";
}

std::string skin_img_url(std::string_view ename, unsigned long long skin_number) {
  // Encoded once and used as both folder and file name; a "/" in it becomes "%2F" and adds no
  // folder level.
  const std::string id = path_segment(ename);
  return "http://" + img_host + "/images/vemk/img201606/skin/hero-info/" + id + "/" + id +
         "-bigskin-" + std::to_string(skin_number) + ".jpg";
}

}  // namespace site
