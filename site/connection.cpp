#include "site/connection.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "os/interrupt.h"
#include "site/address_order.h"
#include "site/curl_handles.h"
#include "text/ascii.h"

namespace site {

namespace {

using std::chrono::milliseconds;

// How long a wait lasts at most before the interrupt is looked at again.
constexpr milliseconds interrupt_slice{100};

struct target {
  std::string host;
  int port = 0;
  bool is_proxy = false;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The proxy's port when its URL names none, as libcurl takes it.
std::optional<int> default_proxy_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
      scheme == "socks5h")
    return 1080;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// The host and port the request's connection goes to; none where libcurl is
// left to judge (a proxy it would refuse, a host this program does not look up).
std::optional<target> target_of(const url_target& site, const std::string& proxy) {
  target t;
  t.is_proxy = !proxy.empty();
  if (t.is_proxy) {
    url_ptr u(curl_url(), curl_url_cleanup);
    if (!u) return std::nullopt;
    // libcurl takes a proxy without a scheme for an http one; the URL parser
    // would take https.
    const std::string written = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    if (curl_url_set(u.get(), CURLUPART_URL, written.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
      return std::nullopt;
    const std::optional<std::string> scheme = url_part(u.get(), CURLUPART_SCHEME);
    const std::optional<int> fallback =
        default_proxy_port(text::ascii_lowered(scheme.value_or("")));
    if (!fallback) return std::nullopt;
    const std::optional<std::string> port = url_part(u.get(), CURLUPART_PORT);
    const std::optional<std::string> host = url_part(u.get(), CURLUPART_HOST);
    if (!host) return std::nullopt;
    t.port = port ? std::stoi(*port) : *fallback;
    t.host = *host;
  } else {
    t.port = site.port;
    t.host = site.host;
  }
  if (t.host.empty() || t.host.front() == '[') return std::nullopt;
  if (std::any_of(t.host.begin(), t.host.end(), [](char c) { return (c & 0x80) != 0; }))
    return std::nullopt;
  return t;
}

std::string failed(CURLcode code, const std::string& detail) {
  return std::string(curl_easy_strerror(code)) + " (" + detail + ")";
}

long elapsed_ms(race_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(race_clock::now() - since).count());
}

// A name lookup on a thread of its own: the system's resolver cannot be cut
// short, and the run must still stop within a second of an interrupt. A
// lookup given up on ends by itself later, into a result nobody reads.
struct lookup {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::vector<os::socket_address> addresses;
  std::string failure;
};

std::vector<os::socket_address> looked_up(const target& t, race_clock::time_point started,
                                          race_clock::time_point deadline) {
  auto l = std::make_shared<lookup>();
  std::thread([l, host = t.host, port = t.port] {
    std::vector<os::socket_address> found;
    std::string failure;
    try {
      found = os::system_addresses(host, port);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const std::lock_guard<std::mutex> hold(l->lock);
    l->addresses = std::move(found);
    l->failure = std::move(failure);
    l->done = true;
    l->ended.notify_all();
  }).detach();
  std::unique_lock<std::mutex> hold(l->lock);
  while (!l->done) {
    if (os::interrupted()) throw os::interrupted_error("interrupted while looking up " + t.host);
    if (race_clock::now() >= deadline)
      throw std::runtime_error(failed(
          CURLE_OPERATION_TIMEDOUT,
          "Resolving timed out after " + std::to_string(elapsed_ms(started)) + " milliseconds"));
    l->ended.wait_for(
        hold, std::min<race_clock::duration>(interrupt_slice, deadline - race_clock::now()));
  }
  if (!l->failure.empty()) {
    const std::string detail = ": " + t.host + ": " + l->failure;
    throw std::runtime_error(
        t.is_proxy ? failed(CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy" + detail)
                   : failed(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host" + detail));
  }
  return std::move(l->addresses);
}

// The run's one cache of names and of the address that answered for each.
// Only the thread that runs the run reads and changes it: a lookup's own
// thread (looked_up) hands its result over in its `lookup`, never here, and
// the connections are opened one at a time. So it needs no lock.
name_cache& run_names() {
  static name_cache names;
  return names;
}

std::vector<os::socket_address> addresses_of(const target& t, const std::string& key,
                                             race_clock::time_point started,
                                             race_clock::time_point deadline) {
  if (auto known = fresh_addresses(run_names(), key, race_clock::now())) return *known;
  // A numeric address is read, not looked up: no thread needed.
  std::vector<os::socket_address> found = os::is_numeric_address(t.host)
                                              ? os::system_addresses(t.host, t.port)
                                              : looked_up(t, started, deadline);
  remember_addresses(run_names(), key, found, race_clock::now());
  return found;
}

void close_all(std::vector<os::connect_attempt>& attempts) {
  for (os::connect_attempt& a : attempts) {
    os::close_socket(a.socket);
    a.socket = os::no_socket;
  }
}

// libcurl's words for a connection that did not come about.
std::string not_connected(const target& t, race_clock::time_point started, const std::string& why) {
  return "Failed to connect to " + t.host + " port " + std::to_string(t.port) + " after " +
         std::to_string(elapsed_ms(started)) + " ms: " + why;
}

std::size_t pending_count(const std::vector<os::connect_attempt>& attempts) {
  return static_cast<std::size_t>(std::count_if(
      attempts.begin(), attempts.end(), [](const os::connect_attempt& a) { return !a.done; }));
}

// Closes the pending attempt that started first, to free its socket for the
// next address. False when none is pending.
bool give_up_oldest(std::vector<os::connect_attempt>& attempts) {
  for (os::connect_attempt& a : attempts) {
    if (a.done) continue;
    os::close_socket(a.socket);
    a = {os::no_socket, true, os::timed_out_error()};
    return true;
  }
  return false;
}

// The race over `order`: the index of the attempt that connected, its socket
// left open in `attempts` and every other one closed. At most
// most_attempts_at_once sockets are open at a time; when the system gives no
// socket at all (no free file descriptor), the oldest pending attempt makes
// room and the same address is tried again, and with none pending the race
// fails with the system's reason, as no address is to blame.
std::size_t race(const target& t, const std::vector<os::socket_address>& order,
                 std::vector<os::connect_attempt>& attempts, race_clock::time_point started,
                 race_clock::time_point deadline) {
  std::string last_reason = "no address to try";
  std::string no_socket_reason;  // why a socket could not be opened, when it could not
  race_clock::time_point last_start = started;
  bool failed_since_last_start = true;  // nothing started yet: the first starts at once
  for (;;) {
    if (os::interrupted()) {
      close_all(attempts);
      throw os::interrupted_error("interrupted while connecting to " + t.host);
    }
    bool pending = false;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      os::connect_attempt& a = attempts[i];
      if (a.done && a.error == 0 && a.socket != os::no_socket) {
        const os::socket_handle winner = a.socket;
        a.socket = os::no_socket;
        close_all(attempts);
        attempts[i].socket = winner;
        return i;
      }
      if (a.done && a.socket != os::no_socket) {
        last_reason = os::connect_error_text(a.error);
        os::close_socket(a.socket);
        a.socket = os::no_socket;
        failed_since_last_start = true;
      }
      pending = pending || !a.done;
    }
    const race_clock::time_point now = race_clock::now();
    milliseconds wait = interrupt_slice;
    if (attempts.size() < order.size()) {
      wait = std::min(wait, wait_before_next(failed_since_last_start, last_start, now));
      if (wait.count() == 0) {
        last_start = now;
        failed_since_last_start = false;
        if (pending_count(attempts) >= most_attempts_at_once) give_up_oldest(attempts);
        try {
          attempts.push_back(os::start_connect(order[attempts.size()]));
        } catch (const std::exception& e) {
          no_socket_reason = e.what();
          if (!give_up_oldest(attempts))
            throw std::runtime_error(
                failed(CURLE_COULDNT_CONNECT, not_connected(t, started, no_socket_reason)));
          failed_since_last_start = true;  // a socket is free again: the same address at once
        }
        continue;
      }
    } else if (!pending) {
      throw std::runtime_error(
          failed(CURLE_COULDNT_CONNECT, not_connected(t, started, last_reason)));
    }
    if (now >= deadline) {
      close_all(attempts);
      std::string why = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
      if (!no_socket_reason.empty()) why += "; " + no_socket_reason;
      throw std::runtime_error(failed(CURLE_OPERATION_TIMEDOUT, not_connected(t, started, why)));
    }
    wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
    os::wait_for_connects(attempts, wait);
  }
}

// libcurl asks for the socket of the address it connects to: the one opened
// ahead when it is that address, else a socket of its own as usual.
curl_socket_t on_open_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto& c = *static_cast<opened_connection*>(data);
  if (purpose == CURLSOCKTYPE_IPCXN && c.socket != os::no_socket &&
      os::is_same_address(&address->addr, address->addrlen, c.address)) {
    c.handed = c.socket;
    c.socket = os::no_socket;
    return static_cast<curl_socket_t>(c.handed);
  }
  const os::socket_handle s =
      os::open_socket(address->family, address->socktype, address->protocol);
  return s == os::no_socket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

// libcurl before 8.0 calls connect() on the socket even when told it is
// connected already: Linux answers that with success, Windows with "already
// connected", which fails the transfer. There the address that answered is
// let go once it has, and libcurl connects to that one address itself.
bool libcurl_takes_connected_sockets() {
  return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000 ||
         os::connect_again_succeeds();
}

int on_socket_options(void* data, curl_socket_t socket, curlsocktype) {
  const auto& c = *static_cast<const opened_connection*>(data);
  const bool ours = c.handed != os::no_socket && static_cast<os::socket_handle>(socket) == c.handed;
  return ours ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

}  // namespace

opened_connection::~opened_connection() { os::close_socket(socket); }

std::unique_ptr<opened_connection> open_connection(const url_target& site, const std::string& proxy,
                                                   long connect_seconds) {
  const std::optional<target> t = target_of(site, proxy);
  if (!t) return nullptr;
  const race_clock::time_point started = race_clock::now();
  const race_clock::time_point deadline =
      started + std::chrono::seconds(connect_seconds > 0 ? connect_seconds : 300);
  const std::string key = text::ascii_lowered(t->host) + ":" + std::to_string(t->port);
  const std::vector<os::socket_address> found = addresses_of(*t, key, started, deadline);
  const std::vector<os::socket_address> order =
      attempt_order(found, answered_last(run_names(), key));
  auto c = std::make_unique<opened_connection>();
  std::vector<os::connect_attempt> attempts;
  attempts.reserve(order.size());
  const std::size_t winner = race(*t, order, attempts, started, deadline);
  c->socket = attempts[winner].socket;
  c->address = order[winner];
  c->host = t->host;
  c->port = t->port;
  remember_answer(run_names(), key, c->address.text);
  if (!libcurl_takes_connected_sockets()) {
    os::close_socket(c->socket);
    c->socket = os::no_socket;
  }
  c->deadline = deadline;
  const std::string& text = c->address.text;
  const std::string shown = text.find(':') == std::string::npos ? text : "[" + text + "]";
  const std::string entry = t->host + ":" + std::to_string(t->port) + ":" + shown;
  c->resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  if (!c->resolve) throw std::runtime_error("cannot set up the connection to " + t->host);
  return c;
}

void use_connection(CURL* handle, opened_connection* connection, long connect_seconds) {
  curl_slist* resolve = connection ? connection->resolve.get() : nullptr;
  curl_opensocket_callback open = connection ? on_open_socket : nullptr;
  curl_sockopt_callback options = connection ? on_socket_options : nullptr;
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, connection);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, options);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, connection);
  long bound_ms = connect_seconds * 1000;
  if (connection) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(connection->deadline - race_clock::now());
    bound_ms = std::max(1L, static_cast<long>(left.count()));  // 0 would mean libcurl's default
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, bound_ms);
}

}  // namespace site
