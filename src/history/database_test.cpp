/*
 * Exercises the history database against a real file in a temporary data root, writing through
 * HistoryDb and checking the stored rows with separate SQL counts. The cases cover how positions
 * group into encounters, how a file lacking the registered column is upgraded, and how retention
 * cuts by age and by size. Times are built from kDay0 plus offsets, so the expected day boundaries
 * can be worked out by hand.
 */
#include "history/database.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vantor::history {
namespace {

using testing::count;
using testing::DataRoot;
using testing::kDay0;

Position at(std::uint64_t t_ms, float alt = 100) { return {t_ms, 116.4, 39.9, alt, 90}; }

// Two times in the same second share a key, so the later one in the list wins before the database
// sees them. A failed ASSERT here returns from this helper only; the calling test goes on.
void write(HistoryDb& db, const std::string& id, std::initializer_list<std::uint64_t> times) {
  PendingPositions p;
  for (auto t : times) p[{id, t / 1000}] = at(t);
  ASSERT_TRUE(db.write(p).ok());
}

TEST(HistoryDatabase, EncountersSplitOnlyAfterAGapLongerThanSixtySeconds) {
  DataRoot root;
  auto db = HistoryDb::open(root.file());
  ASSERT_TRUE(db.ok());
  const std::uint64_t t0 = kDay0 + 3600000;
  write(*db, "A", {t0, t0 + 60000});            // a gap of exactly 60 s: one encounter
  // Lies 121 s after t0, and 61 s after the last stored position of A.
  write(*db, "A", {t0 + 60000 + 61000});        // 61 s later: a new one
  write(*db, "B", {t0 + 500, t0 + 1500});
  write(*db, "B", {t0 + 1900});                 // the second last stored: replaces, not counted again
  // Two encounters for A and one for B.
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM encounters"), 3);
  EXPECT_EQ(count(root.file(), "SELECT positions FROM encounters e JOIN targets t ON t.number = e.target "
                               "WHERE t.id = 'A' ORDER BY first_ms LIMIT 1"),
            2);
  EXPECT_EQ(count(root.file(), "SELECT positions FROM encounters e JOIN targets t ON t.number = e.target "
                               "WHERE t.id = 'B'"),
            2);
  EXPECT_EQ(count(root.file(), "SELECT last_ms FROM encounters e JOIN targets t ON t.number = e.target "
                               "WHERE t.id = 'B'"),
            static_cast<std::int64_t>(t0 + 1000));  // stored times are whole seconds
  // Three seconds for A and two for B, since t0 + 1500 and t0 + 1900 fall in the same second and
  // share a row.
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM positions"), 5);

  // A reopened connection continues the newest encounter from the file.
  auto again = HistoryDb::open(root.file());
  ASSERT_TRUE(again.ok());
  // Only 30 s after A's last position. The new object starts with an empty cache, so it has to
  // find that encounter in the table.
  write(*again, "A", {t0 + 60000 + 61000 + 30000});
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM encounters"), 3);
}

TEST(HistoryDatabase, AFileWithoutRegistrationGainsItAndKeepsItsEncountersUnknown) {
  DataRoot root;
  {
    // The inner scope closes this connection before the file is opened again.
    auto db = HistoryDb::open(root.file());
    ASSERT_TRUE(db.ok());
    write(*db, "OLD", {kDay0});
    // The index goes first because SQLite refuses to drop a column that an index uses.
    ASSERT_TRUE(store::execute_batch(db->connection(), "DROP INDEX encounters_by_window; "
                                                       "ALTER TABLE encounters DROP COLUMN registered").ok());
  }
  auto db = HistoryDb::open(root.file());
  ASSERT_TRUE(db.ok());
  PendingPositions p;
  p[{"NEW", kDay0 / 1000}] = at(kDay0);
  ASSERT_TRUE(db->write(p, Registration{{"NEW", false}}).ok());
  // OLD's row predates the re-added column and reads as NULL, while NEW was written with an
  // explicit false and is stored as 0.
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM encounters WHERE registered IS NULL"), 1);
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM encounters WHERE registered = 0"), 1);
}

TEST(HistoryDatabase, RetentionDropsWholeDaysBeyondTheDayLimit) {
  DataRoot root;
  auto db = HistoryDb::open(root.file());
  ASSERT_TRUE(db.ok());
  // One position at noon on each of days 0..4, and an encounter running from day 1 23:59:30 into day 2.
  for (std::uint64_t d = 0; d < 5; ++d) write(*db, "D" + std::to_string(d), {kDay0 + d * kDayMs + kDayMs / 2});
  // The two positions are 40 s apart, so they form one encounter across midnight.
  write(*db, "X", {kDay0 + 2 * kDayMs - 30000, kDay0 + 2 * kDayMs + 10000});
  const std::uint64_t now = kDay0 + 4 * kDayMs + 1000;
  // Today is day 4, so three days put the cutoff at the start of day 2. The 1 GiB limit is far
  // above this file's size, leaving the age rule alone to act.
  ASSERT_TRUE(db->retain(now, Retention{3, std::uint64_t{1} << 30}).ok());  // keeps days 2, 3, 4
  // D2, D3, D4 and the second position of X remain; D0, D1 and the first position of X are gone.
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM positions"), 4);
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM encounters"), 4);
  EXPECT_EQ(count(root.file(), "SELECT positions FROM encounters e JOIN targets t ON t.number = e.target "
                               "WHERE t.id = 'X'"),
            1);
  // The shortened encounter starts at its first remaining position, not at the cutoff itself.
  EXPECT_EQ(count(root.file(), "SELECT first_ms FROM encounters e JOIN targets t ON t.number = e.target "
                               "WHERE t.id = 'X'"),
            static_cast<std::int64_t>(kDay0 + 2 * kDayMs + 10000));
  // The cutoff moves back to the start of day 1, before everything that is left.
  ASSERT_TRUE(db->retain(now, Retention{4, std::uint64_t{1} << 30}).ok());  // nothing older than 4 days left
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM positions"), 4);
}

TEST(HistoryDatabase, RetentionDropsOldestDaysUntilUnderTheSizeLimitButNeverToday) {
  DataRoot root;
  auto db = HistoryDb::open(root.file());
  ASSERT_TRUE(db.ok());
  for (std::uint64_t d = 0; d < 3; ++d) {
    PendingPositions p;
    for (int target = 0; target < 20; ++target)
      for (std::uint64_t s = 0; s < 300; ++s)
        p[{"T" + std::to_string(target), (kDay0 + d * kDayMs) / 1000 + s}] = at(kDay0 + d * kDayMs + s * 1000);
    // Each day adds 20 targets times 300 seconds, which is 6000 positions.
    ASSERT_TRUE(db->write(p).ok());
  }
  auto used = db->used_bytes();
  ASSERT_TRUE(used.ok());
  // Still on day 2, 400 s in and after the last sample at 299 s.
  const std::uint64_t now = kDay0 + 2 * kDayMs + 400000;
  // A limit one byte under the present use drops day 0 only; a limit of 0 drops day 1 too, never day 2.
  ASSERT_TRUE(db->retain(now, Retention{30, *used - 1}).ok());
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM positions"), 2 * 6000);
  // Usage has already fallen below this limit, so the first size check returns without dropping a
  // day.
  ASSERT_TRUE(db->retain(now, Retention{30, *used}).ok());
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM positions"), 2 * 6000);
  // A limit of 0 cannot be met while the schema itself occupies pages, so it is the check for the
  // current day that ends the loop.
  ASSERT_TRUE(db->retain(now, Retention{30, 0}).ok());
  EXPECT_EQ(count(root.file(), "SELECT count(*) FROM positions"), 6000);
  EXPECT_EQ(count(root.file(), "SELECT min(first_ms) FROM encounters"),
            static_cast<std::int64_t>(kDay0 + 2 * kDayMs));
}

}  // namespace
}  // namespace vantor::history
