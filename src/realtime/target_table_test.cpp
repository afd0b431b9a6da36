/*
 * Drives the table directly, without network or sessions, and checks which reports it accepts,
 * when targets expire and what snapshots and deltas contain. Times are passed in as plain numbers,
 * so no test has to wait. Most tests take one Access at the start and keep it to the end; the
 * damage tests take theirs in an inner scope, because the table has to be unlocked before it can
 * be asked again. Expected sequences follow from counting: each accepted report and each expiry
 * adds one, a refused report adds nothing.
 */
#include "realtime/target_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vantor::realtime {
namespace {

Observation obs(std::string target, std::string receiver, std::uint64_t epoch, std::uint64_t seq) {
  return {std::move(target), std::move(receiver), epoch, seq, 10.0, 20.0, 100.0f, 90.0f};
}

// Keeps the order of the update, since the order of a delta is part of what is tested.
std::vector<std::string> ids(const std::vector<TrackedTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.observation.target_id);
  return out;
}

class TableTest : public ::testing::Test {
 protected:
  TargetTable table{77};
  // Moves the Access out of the temporary optional, and the lock goes with it. A test calls this
  // once: the mutex stays held until the returned Access is destroyed.
  TargetTable::Access access() { return std::move(*table.lock()); }
};

TEST_F(TableTest, OrderingIsPerTargetAndReceiver) {
  auto a = access();
  EXPECT_TRUE(a.apply(obs("T", "r1", 5, 10), 1000));
  EXPECT_FALSE(a.apply(obs("T", "r1", 5, 10), 1001)) << "same key is stale";
  EXPECT_FALSE(a.apply(obs("T", "r1", 5, 9), 1002)) << "older sequence is stale";
  EXPECT_FALSE(a.apply(obs("T", "r1", 4, 99), 1003)) << "older epoch is stale";
  EXPECT_TRUE(a.apply(obs("T", "r1", 6, 0), 1004)) << "newer epoch with a smaller sequence";
  // another receiver has its own cursor, whatever r1 reported
  EXPECT_TRUE(a.apply(obs("T", "r2", 0, 0), 1005));
  EXPECT_TRUE(a.apply(obs("U", "r1", 0, 0), 1006)) << "cursors are per target";

  const auto m = a.metrics();
  // The four are r1 at epoch 5, r1 at epoch 6, r2, and target U. The three stale reports leave the
  // sequence alone, so it also stands at 4.
  EXPECT_EQ(m.accepted, 4u);
  EXPECT_EQ(m.stale, 3u);
  EXPECT_EQ(m.rejected, 0u);
  EXPECT_EQ(m.sequence, 4u);
  EXPECT_EQ(m.active_targets, 2u);

  auto snap = a.build_update(std::nullopt, 2000);
  ASSERT_TRUE(snap);
  auto it = std::find_if(snap->targets.begin(), snap->targets.end(),
                         [](const TrackedTarget& t) { return t.observation.target_id == "T"; });
  ASSERT_NE(it, snap->targets.end());
  EXPECT_EQ(it->observation.receiver_id, "r2") << "the last accepted report wins";
  EXPECT_EQ(it->received_at_ms, 1005u);
}

TEST_F(TableTest, InvalidIsRejectedAndChangesNothing) {
  auto a = access();
  Observation bad = obs("T", "r1", 1, 1);
  // A full turn is already outside the valid range; the rest of the report is valid, so the
  // heading alone causes the refusal.
  bad.heading_deg = 360;
  EXPECT_FALSE(a.apply(bad, 1));
  const auto m = a.metrics();
  EXPECT_EQ(m.rejected, 1u);
  EXPECT_EQ(m.sequence, 0u);
  EXPECT_EQ(m.active_targets, 0u);
}

TEST_F(TableTest, NinthReceiverIsRejectedOthersKeepWorking) {
  auto a = access();
  for (int r = 0; r < 8; ++r) EXPECT_TRUE(a.apply(obs("T", "r" + std::to_string(r), 0, 1), 1));
  EXPECT_FALSE(a.apply(obs("T", "r8", 0, 1), 2));
  EXPECT_EQ(a.metrics().rejected, 1u);
  // The refused ninth receiver must not disturb the cursors of the first eight. Their second
  // reports bring the accepted count to 8 + 8 = 16.
  for (int r = 0; r < 8; ++r) EXPECT_TRUE(a.apply(obs("T", "r" + std::to_string(r), 0, 2), 3));
  EXPECT_EQ(a.metrics().accepted, 16u);
}

TEST_F(TableTest, CapacityRefusesNewTargetsOnly) {
  auto a = access();
  for (std::size_t i = 0; i < kTableCapacity; ++i) ASSERT_TRUE(a.apply(obs("t" + std::to_string(i), "r", 0, 1), 1));
  EXPECT_FALSE(a.apply(obs("new", "r", 0, 1), 2));
  EXPECT_EQ(a.metrics().rejected, 1u);
  // Capacity is checked only for an unknown id, so a full table still takes updates for the
  // targets it holds.
  EXPECT_TRUE(a.apply(obs("t5", "r", 0, 2), 2));
  EXPECT_EQ(a.metrics().active_targets, kTableCapacity);
}

