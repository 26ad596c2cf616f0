/*
 * Decides the order and pace of connection attempts and keeps what was learned of each name.
 * Nothing here opens a socket or reads the clock: the caller passes in the cache and the time.
 * open_connection gets addresses from the cache or refills it, orders them with the last answer in
 * front, and stores the winner for the next call.
 */
#include "site/address_order.h"

#include <algorithm>
#include <utility>

namespace site {

std::vector<os::socket_address> attempt_order(const std::vector<os::socket_address>& addresses,
                                              const std::string& answered_last) {
  std::vector<os::socket_address> first_family;
  std::vector<os::socket_address> other_family;
  std::vector<std::string> seen;
  for (const os::socket_address& a : addresses) {
    if (std::find(seen.begin(), seen.end(), a.text) != seen.end()) continue;
    seen.push_back(a.text);
    (a.family == addresses.front().family ? first_family : other_family).push_back(a);
  }
  std::vector<os::socket_address> order;
  // When one family runs out, the rest of the other follows in its own order: {6a, 6b, 6c, 4a}
  // gives {6a, 4a, 6b, 6c}.
  for (std::size_t i = 0; i < std::max(first_family.size(), other_family.size()); ++i) {
    if (i < first_family.size()) order.push_back(first_family[i]);
    if (i < other_family.size()) order.push_back(other_family[i]);
  }
  const auto answered = std::find_if(order.begin(), order.end(), [&](const os::socket_address& a) {
    return !answered_last.empty() && a.text == answered_last;
  });
  // The range ends just after the answered address, so it alone moves to the front and the ones it
  // passes keep their order; a swap would not keep it.
  if (answered != order.end()) std::rotate(order.begin(), answered, answered + 1);
  return order;
}

std::chrono::milliseconds wait_before_next(bool failed_since_last_start,
                                           race_clock::time_point last_start,
                                           race_clock::time_point now) {
  if (failed_since_last_start) return std::chrono::milliseconds(0);
  // Rounded up, because the race starts an attempt at a wait of 0: with 0.4 ms left this gives 1,
  // not 0. At 100 ms after the start 150 are left; at 300 ms the result is negative and becomes 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_start + attempt_delay - now);
  return std::max(left, std::chrono::milliseconds(0));
}

std::optional<std::vector<os::socket_address>> fresh_addresses(const name_cache& cache,
                                                               const std::string& key,
                                                               race_clock::time_point now) {
  const auto found = cache.names.find(key);
  // An entry without addresses counts as unknown, and one exactly name_lifetime old is already
  // stale.
  if (found == cache.names.end() || found->second.addresses.empty() ||
      now - found->second.resolved_at >= name_lifetime)
    return std::nullopt;
  return found->second.addresses;
}

void remember_addresses(name_cache& cache, const std::string& key,
                        std::vector<os::socket_address> addresses, race_clock::time_point now) {
  known_name& name = cache.names[key];
  name.addresses = std::move(addresses);
  name.resolved_at = now;
}

void remember_answer(name_cache& cache, const std::string& key, const std::string& address_text) {
  // A key not seen before gets an entry without addresses, which fresh_addresses passes over.
  cache.names[key].answered_last = address_text;
}

std::string answered_last(const name_cache& cache, const std::string& key) {
  const auto found = cache.names.find(key);
  return found == cache.names.end() ? std::string() : found->second.answered_last;
}

}  // namespace site
