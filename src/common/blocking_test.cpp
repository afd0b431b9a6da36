#include "common/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context ioc;
  vantor::BlockingPool pool(1);
  bool work_on_pool = false, work_on_io = true, resumed_on_io = false, resumed_on_pool = true;
  auto done = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::string> {
        std::string got = co_await vantor::run_blocking(pool, [&] {
          work_on_pool = pool.get_executor().running_in_this_thread();
          work_on_io = ioc.get_executor().running_in_this_thread();
          return std::string("read");
        });
        resumed_on_io = ioc.get_executor().running_in_this_thread();
        resumed_on_pool = pool.get_executor().running_in_this_thread();
        co_await vantor::run_blocking(pool, [&] { work_on_pool = work_on_pool && pool.get_executor().running_in_this_thread(); });
        co_return got;
      },
      asio::use_future);
  ioc.run();
  EXPECT_EQ(done.get(), "read");
  EXPECT_TRUE(work_on_pool);
  EXPECT_FALSE(work_on_io);
  EXPECT_TRUE(resumed_on_io);
  EXPECT_FALSE(resumed_on_pool);
  pool.join();
}

TEST(RunBlocking, AnExceptionReachesTheCaller) {
  asio::io_context ioc;
  vantor::BlockingPool pool(1);
  auto done = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<int> {
        co_return co_await vantor::run_blocking(pool, []() -> int { throw std::runtime_error("disk"); });
      },
      asio::use_future);
  ioc.run();
  EXPECT_THROW(done.get(), std::runtime_error);
  pool.join();
}

}  // namespace