TEST_F(TableTest, ExpiryAtExactlyTtl) {
  auto a = access();
  ASSERT_TRUE(a.apply(obs("old", "r", 0, 1), 1000));
  ASSERT_TRUE(a.apply(obs("young", "r", 0, 1), 1001));
  ASSERT_TRUE(a.apply(obs("future", "r", 0, 1), 999999));  // received "later" than the sweep: age 0
  // The sweep runs at 31,000: "old" is exactly 30,000 ms old and goes, "young" is 29,999 ms old
  // and stays.
  a.expire(1000 + kTargetTtlMs);
  const auto m = a.metrics();
  EXPECT_EQ(m.expired, 1u);
  EXPECT_EQ(m.active_targets, 2u);
  EXPECT_EQ(m.sequence, 4u) << "an expiry is a change";
  // Three reports made sequences 1 to 3 and the expiry made 4, so a delta since 3 holds the
  // removal and nothing else.
  auto d = a.build_update(3, 0);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->snapshot);
  EXPECT_TRUE(d->targets.empty());
  EXPECT_EQ(d->removed, std::vector<std::string>{"old"});
}

TEST_F(TableTest, SnapshotAndDeltaChoice) {
  auto a = access();
  auto empty = a.build_update(std::nullopt, 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->snapshot);
  EXPECT_EQ(empty->epoch, 77u);
  EXPECT_EQ(empty->sequence, 0u);
  EXPECT_EQ(empty->server_time_ms, 5u);
  EXPECT_EQ(empty->version, 1);

  ASSERT_TRUE(a.apply(obs("A", "r", 0, 1), 1));
  ASSERT_TRUE(a.apply(obs("B", "r", 0, 1), 1));

  struct Case {
    const char* name;
    std::optional<std::uint64_t> since;
    bool snapshot;
    std::vector<std::string> targets;
  };
  // A and B are changes 1 and 2. Since 0 lists both, newest first; since 2 is a delta with nothing
  // in it; since 3 lies ahead of the table, which cannot tell what such a client has seen, and
  // gives a snapshot.
  const Case cases[] = {
      {"absent", std::nullopt, true, {}},
      {"zero", 0, false, {"B", "A"}},
      {"one", 1, false, {"B"}},
      {"current", 2, false, {}},
      {"ahead of the table", 3, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = a.build_update(c.since, 9);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->snapshot, c.snapshot);
    EXPECT_TRUE(u->removed.empty());
    EXPECT_EQ(u->sequence, 2u);
    // Only the size of a snapshot is compared, as its targets come in storage order and not by
    // age.
    if (c.snapshot) {
      EXPECT_EQ(u->targets.size(), 2u);
    } else {
      EXPECT_EQ(ids(u->targets), c.targets);
    }
  }
}

