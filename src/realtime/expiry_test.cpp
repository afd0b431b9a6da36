#include "realtime/expiry.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace vantor::realtime {
namespace {

TEST(ExpiryTask, SweepsOnTheWallClockAndLeavesADamagedTableAlone) {
  TargetTable table(1);
  {
    auto a = table.lock();
    ASSERT_TRUE(a->apply({"old", "r", 0, 1, 1, 2, 3, 4}, now_ms() - kTargetTtlMs));
    ASSERT_TRUE(a->apply({"new", "r", 0, 1, 1, 2, 3, 4}, now_ms()));
  }
  boost::asio::io_context ioc;
  spawn_expiry_task(ioc.get_executor(), table);
  auto expired = [&] { return table.lock()->metrics().expired; };
  for (int i = 0; i < 100 && expired() == 0; ++i) ioc.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(expired(), 1u);
  EXPECT_EQ(table.lock()->metrics().active_targets, 1u);

  table.lock()->mark_damaged();
  ioc.run_for(std::chrono::milliseconds(1100));  // at least one more sweep: skipped, nothing thrown
  EXPECT_FALSE(table.lock());
}

}  // namespace
}  // namespace vantor::realtime
