#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/connect.h"

namespace site {

// Which address of a name is tried when, and what the run remembers of its
// names: the portable half of opening a connection (site/connection.cpp).

using race_clock = std::chrono::steady_clock;

// How long an attempt has the field to itself before the next address is
// tried beside it, as RFC 8305 recommends.
inline constexpr std::chrono::milliseconds attempt_delay{250};

// How many attempts are open at once at most, each holding a socket: when the
// next is due with this many pending, the oldest is given up. The run checks
// at its start that this many sockets, and its other files, can be open.
inline constexpr std::size_t most_attempts_at_once = 4;

// How long the addresses of a name are used before it is looked up again.
inline constexpr std::chrono::seconds name_lifetime{60};

// The order in which `addresses` (the system's order) are tried: the two
// families in turn, starting with the family of the first address, each in
// its own order; then the address whose text is `answered_last` moved to the
// front when it is among them. An address listed twice is tried once.
// {6a, 6b, 4a, 4b} gives {6a, 4a, 6b, 4b}; with answered_last 4b, {4b, 6a, 4a, 6b}.
std::vector<os::socket_address> attempt_order(const std::vector<os::socket_address>& addresses,
                                              const std::string& answered_last);

// How long the race waits before it starts its next attempt: nothing when
// no attempt has started yet or one has failed since the latest start (a
// refusal hands over at once), else what is left of attempt_delay since the
// latest start.
std::chrono::milliseconds wait_before_next(bool failed_since_last_start,
                                           race_clock::time_point last_start,
                                           race_clock::time_point now);

// What the run knows of one "host:port".
struct known_name {
  std::vector<os::socket_address> addresses;
  race_clock::time_point resolved_at;
  std::string answered_last;  // the text of the address that last connected, if any
};

// The run's names, by "host:port".
struct name_cache {
  std::map<std::string, known_name> names;
};

// The addresses of `key` when they were resolved less than name_lifetime before `now`.
std::optional<std::vector<os::socket_address>> fresh_addresses(const name_cache& cache,
                                                               const std::string& key,
                                                               race_clock::time_point now);

// Keeps newly resolved addresses of `key`; what answered last is kept too.
void remember_addresses(name_cache& cache, const std::string& key,
                        std::vector<os::socket_address> addresses, race_clock::time_point now);

// Notes the address that connected for `key`, to be tried first next time.
void remember_answer(name_cache& cache, const std::string& key, const std::string& address_text);

// The text of the address that last connected for `key`; empty when none has.
std::string answered_last(const name_cache& cache, const std::string& key);

}  // namespace site
