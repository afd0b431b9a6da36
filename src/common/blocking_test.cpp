#include "common/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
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

// A pool whose job posts to a runtime is joined before the runtime goes: the join waits for the job; a join that
// does not return within its limit is reported, and the caller keeps everything alive.
TEST(JoinWithin, WaitsForThePoolsJobsAndReportsOneThatHangs) {
  auto ioc = std::make_unique<asio::io_context>();
  vantor::BlockingPool pool(1);
  std::atomic<bool> posted{false};
  asio::post(pool, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::post(*ioc, [] {});
    posted = true;
  });
  auto join = [&] { pool.join(); };
  EXPECT_TRUE(vantor::join_within(join, std::chrono::seconds(60)));
  EXPECT_TRUE(posted.load());
  ioc.reset();  // nothing runs on the pool any more

  // Static: the thread left behind may still be inside them when the test ends.
  static std::promise<void> release;
  static const auto hanging = [] { release.get_future().wait(); };
  EXPECT_FALSE(vantor::join_within(hanging, std::chrono::milliseconds(100)));
  release.set_value();
}

}  // namespace

// Two kinds of work on a pool of two threads, each kind capped at one: a second job of the kind whose one slot is
// taken waits for it, while a job of the other kind still finds a thread; a wait that outlasts its limit runs nothing.
TEST(RunBlockingCapped, AKindBeyondItsCapWaitsWhileAnotherKindRuns) {
  asio::io_context ioc;
  vantor::BlockingPool pool(2);
  vantor::Permits reads(1), saves(1);
  std::promise<void> release_first;
  auto first_released = release_first.get_future().share();
  std::atomic<int> reads_started{0};
  std::promise<void> first_started;
  auto first_running = first_started.get_future().share();
  auto read = [&](bool first) {
    return asio::co_spawn(
        ioc,
        [&, first]() -> asio::awaitable<std::optional<int>> {
          co_return co_await vantor::run_blocking_capped(pool, reads, std::chrono::minutes(5), [&, first] {
            ++reads_started;
            if (first) {
              first_started.set_value();
              first_released.wait();
            }
            return first ? 1 : 2;
          });
        },
        asio::use_future);
  };
  auto first = read(true);
  auto second = read(false);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto saved = co_await vantor::run_blocking_capped(pool, saves, std::chrono::minutes(5), [&] {
          first_running.wait();
          return true;
        });
        // Only the first read has started; the second waits for the read slot although a thread is free.
        EXPECT_EQ(saved, std::optional(true));
        EXPECT_EQ(reads_started.load(), 1);
        auto late = co_await vantor::run_blocking_capped(pool, reads, std::chrono::milliseconds(20), [] { return 3; });
        EXPECT_EQ(late, std::nullopt);
        release_first.set_value();
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(first.get(), std::optional(1));
  EXPECT_EQ(second.get(), std::optional(2));
  EXPECT_EQ(reads_started.load(), 2);
  EXPECT_EQ(reads.available(), 1u);
  pool.join();
}
