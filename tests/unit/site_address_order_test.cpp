/*
 * Checks the order in which addresses are tried, the wait between attempts, and the cache that
 * feeds both addresses and the last answer into that order. Labels such as "4:a" become socket
 * addresses, and the resulting order is compared as one string of their texts. Times are computed
 * from a fixed start, so nothing here sleeps or reads a clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site/address_order.h"

namespace site {

namespace {

// "4:a" is address "a" of one family, "6:b" address "b" of the other; only
// the sameness of families counts for the order.
std::vector<os::socket_address> addresses(const std::vector<std::string>& labels) {
  std::vector<os::socket_address> out;
  // "6:b" becomes family 6, bytes "bytes of 6:b" and text "b"; the bytes hold the whole label, so
  // "4:a" and "6:a" would still differ there.
  for (const std::string& label : labels)
    out.push_back({label[0] == '6' ? 6 : 4, "bytes of " + label, label.substr(2)});
  return out;
}

std::string texts(const std::vector<os::socket_address>& order) {
  std::string out;
  for (const os::socket_address& a : order) out += (out.empty() ? "" : " ") + a.text;
  return out;
}

}  // namespace

TEST(AttemptOrder, TakesFamiliesInTurnAndWhatAnsweredFirst) {
  struct row {
    const char* label;
    std::vector<std::string> system_order;
    const char* answered_last;
    const char* want;
  };
  // From 6:a 6:b 6:c 4:x 4:y the turns give a, x, b, y, and then c once the other family has run
  // out. With 6:a 6:b 4:x 4:y the turns give a x b y, and an earlier answer from y moves it to the
  // front: y a x b.
  const row rows[] = {
      {"one address", {"4:a"}, "", "a"},
      {"one family keeps its order", {"4:a", "4:b", "4:c"}, "", "a b c"},
      {"families in turn, the first address's family first",
       {"6:a", "6:b", "6:c", "4:x", "4:y"},
       "",
       "a x b y c"},
      {"the other family leading", {"4:x", "6:a", "6:b", "6:c"}, "", "x a b c"},
      {"what answered last goes first, the rest keep their turn",
       {"6:a", "6:b", "4:x", "4:y"},
       "y",
       "y a x b"},
      {"the last of twenty answered", {"4:1", "4:2", "4:3", "4:20"}, "20", "20 1 2 3"},
      {"an answer no longer among the addresses", {"4:a", "4:b"}, "z", "a b"},
      {"an address listed twice is tried once", {"4:a", "4:b", "4:a", "6:c", "6:c"}, "", "a c b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(texts(attempt_order(addresses(r.system_order), r.answered_last)), r.want);
  }
}

TEST(AttemptSchedule, NextStartsAfterTheDelayOrAtOnceAfterAFailure) {
  using std::chrono::milliseconds;
  const race_clock::time_point start{};
  struct row {
    const char* label;
    bool failed_since_last_start;
    milliseconds since_last_start;
    milliseconds want;
  };
  // The second row fixes attempt_delay at 250 ms (100 gone, 150 left), so a change of that
  // constant needs new numbers here. Past the delay the wait stays at zero instead of going
  // negative, and a failure makes it zero however little time has passed.
  const row rows[] = {
      {"an attempt just started", false, milliseconds(0), attempt_delay},
      {"part of the delay gone", false, milliseconds(100), milliseconds(150)},
      {"the delay over", false, milliseconds(250), milliseconds(0)},
      {"long over", false, milliseconds(5000), milliseconds(0)},
      {"the latest attempt refused at once", true, milliseconds(1), milliseconds(0)},
      {"an earlier attempt refused while the latest is pending", true, milliseconds(100),
       milliseconds(0)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(wait_before_next(r.failed_since_last_start, start, start + r.since_last_start),
              r.want);
  }
}

TEST(NameCache, KeepsAddressesForTheirLifetimeAndWhatAnsweredAcrossLookups) {
  name_cache cache;
  const race_clock::time_point t0{};
  const std::string key = "proxy.example:3128";
  EXPECT_FALSE(fresh_addresses(cache, key, t0));
  EXPECT_EQ(answered_last(cache, key), "");

  remember_addresses(cache, key, addresses({"4:a", "4:b"}), t0);
  remember_answer(cache, key, "b");
  // The lifetime's end is exclusive: one second before it the addresses are still there, at
  // exactly t0 + name_lifetime they are gone. The assertion also guards the dereference on the
  // next line.
  ASSERT_TRUE(fresh_addresses(cache, key, t0 + name_lifetime - std::chrono::seconds(1)));
  EXPECT_EQ(texts(*fresh_addresses(cache, key, t0)), "a b");
  EXPECT_FALSE(fresh_addresses(cache, key, t0 + name_lifetime));
  // The port is part of the key, so another port of the same host has neither addresses nor an
  // answer.
  EXPECT_FALSE(fresh_addresses(cache, "proxy.example:8080", t0));
  EXPECT_EQ(answered_last(cache, "proxy.example:8080"), "");

  // Looked up again: the new addresses, and the answer still first among them.
  remember_addresses(cache, key, addresses({"4:c", "4:b"}), t0 + name_lifetime);
  EXPECT_EQ(answered_last(cache, key), "b");
  // The cached order is c b; only the remembered answer turns it into b c.
  EXPECT_EQ(texts(attempt_order(*fresh_addresses(cache, key, t0 + name_lifetime),
                                answered_last(cache, key))),
            "b c");
}

}  // namespace site
