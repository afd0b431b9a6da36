/*
 * Drives a real recorder against temporary data roots and checks the rows it leaves in SQLite.
 * Most tests hand in observations and call flush(), which returns after the commit, so the
 * database and status can be read without sleeping. Together they cover thinning to one position
 * per second, registration marks, overflow of the hand-off, and pausing and resuming around write
 * failures.
 */
#include "history/recorder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "history/api.h"
#include "store/writes.h"
#include "test_support.h"

namespace vantor::history {
namespace {

using testing::count;
using testing::DataRoot;
using testing::kDay0;

realtime::Observation observation(const std::string& id, std::uint64_t sequence, double lon = 116.4) {
  realtime::Observation o;
  o.target_id = id;
  o.receiver_id = "rx";
  o.source_epoch = 1;
  o.sequence = sequence;
  o.longitude = lon;
  o.latitude = 39.9;
  o.altitude_m = 120.5f;
  o.heading_deg = 45;
  return o;
}

TEST(HistoryRecorder, KeepsTheNewestAcceptedPositionOfEachSecondFromTheTable) {
  DataRoot root;
  ManualClock clock(kDay0 + 1000);
  Recorder recorder(root.path(), clock);
  realtime::TargetTable table(1, clock);
  table.set_accepted_sink(&recorder);
  // The sink only queues, so observations handed over before this point would also have been
  // written later.
  recorder.start();
  auto apply = [&](std::uint64_t at, const realtime::Observation& o) {
    clock.set(at);
    table.lock()->apply(o, at);
  };
  apply(kDay0 + 1100, observation("A", 1, 116.1));
  apply(kDay0 + 1900, observation("A", 2, 116.2));  // newest in its second: kept
  apply(kDay0 + 1950, observation("A", 2, 116.9));  // stale in the table: never reaches the recorder
  apply(kDay0 + 2000, observation("A", 3, 116.3));
  apply(kDay0 + 2000, observation("B", 1));
  recorder.flush();
  EXPECT_EQ(recorder.status(), "recording");
  // The three rows are A in the first second, A in the next and B in that same next second.
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM positions"), 3);
  // Of A's positions at 1100 and 1900 ms the later one stays, and its longitude 116.2 is stored as
  // an integer in units of 1e-7 degree, giving 1162000000.
  EXPECT_EQ(count(root.file(), "SELECT lon FROM positions p JOIN targets t ON t.number = p.target "
                               "WHERE t.id = 'A' AND s = " + std::to_string((kDay0 + 1000) / 1000)),
            1'162'000'000);
  EXPECT_EQ(count(root.file(), "SELECT positions FROM encounters e JOIN targets t ON t.number = e.target "
                               "WHERE t.id = 'A'"),
            2);
  // No register under this data root: registration is unknown, not "unregistered".
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM encounters WHERE registered IS NULL"), 2);

  // After stop() the recorder never writes again, though the table may still hand it observations.
  recorder.stop();
  apply(kDay0 + 5000, observation("A", 4));
  // start() does nothing after stop(), so no thread exists and the following flush() returns at
  // once instead of waiting forever.
  recorder.start();
  recorder.flush();
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM positions"), 3);
}

// The registry connection stays open beside the recorder's reader. Its second commit changes the
// data_version the reader sees, which empties the cached answers, so an id first marked false is
// asked again at the next sighting.
TEST(HistoryRecorder, EncountersNoteRegistrationAtTheLastSightingAskedAgainWhenTheRegisterChanges) {
  DataRoot root;
  auto registry = store::open_registry_store(root.path());
  ASSERT_TRUE(registry.ok());
  ASSERT_TRUE(store::register_record(*registry, {{"serialNo", "REG-000001"}}).ok());
  ManualClock clock(kDay0);
  Recorder recorder(root.path(), clock);
  recorder.start();
  // Each call places all three ids in a new second and waits for the commit.
  auto sight = [&](std::uint64_t second) {
    // Case differs from the register's serial number; "x" cannot be a serial number at all.
    for (const char* id : {"reg-000001", "LATE-000002", "x"})
      recorder.accepted(observation(id, second + 1), kDay0 + second * 1000, realtime::Origin::Receiver);
    recorder.flush();
  };
  // Reads through a connection of its own and maps each target id to its registered mark, which
  // may be true, false or null.
  auto page = [&](bool only_unregistered) {
    auto db = HistoryDb::open(root.file());
    EXPECT_TRUE(db.ok());
    Query q{{"from", std::to_string(kDay0)}, {"to", std::to_string(kDay0 + 60000)}};
    if (only_unregistered) q["unregistered"] = "1";
    auto reply = encounters_reply(*db, q);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    std::map<std::string, nlohmann::json> by_id;
    const auto j = nlohmann::json::parse(reply.body);
    for (const auto& e : j["encounters"]) by_id[e["targetId"].get<std::string>()] = e["registered"];
    return by_id;
  };
  using Marks = std::map<std::string, nlohmann::json>;
  sight(0);
  EXPECT_EQ(recorder.status(), "recording");
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM encounters"), 3);
  EXPECT_EQ(page(false), (Marks{{"reg-000001", true}, {"LATE-000002", false}, {"x", false}}));
  EXPECT_EQ(page(true), (Marks{{"LATE-000002", false}, {"x", false}}));

  // Written in lower case while the sighted id is upper case, so the match must ignore case in
  // this direction too.
  ASSERT_TRUE(store::register_record(*registry, {{"serialNo", "late-000002"}}).ok());
  sight(1);
  EXPECT_EQ(page(false), (Marks{{"reg-000001", true}, {"LATE-000002", true}, {"x", false}}));
  EXPECT_EQ(page(true), (Marks{{"x", false}}));
  EXPECT_EQ(recorder.status(), "recording");
}

TEST(HistoryRecorder, AFullHandOffDropsAndCountsWithoutWaiting) {
  DataRoot root;
  ManualClock clock(kDay0);
  Recorder recorder(root.path(), clock);  // not started: nothing drains the hand-off
  const auto o = observation("A", 1);
  // The first kHandOffCapacity pushes fill the queue, and the five after them are refused and
  // counted.
  for (std::size_t i = 0; i < kHandOffCapacity + 5; ++i) recorder.accepted(o, kDay0 + i, realtime::Origin::Receiver);
  EXPECT_EQ(recorder.dropped(), 5u);
}

// Sets the largest file this process may write; restores the old limit when destroyed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);  // an over-long write fails with EFBIG instead of ending the process
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit now = old_;
    // Only the soft limit is lowered, so the destructor may raise it again without privileges.
    now.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

TEST(HistoryRecorder, PausesWhileWritingFailsAndResumesByItself) {
  // Held outside the cases so that one lambda can impose the limit and another lift it. Leaving
  // the test early also restores it.
  std::optional<FileSizeLimit> limit;
  struct Case {
    const char* name;
    bool from_start;  // the fault is there before the first write, else it comes while recording
    std::function<void(const DataRoot&)> make;
    std::function<void(const DataRoot&)> clear;
  };
  const Case cases[] = {
      {"disk full: the files may not grow", false,
       [&](const DataRoot& root) {
         // The limit becomes the size of the largest file present, so no history file can grow
         // beyond that once the large feed arrives.
         std::uintmax_t largest = 0;
         for (const auto& e : std::filesystem::directory_iterator(root.file().parent_path()))
           largest = std::max(largest, e.file_size());
         limit.emplace(largest);
       },
       [&](const DataRoot&) { limit.reset(); }},
      {"the history folder cannot be created", true,
       [](const DataRoot& root) { std::ofstream(root.file().parent_path()) << "in the way"; },
       [](const DataRoot& root) { std::filesystem::remove(root.file().parent_path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataRoot root;
    ManualClock clock(kDay0);
    Recorder recorder(root.path(), clock);
    std::uint64_t t = kDay0;
    // Every call moves to a new second, so no feed replaces positions of an earlier one, and the
    // flush makes status() reflect this feed.
    auto feed = [&](int targets) {
      t += 1000;
      for (int i = 0; i < targets; ++i)
        recorder.accepted(observation("T" + std::to_string(i), 1), t, realtime::Origin::Receiver);
      recorder.flush();
    };
    if (c.from_start) c.make(root);
    recorder.start();
    // A fault that comes later needs one good commit first, so that the database files exist and a
    // connection is open when it strikes.
    if (!c.from_start) {
      feed(1);
      ASSERT_EQ(recorder.status(), "recording");
      c.make(root);
    }
    feed(5000);
    EXPECT_EQ(recorder.status().rfind("paused: ", 0), 0u) << recorder.status();
    // A failed commit drops its whole batch, so none of the 5000 positions is kept for a later
    // attempt.
    EXPECT_GE(recorder.dropped(), 5000u);
    feed(5000);  // still failing: still paused
    EXPECT_EQ(recorder.status().rfind("paused: ", 0), 0u) << recorder.status();
    c.clear(root);
    // The failure closed the connection, so this commit opens a new one, and recording resumes
    // without a restart.
    feed(3);
    EXPECT_EQ(recorder.status(), "recording");
    // Only the newest second is counted, which holds the three targets of the last feed.
    EXPECT_EQ(count(root.file(), "SELECT count(*) FROM positions WHERE s = " + std::to_string(t / 1000)), 3);
  }
}

}  // namespace
}  // namespace vantor::history