TEST_F(TableTest, DeltaListsEachIdOnceNewestFirst) {
  auto a = access();
  ASSERT_TRUE(a.apply(obs("X", "r", 0, 1), 1));  // seq 1
  for (std::uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(a.apply(obs("G", "r", 0, s), 2));  // seq 2..4
  ASSERT_TRUE(a.apply(obs("X", "r", 0, 2), 3));  // seq 5
  ASSERT_TRUE(a.apply(obs("Y", "r", 0, 1), 40000));  // seq 6
  // At 30,003 X is 30,000 ms old and G 30,001 ms, so both go. Y was received at 40,000, after the
  // sweep's time, and counts as age 0.
  a.expire(3 + kTargetTtlMs);                          // X and G expire: seq 7, 8 (order unspecified)
  ASSERT_TRUE(a.apply(obs("X", "r", 0, 3), 40001));   // X comes back: seq 9

  // The log is read from change 9 down to 2. X is taken at 9 and Y at 6; the expiry of X then
  // finds X present again and already listed, while G is found nowhere and is listed as removed
  // once for its four changes.
  auto d = a.build_update(1, 50000);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->snapshot);
  EXPECT_EQ(ids(d->targets), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(d->removed, std::vector<std::string>{"G"}) << "updated three times, then expired: removed only";
  EXPECT_EQ(d->targets[0].observation.sequence, 3u) << "a delta carries the present content";
}

TEST_F(TableTest, DeltaIsNotFooledByAReusedSlot) {
  auto a = access();
  ASSERT_TRUE(a.apply(obs("X", "r", 0, 1), 0));        // seq 1
  a.expire(kTargetTtlMs);                                // X expires: seq 2, its storage is freed
  ASSERT_TRUE(a.apply(obs("Y", "r", 0, 1), kTargetTtlMs));  // Y takes X's storage: seq 3
  // Change 2 points at a slot that is live again, but with Y in it. The generation recorded with
  // the change no longer matches, so X is looked up by id, not found, and reported as removed.
  auto d = a.build_update(1, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(ids(d->targets), std::vector<std::string>{"Y"});
  EXPECT_EQ(d->removed, std::vector<std::string>{"X"});
  // Since 0 adds change 1, the first report of X, which points at the same ended generation. X
  // still appears only once in `removed`.
  auto since0 = a.build_update(0, 0);
  ASSERT_TRUE(since0);
  EXPECT_EQ(ids(since0->targets), std::vector<std::string>{"Y"});
  EXPECT_EQ(since0->removed, std::vector<std::string>{"X"});
}

TEST_F(TableTest, MoreChangesThanTheLogHoldsGiveASnapshot) {
  auto a = access();
  // One report more than the log can hold, so the entry for sequence 1 is overwritten.
  for (std::uint64_t s = 1; s <= kChangeLogLimit + 1; ++s) ASSERT_TRUE(a.apply(obs("T", "r", 0, s), 1));
  // the log now holds sequences 2..40001
  auto covered = a.build_update(1, 0);
  ASSERT_TRUE(covered);
  EXPECT_FALSE(covered->snapshot) << "oldest entry 2 <= since + 1";
  EXPECT_EQ(ids(covered->targets), std::vector<std::string>{"T"});
  auto lost = a.build_update(0, 0);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->snapshot) << "change 1 has left the log";
}

// Uses plain numbers where the capacity test uses the constant, so a changed constant fails here.
TEST_F(TableTest, TheTableHoldsTenThousandTargets) {
  auto a = access();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(a.apply(obs("t" + std::to_string(i), "r", 0, 1), 1)) << i;
  EXPECT_FALSE(a.apply(obs("t10000", "r", 0, 1), 1)) << "the 10,001st target";
  const auto m = a.metrics();
  EXPECT_EQ(m.active_targets, 10000u);
  EXPECT_EQ(m.rejected, 1u);
  EXPECT_EQ(m.capacity, 10000u);
}

// Exactly 40,000 changes since the client's sequence still give a delta; one change more gives a snapshot.
TEST_F(TableTest, TheChangeLogHoldsFortyThousandChanges) {
  auto a = access();
  // Each report is one change, so the table's sequence equals `s`. Three ids share the reports,
  // and each id sees its own source sequence rise, so none is stale.
  for (std::uint64_t s = 1; s <= 40000; ++s) ASSERT_TRUE(a.apply(obs("T" + std::to_string(s % 3), "r", 0, s), 1));
  auto all = a.build_update(0, 0);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->snapshot) << "40,000 changes since 0";
  EXPECT_EQ(all->targets.size(), 3u);

  // The last report for T0 was 39,999, the highest multiple of 3 in the loop, so 40,001 is newer
  // and is accepted.
  ASSERT_TRUE(a.apply(obs("T0", "r", 0, 40001), 1));
  auto beyond = a.build_update(0, 0);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->snapshot) << "40,001 changes since 0";
  auto from_one = a.build_update(1, 0);
  ASSERT_TRUE(from_one);
  EXPECT_FALSE(from_one->snapshot) << "40,000 changes since 1";
}

// A target heard 30,000 ms before a sweep is removed by it; one heard 29,999 ms before stays.
TEST_F(TableTest, TargetsExpireThirtySecondsAfterTheirLastReport) {
  auto a = access();
  ASSERT_TRUE(a.apply(obs("at", "r", 0, 1), 100000));
  ASSERT_TRUE(a.apply(obs("inside", "r", 0, 1), 100001));
  // 130,000 - 100,000 is exactly the limit, while "inside" is one millisecond short of it; the
  // sweep at 130,001 takes that one too.
  a.expire(130000);
  auto u = a.build_update(std::nullopt, 0);
  ASSERT_TRUE(u);
  EXPECT_EQ(ids(u->targets), std::vector<std::string>{"inside"});
  a.expire(130001);
  EXPECT_EQ(a.metrics().active_targets, 0u);
  EXPECT_EQ(a.metrics().expired, 2u);
}

TEST_F(TableTest, SinceAtMaximumDoesNotOverflow) {
  auto a = access();
  // Adding 1 to this value would wrap to 0, but `since` is compared with the table's sequence,
  // here 0, before any addition.
  auto u = a.build_update(std::numeric_limits<std::uint64_t>::max(), 0);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->snapshot);  // ahead of the table's sequence
}

TEST(TableDamage, DamagedTableRefusesAccessForGood) {
  TargetTable table(1);
  {
    // The inner scope releases the mutex; otherwise the lock() calls after it would wait on this
    // same thread.
    auto a = table.lock();
    ASSERT_TRUE(a);
    a->mark_damaged();
  }
  EXPECT_FALSE(table.lock());
  // Asked twice to show that a refused lock() neither clears the damage nor leaves the mutex held.
  EXPECT_FALSE(table.lock());
}

// Nothing calls mark_damaged here. The destructor of `a` runs while the exception is unwinding,
// counts one more than at entry and sets the flag itself.
TEST(TableDamage, ExceptionLeavingAnAccessMarksDamage) {
  TargetTable table(1);
  try {
    auto a = table.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(table.lock());
}

TEST(TableEpoch, DrawnAtRandom) {
  TargetTable a, b;
  EXPECT_NE(a.epoch(), b.epoch());  // 2^-64 chance of a false failure
}

TEST(NowMs, IsAfter2020) { EXPECT_GT(now_ms(), 1577836800000u); }

}  // namespace
}  // namespace vantor::realtime
