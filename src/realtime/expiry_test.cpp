/*
 * Covers the deadline arithmetic with fixed times, then runs the real task on an io_context. The
 * timer follows real time while target age follows a manual clock, so the test waits for sweeps
 * but decides exactly which target is old enough.
 */
#include "realtime/expiry.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace vantor::realtime {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(NextPeriodAfter, SkipsMissedPeriodsWithoutDrift) {
  struct Case {
    const char* name;
    int next, period, now;  // milliseconds on the steady clock
    int expected;
  } cases[] = {
      {"fired early", 1000, 1000, 900, 2000},
      {"fired on time", 1000, 1000, 1000, 2000},
      {"late within the period", 1000, 1000, 1999, 2000},
      {"late by exactly one period", 1000, 1000, 2000, 3000},
      {"several periods missed", 1000, 1000, 4500, 5000},
      {"missed up to a deadline", 1000, 20, 1100, 1120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With now at 4500 the deadline first moves to 2000, then by (2500 / 1000 + 1) * 1000 = 3000
    // to 5000. A deadline equal to now counts as passed, so 2000 gives 3000.
    const TimePoint got = next_period_after(TimePoint(milliseconds(c.next)), milliseconds(c.period),
                                            TimePoint(milliseconds(c.now)));
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(got.time_since_epoch()).count(), c.expected);
  }
}

TEST(ExpiryTask, SweepsAtTheTableClockAndLeavesADamagedTableAlone) {
  ManualClock clock(1'000'000);
  TargetTable table(1, clock);
  {
    auto a = table.lock();
    ASSERT_TRUE(a->apply({"old", "r", 0, 1, 1, 2, 3, 4}, 1'000'000 - 30'000));  // exactly the TTL: expires
    ASSERT_TRUE(a->apply({"new", "r", 0, 1, 1, 2, 3, 4}, 1'000'000 - 29'999));  // one ms short of it: stays
  }
  boost::asio::io_context ioc;
  spawn_expiry_task(ioc.get_executor(), table);
  auto expired = [&] { return table.lock()->metrics().expired; };
  // Up to 100 turns of 50 ms leave about 5 s for a one-second timer.
  for (int i = 0; i < 100 && expired() == 0; ++i) ioc.run_for(milliseconds(50));
  EXPECT_EQ(expired(), 1u);
  EXPECT_EQ(table.lock()->metrics().active_targets, 1u);

  // The remaining target is now 30,000 ms old, exactly at the limit, so the next sweep takes it.
  clock.advance(1);
  for (int i = 0; i < 100 && expired() == 1; ++i) ioc.run_for(milliseconds(50));
  EXPECT_EQ(expired(), 2u);

  table.lock()->mark_damaged();
  ioc.run_for(milliseconds(1100));  // at least one more sweep: skipped, nothing thrown
  EXPECT_FALSE(table.lock());
}

}  // namespace
}  // namespace vantor::realtime
