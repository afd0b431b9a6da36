/*
 * Drives TelemetryCore through its public calls and checks what a page and a station would get
 * from it. The helpers build updates and run them through the realtime encoder, so apply() sees
 * real wire bytes; the decoding cases then damage such bytes by hand. A typical test applies a
 * snapshot, perhaps some deltas, and reads the table, positions, ages and ids left by the last
 * posted update. Order matters within a test: connect() comes first, a snapshot has to set the
 * epoch before a delta is accepted, and a failed apply() blocks later messages until the next
 * connect().
 */
#include "telemetry_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realtime/wire.h"

namespace vantor::worker {
namespace {

using realtime::RealtimeUpdate;
using realtime::TrackedTarget;

// The default received_at_ms equals the default server_time_ms of snapshot() and delta(), so ages
// are 0 unless a test sets one of them. Altitude is 50 for every target, which is the third value
// of each row in the position block.
TrackedTarget target(std::string id, double lon = 120.0, double lat = 30.0, float heading = 90.0f,
                     std::uint64_t received_at_ms = 1000) {
  return {{std::move(id), "rx-1", 1, 1, lon, lat, 50.0f, heading}, received_at_ms};
}

std::string snapshot(std::uint64_t epoch, std::uint64_t sequence, std::vector<TrackedTarget> targets,
                     std::uint64_t server_time_ms = 1000) {
  RealtimeUpdate u;
  u.epoch = epoch;
  u.sequence = sequence;
  u.snapshot = true;
  u.server_time_ms = server_time_ms;
  u.targets = std::move(targets);
  return realtime::wire::encode_update(u);
}

// The order of `targets` and `removed` in the message has no bearing on which is applied first:
// the core handles removals before targets.
std::string delta(std::uint64_t epoch, std::uint64_t sequence, std::vector<TrackedTarget> targets,
                  std::vector<std::string> removed = {}, std::uint64_t server_time_ms = 1000) {
  RealtimeUpdate u;
  u.epoch = epoch;
  u.sequence = sequence;
  u.snapshot = false;
  u.server_time_ms = server_time_ms;
  u.targets = std::move(targets);
  u.removed = std::move(removed);
  return realtime::wire::encode_update(u);
}

std::vector<std::string> table_ids(const TelemetryCore& core) {
  std::vector<std::string> ids;
  for (const auto& entry : core.table()) ids.push_back(entry.id);
  return ids;
}

class TelemetryCoreTest : public ::testing::Test {
 protected:
  // A core starts closed and would answer kIgnored to everything, so each test begins with an
  // open, empty connection. GoogleTest builds a new fixture object per test, so no table or epoch
  // leaks between them.
  void SetUp() override { core.connect(); }
  TelemetryCore core;
};

TEST_F(TelemetryCoreTest, SnapshotBuildsPositionBlockInByteOrderOfIds) {
  // The ids are given out of order on purpose. '1' is a smaller byte than '9', so "A10" goes
  // before "A9", and upper case goes before "b". The coordinates are exact in binary, so the
  // position block can be compared with plain equality, even for the heading widened from float.
  ASSERT_EQ(core.apply(snapshot(7, 10, {target("A9", 121.5, 31.25, 90.0f), target("A10", 120.25, 30.5, 45.5f),
                                        target("b", 119.0, 29.0, 0.0f)})),
            ApplyResult::kPosted);
  EXPECT_EQ(table_ids(core), (std::vector<std::string>{"A10", "A9", "b"}));
  EXPECT_EQ(core.positions(), (std::vector<double>{120.25, 30.5, 50.0, 45.5,  //
                                                   121.5, 31.25, 50.0, 90.0,  //
                                                   119.0, 29.0, 50.0, 0.0}));
  EXPECT_EQ(core.sequence(), 10u);
  EXPECT_TRUE(core.ids_changed());
  EXPECT_EQ(core.ids_text(), "A10A9b");
  // Running ends, not lengths: 3 for "A10", 3 + 2 = 5 for "A9", 5 + 1 = 6 for "b".
  EXPECT_EQ(core.ids_utf16_ends(), (std::vector<std::uint32_t>{3, 5, 6}));
}

TEST_F(TelemetryCoreTest, IdEndsCountUtf16CodeUnits) {
  // The server never sends such ids, but the worker only requires UTF-8: "é" is one unit, U+1F600 two.
  ASSERT_EQ(core.apply(snapshot(1, 1, {target("\xC3\xA9"), target("\xF0\x9F\x98\x80"), target("z")})),
            ApplyResult::kPosted);
  // Table order is by first byte: "z" (0x7A), then 0xC3, then 0xF0. The ends are therefore 1, 1 +
  // 1 = 2 and 2 + 2 = 4, although the ids take 1, 2 and 4 bytes.
  EXPECT_EQ(core.ids_utf16_ends(), (std::vector<std::uint32_t>{1, 2, 4}));
}

TEST_F(TelemetryCoreTest, AgesArePerTargetAndFlooredAtZero) {
  ASSERT_EQ(core.apply(snapshot(1, 1, {target("old", 1, 1, 0, 400), target("new", 1, 1, 0, 900)}, 1000)),
            ApplyResult::kPosted);
  // The largest of 1000 - 400 = 600 and 1000 - 900 = 100.
  EXPECT_EQ(core.server_age_ms(), 600u);
  EXPECT_EQ(core.ages(), (std::vector<double>{100, 600}));  // table order: "new", "old"
  EXPECT_EQ(core.server_time_ms(), 1000u);

  // A received_at_ms later than server_time_ms counts as age 0.
  ASSERT_EQ(core.apply(snapshot(1, 2, {target("future", 1, 1, 0, 5000)}, 1000)), ApplyResult::kPosted);
  // The subtraction is unsigned, so without the floor 1000 - 5000 would wrap to a huge age.
  EXPECT_EQ(core.server_age_ms(), 0u);
  EXPECT_EQ(core.ages(), (std::vector<double>{0}));

  // Ids unchanged: a page that missed updates still gets every id.
  ASSERT_EQ(core.apply(delta(1, 3, {target("future", 1, 1, 0, 1200)}, {}, 1500)), ApplyResult::kPosted);
  EXPECT_FALSE(core.ids_changed());
  EXPECT_EQ(core.ages(), (std::vector<double>{300}));
  // The delta only moved a known target, so its outputs were built with empty id lists; this call
  // fills them from the table without a new message.
  core.describe_all_ids();
  EXPECT_TRUE(core.ids_changed());
  EXPECT_EQ(core.ids_text(), "future");
  EXPECT_EQ(core.ids_utf16_ends(), (std::vector<std::uint32_t>{6}));
}

TEST_F(TelemetryCoreTest, EmptyUpdatePostsEmptyBlock) {
  // An empty snapshot matches the empty table, so the comparison alone reports no change. The ids
  // flag is set only because no epoch was known before this message.
  ASSERT_EQ(core.apply(snapshot(1, 0, {})), ApplyResult::kPosted);
  EXPECT_TRUE(core.positions().empty());
  EXPECT_EQ(core.server_age_ms(), 0u);
  EXPECT_TRUE(core.ids_changed());  // the first update always carries ids
  EXPECT_TRUE(core.ids_utf16_ends().empty());

  ASSERT_EQ(core.apply(delta(1, 0, {})), ApplyResult::kPosted);  // heartbeat with the same sequence
  EXPECT_TRUE(core.positions().empty());
  EXPECT_FALSE(core.ids_changed());
}

TEST_F(TelemetryCoreTest, IdsAreSentOnlyWhenTheSetChanges) {
  struct Step {
    const char* name;
    std::string message;
    bool ids;
    std::vector<std::string> table;
  };
  // The steps share one connection, so each expected table builds on the step before it. Any entry
  // in `removed` sets the ids flag, even an absent id or one added back in the same delta. A new
  // epoch alone does not: only the first snapshot after connect() forces ids, and later ones are
  // compared with the table.
  const Step steps[] = {
      {"first snapshot", snapshot(3, 1, {target("A"), target("B")}), true, {"A", "B"}},
      {"snapshot with the same ids", snapshot(3, 2, {target("B", 2), target("A", 3)}), false, {"A", "B"}},
      {"delta moving a known target", delta(3, 3, {target("A", 4)}), false, {"A", "B"}},
      {"delta with a new target", delta(3, 4, {target("C")}), true, {"A", "B", "C"}},
      {"delta removing an absent id", delta(3, 5, {}, {"zz"}), true, {"A", "B", "C"}},
      {"delta removing a target", delta(3, 6, {target("A", 5)}, {"B"}), true, {"A", "C"}},
      {"delta re-adding in the same update", delta(3, 7, {target("C", 6)}, {"C"}), true, {"A", "C"}},
      {"snapshot with a different count", snapshot(3, 8, {target("A")}), true, {"A"}},
      {"snapshot with another id, same count", snapshot(3, 9, {target("D")}), true, {"D"}},
      {"snapshot of a new epoch with the same ids", snapshot(4, 1, {target("D")}), false, {"D"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(core.apply(step.message), ApplyResult::kPosted);
    EXPECT_EQ(core.ids_changed(), step.ids);
    EXPECT_EQ(table_ids(core), step.table);
    EXPECT_EQ(core.positions().size(), step.table.size() * kPositionStride);
  }
}

TEST_F(TelemetryCoreTest, SnapshotWithDuplicateIdsStillReportsTheShrunkTable) {
  ASSERT_EQ(core.apply(snapshot(1, 1, {target("A"), target("B")})), ApplyResult::kPosted);
  // Same count as the table, every id known, yet B is gone: the page must get the new list.
  ASSERT_EQ(core.apply(snapshot(1, 2, {target("A", 1), target("A", 2)})), ApplyResult::kPosted);
  EXPECT_TRUE(core.ids_changed());
  EXPECT_EQ(core.ids_text(), "A");
  EXPECT_EQ(core.positions()[0], 2.0);  // the later entry replaces the earlier
}

TEST_F(TelemetryCoreTest, DeltaRules) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string message;
    ApplyResult result;
  };
  // A delta needs the current epoch and a sequence not below the current one, so 5 after 5 passes
  // and 4 after 5 fails. Snapshots skip both checks, which is why one may take the sequence back
  // from 5 to 3.
  const Case cases[] = {
      {"delta before any snapshot", {}, delta(1, 5, {target("A")}), ApplyResult::kSnapshotRequired},
      {"delta of another epoch", {snapshot(1, 5, {})}, delta(2, 6, {}), ApplyResult::kSnapshotRequired},
      {"delta with an older sequence", {snapshot(1, 5, {})}, delta(1, 4, {}), ApplyResult::kSnapshotRequired},
      {"delta with the same sequence", {snapshot(1, 5, {})}, delta(1, 5, {}), ApplyResult::kPosted},
      {"delta after a new epoch's snapshot", {snapshot(1, 5, {}), snapshot(2, 1, {})}, delta(2, 1, {}),
       ApplyResult::kPosted},
      {"older snapshot is accepted", {snapshot(1, 5, {})}, snapshot(1, 3, {}), ApplyResult::kPosted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new core per case, because an error closes the connection and the next case would only see
    // kIgnored.
    TelemetryCore fresh;
    fresh.connect();
    for (const auto& m : c.before) ASSERT_EQ(fresh.apply(m), ApplyResult::kPosted);
    EXPECT_EQ(fresh.apply(c.message), c.result);
  }
}

TEST_F(TelemetryCoreTest, DecodingErrors) {
  const std::string valid = snapshot(1, 1, {target("A")});
  std::string bad_utf8 = valid;
  // 0xFF can't occur anywhere in valid UTF-8, so changing this one byte spoils the id while its
  // length stays right.
  bad_utf8[bad_utf8.find('A')] = '\xFF';
  std::string bad_flag = valid;
  bad_flag[3] = '\x02';  // version, epoch, sequence are one byte each here, then the snapshot byte
  struct Case {
    const char* name;
    std::string message;
    ApplyResult result;
  };
  // Strings holding a zero byte are built with an explicit length, since a plain literal would end
  // at that byte. The long epoch has eleven bytes, while ten groups of seven bits already cover 64
  // bits. The version is checked only after the whole message decodes, so the version 2 and
  // version 0 cases keep the rest of a valid message.
  const Case cases[] = {
      {"empty message", "", ApplyResult::kInvalidFrame},
      {"truncated target", valid.substr(0, valid.size() - 3), ApplyResult::kInvalidFrame},
      {"missing removed list", valid.substr(0, valid.size() - 1), ApplyResult::kInvalidFrame},
      {"snapshot byte 2", bad_flag, ApplyResult::kInvalidFrame},
      {"id not UTF-8", bad_utf8, ApplyResult::kInvalidFrame},
      {"version varint too long", std::string("\x81\x80\x80\x00", 4) + valid.substr(1), ApplyResult::kInvalidFrame},
      {"epoch varint too long", "\x01" + std::string(10, '\xFF') + "\x01", ApplyResult::kInvalidFrame},
      {"target count beyond the bytes", std::string("\x01\x01\x01\x01\x01\xFF\xFF\x03\x00", 9),
       ApplyResult::kInvalidFrame},
      {"version 2", "\x02" + valid.substr(1), ApplyResult::kUnsupportedVersion},
      {"version 0", std::string(1, '\0') + valid.substr(1), ApplyResult::kUnsupportedVersion},
      {"trailing bytes ignored", valid + "\xFF\xFF", ApplyResult::kPosted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelemetryCore fresh;
    fresh.connect();
    EXPECT_EQ(fresh.apply(c.message), c.result);
  }
}

TEST_F(TelemetryCoreTest, FailedConnectionIgnoresLaterMessagesUntilConnect) {
  ASSERT_EQ(core.apply(snapshot(1, 1, {target("A")})), ApplyResult::kPosted);
  // A lone version byte is a truncated message, so decoding fails before the unsupported version
  // is looked at.
  ASSERT_EQ(core.apply("\x02"), ApplyResult::kInvalidFrame);
  EXPECT_EQ(core.apply(delta(1, 2, {})), ApplyResult::kIgnored);

  core.connect();
  EXPECT_EQ(core.apply(delta(1, 2, {})), ApplyResult::kSnapshotRequired);  // the epoch is gone too
  core.connect();
  ASSERT_EQ(core.apply(snapshot(1, 3, {target("B")})), ApplyResult::kPosted);
  EXPECT_EQ(table_ids(core), std::vector<std::string>{"B"});
  EXPECT_TRUE(core.ids_changed());

  // Without connect() even a well-formed snapshot is ignored.
  TelemetryCore never_connected;
  EXPECT_EQ(never_connected.apply(snapshot(1, 1, {})), ApplyResult::kIgnored);
}

// The ids are distinct, so the table ends up with exactly n rows. They are not in byte order
// ("T10" sorts before "T2"), so the snapshot has real sorting to do.
std::vector<TrackedTarget> numbered(std::size_t n) {
  std::vector<TrackedTarget> list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) list.push_back(target("T" + std::to_string(i)));
  return list;
}

TEST_F(TelemetryCoreTest, CapacityIs10000Targets) {
  ASSERT_EQ(core.apply(snapshot(1, 1, numbered(10000))), ApplyResult::kPosted);
  EXPECT_EQ(core.positions().size(), 10000u * 4);
  EXPECT_EQ(core.ids_utf16_ends().size(), 10000u);

  // Replacing known targets keeps the count; one more is too many.
  ASSERT_EQ(core.apply(delta(1, 2, {target("T0", 1), target("T9999", 2)})), ApplyResult::kPosted);
  // The limit is tested after the delta is merged: 10001 is over it, while exactly 10000 was
  // accepted above.
  EXPECT_EQ(core.apply(delta(1, 3, {target("extra")})), ApplyResult::kCapacityExceeded);

  TelemetryCore fresh;
  fresh.connect();
  EXPECT_EQ(fresh.apply(snapshot(1, 1, numbered(10001))), ApplyResult::kCapacityExceeded);
  // A delta that removes one and adds one stays within the limit.
  fresh.connect();
  ASSERT_EQ(fresh.apply(snapshot(1, 1, numbered(10000))), ApplyResult::kPosted);
  // The size is checked once the whole delta is applied: 10000 - 1 + 1 = 10000.
  EXPECT_EQ(fresh.apply(delta(1, 2, {target("extra")}, {"T5"})), ApplyResult::kPosted);
}

TEST_F(TelemetryCoreTest, Acknowledgement) {
  EXPECT_EQ(core.acknowledge(0).kind, AckAction::kNone);  // nothing posted yet

  ASSERT_EQ(core.apply(snapshot(1, 300, {})), ApplyResult::kPosted);
  // The text is a view into the core's own buffer, so it is read before the next call on the core.
  const AckAction first = core.acknowledge(300);
  EXPECT_EQ(first.kind, AckAction::kSend);
  EXPECT_EQ(first.text, "300");
  EXPECT_EQ(core.acknowledge(300).kind, AckAction::kNone);  // acknowledging twice sends once

  ASSERT_EQ(core.apply(delta(1, 301, {})), ApplyResult::kPosted);
  EXPECT_EQ(core.acknowledge(300).kind, AckAction::kClose);  // an older number
  EXPECT_EQ(core.acknowledge(301).kind, AckAction::kNone);   // used up by the wrong one

  // kClose is only a decision for the caller; the core stays open, so the same delta can be posted
  // again to arm a new confirmation. The comparison is made in double, so 301.5 is not cut down to
  // 301.
  for (const double wrong : {302.0, 301.5, -301.0}) {
    ASSERT_EQ(core.apply(delta(1, 301, {})), ApplyResult::kPosted);
    EXPECT_EQ(core.acknowledge(wrong).kind, AckAction::kClose) << wrong;
  }
}

TEST_F(TelemetryCoreTest, AcknowledgementTextIsTheExactSequence) {
  struct Case {
    std::uint64_t sequence;
    const char* text;
  };
  // 9007199254740992 is 2^53, above which a double no longer holds every integer. The largest
  // 64-bit value rounds to 2^64 as a double; both sides round alike and match, yet the text comes
  // from the integer and keeps its last digit. That value has 20 digits, exactly filling the
  // core's digit buffer.
  for (const Case c : {Case{0, "0"}, Case{10, "10"}, Case{9007199254740992ull, "9007199254740992"},
                       Case{18446744073709551615ull, "18446744073709551615"}}) {
    SCOPED_TRACE(c.text);
    core.connect();
    ASSERT_EQ(core.apply(snapshot(1, c.sequence, {})), ApplyResult::kPosted);
    const AckAction ack = core.acknowledge(static_cast<double>(c.sequence));
    EXPECT_EQ(ack.kind, AckAction::kSend);
    EXPECT_EQ(ack.text, c.text);
  }
}

TEST_F(TelemetryCoreTest, ConnectDropsThePendingAcknowledgement) {
  ASSERT_EQ(core.apply(snapshot(1, 5, {})), ApplyResult::kPosted);
  core.connect();
  // A confirmation of the previous connection's update neither sends nor closes the new connection.
  EXPECT_EQ(core.acknowledge(5).kind, AckAction::kNone);
  // The new connection's own update arms a confirmation as usual.
  ASSERT_EQ(core.apply(snapshot(2, 9, {})), ApplyResult::kPosted);
  EXPECT_EQ(core.acknowledge(9).kind, AckAction::kSend);
}

}  // namespace
}  // namespace vantor::worker
