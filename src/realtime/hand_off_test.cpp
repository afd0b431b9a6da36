/*
 * Checks the ring's accounting and its ordering: a single thread first fills it to the brim and
 * wraps it with short and longest ids, then two threads push and drain at once. Since each
 * observation is built from its number, the expected value can be rebuilt when it comes out.
 */
#include "realtime/hand_off.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vantor::realtime {
namespace {

Observation numbered(std::uint64_t n) {
  return {"T-" + std::to_string(n), "rx-" + std::to_string(n % 7), 3, n, 116.0 + 1e-6 * static_cast<double>(n),
          39.0, 120.5f, 45.25f};
}

std::vector<TrackedTarget> drained(HandOff& ring) {
  std::vector<TrackedTarget> out;
  ring.drain([&](const TrackedTarget& t) { out.push_back(t); });
  return out;
}

TEST(HandOff, HoldsExactly65536AndCountsWhatItDrops) {
  ASSERT_EQ(kHandOffCapacity, 65536u);
  HandOff ring;
  for (std::uint64_t i = 0; i < 65536; ++i) ASSERT_TRUE(ring.push(numbered(i), i));
  EXPECT_FALSE(ring.push(numbered(65536), 65536));
  EXPECT_FALSE(ring.push(numbered(65537), 65537));
  EXPECT_EQ(ring.dropped(), 2u);

  // One slot given back takes exactly one more.
  std::uint64_t first_seen = 0;
  std::size_t n = 0;
  ring.drain([&](const TrackedTarget& t) {
    if (n++ == 0) first_seen = t.received_at_ms;
  });
  EXPECT_EQ(n, 65536u);
  EXPECT_EQ(first_seen, 0u);
  // The drain returned all 65536 slots together, so the ring takes another full load and refuses
  // the push after it.
  for (std::uint64_t i = 0; i < 65536; ++i) ASSERT_TRUE(ring.push(numbered(i), i));
  EXPECT_FALSE(ring.push(numbered(0), 0));
  EXPECT_EQ(ring.dropped(), 3u);
}

// Every field comes out as it went in, in order, across many turns of the ring and with ids of the greatest length
// allowed; a longer id is dropped without taking a slot.
TEST(HandOff, RoundTripsInOrderAcrossWrapAround) {
  HandOff ring;
  const std::string longest(kMaxIdBytes, 'z');
  std::uint64_t next_in = 0;
  std::uint64_t next_out = 0;
  const auto expected = [&](std::uint64_t n) {
    Observation o = numbered(n);
    // Multiples of 15 carry two longest ids, and short ids follow long ones through reused
    // storage, so a stale size would show.
    if (n % 3 == 0) o.target_id = longest;
    if (n % 5 == 0) o.receiver_id = longest;
    return o;
  };
  for (int round = 0; round < 7; ++round) {
    for (int i = 0; i < 40000; ++i, ++next_in) {
      ASSERT_TRUE(ring.push(expected(next_in), 1000 + next_in));
    }
    // 40000 slots are taken and 25536 are free here, so these two pushes fail for the length of an
    // id alone.
    Observation too_long = numbered(0);
    too_long.target_id = longest + "z";
    EXPECT_FALSE(ring.push(too_long, 0));
    too_long = numbered(0);
    too_long.receiver_id = longest + "z";
    EXPECT_FALSE(ring.push(too_long, 0));
    for (const TrackedTarget& t : drained(ring)) {
      ASSERT_EQ(t.observation, expected(next_out)) << next_out;
      ASSERT_EQ(t.received_at_ms, 1000 + next_out);
      ++next_out;
    }
    ASSERT_EQ(next_out, next_in);
  }
  // Seven rounds push 280000 observations, past 4 * 65536 = 262144, and two refusals a round make
  // the 14 drops.
  EXPECT_GT(next_in, 4 * kHandOffCapacity);
  EXPECT_EQ(ring.dropped(), 14u);
  EXPECT_TRUE(drained(ring).empty());
}

// A consumer thread draining while the producer pushes sees every accepted observation once, in order.
TEST(HandOff, AConcurrentConsumerSeesEveryAcceptedObservationInOrder) {
  HandOff ring;
  constexpr std::uint64_t kTotal = 300000;
  std::uint64_t accepted = 0;
  std::vector<std::uint64_t> seen;
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    for (;;) {
      // Read before the drain: once this is true every push has finished, so the drain that
      // follows takes the rest. Read afterwards, it could miss observations pushed between the two
      // steps.
      const bool last = done.load();
      ring.drain([&](const TrackedTarget& t) { seen.push_back(t.observation.sequence); });
      if (last) return;
    }
  });
  for (std::uint64_t i = 0; i < kTotal; ++i) accepted += ring.push(numbered(i), i) ? 1 : 0;
  done = true;
  consumer.join();
  ASSERT_EQ(seen.size(), accepted);
  EXPECT_EQ(accepted + ring.dropped(), kTotal);
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
}

}  // namespace
}  // namespace vantor::realtime
