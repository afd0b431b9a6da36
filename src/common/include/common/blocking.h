// The one way to run blocking work (files, SQLite outside the database thread, curl, device enumeration) from a
// coroutine on the network runtime: the callable runs on the blocking pool and the caller resumes on its own
// executor with the result. Beware `co_await asio::post(pool, use_awaitable)`: it resumes on the coroutine's own
// executor, so the work after it would still run on a network thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace vantor {

// The station's pool for blocking work. Created once by the process and handed to every module that blocks.
using BlockingPool = boost::asio::thread_pool;

// Runs `work()` on `pool` and resumes the calling coroutine on its own executor with what `work` returned.
// `work` should report failure as a value; an exception it throws is rethrown in the caller.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F work) {
  using R = std::invoke_result_t<F&>;
  // co_spawn starts the body on the pool and delivers the completion through the awaiting coroutine's executor.
  co_return co_await boost::asio::co_spawn(
      pool,
      [work = std::move(work)]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          work();
          co_return;
        } else {
          co_return work();
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace vantor
