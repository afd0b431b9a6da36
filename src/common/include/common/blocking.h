// The one way to run blocking work (files, SQLite outside the database thread, curl, device enumeration) from a
// coroutine on the network runtime: the callable runs on the blocking pool and the caller resumes on its own
// executor with the result. Beware `co_await asio::post(pool, use_awaitable)`: it resumes on the coroutine's own
// executor, so the work after it would still run on a network thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/permits.h"

namespace vantor {

// The station's pool for blocking work. Created once by the process and handed to every module that blocks.
using BlockingPool = boost::asio::thread_pool;

namespace blocking_detail {

template <typename R>
struct Signature {
  using type = void(std::exception_ptr, R);
};
template <>
struct Signature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace blocking_detail

// Runs `work()` on `pool` and resumes the calling coroutine on its own executor with what `work` returned:
// `R r = co_await run_blocking(pool, [&] { ... });`. `work` should report failure as a value; an exception it
// throws is rethrown in the caller (R must then be default-constructible).
// `work` must be trivially destructible: capture by reference (the caller's coroutine frame outlives the call) or
// copy plain values. GCC 12 destroys a temporary that owns memory twice when it appears in a co_await expression,
// so a closure owning a string or a path would be freed twice; the check below makes that a compile error.
template <typename F>
auto run_blocking(BlockingPool& pool, F work) {
  static_assert(std::is_trivially_destructible_v<F>,
                "run_blocking: capture by reference or plain values (see the comment above)");
  using R = std::invoke_result_t<F&>;
  using Sig = typename blocking_detail::Signature<R>::type;
  auto initiate = [&pool](auto handler, F work) {
    auto home = boost::asio::get_associated_executor(handler);
    boost::asio::post(pool, [work = std::move(work), home, handler = std::move(handler)]() mutable {
      std::exception_ptr failure;
      if constexpr (std::is_void_v<R>) {
        try {
          work();
        } catch (...) {
          failure = std::current_exception();
        }
        boost::asio::post(home, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
      } else {
        std::optional<R> result;
        try {
          result.emplace(work());
        } catch (...) {
          failure = std::current_exception();
        }
        boost::asio::post(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
          std::move(handler)(failure, result ? std::move(*result) : R{});
        });
      }
    });
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Sig>(initiate, boost::asio::use_awaitable,
                                                                                std::move(work));
}

// Runs `work()` on `pool` as run_blocking does, once `slots` grants one of its permits: each kind of blocking work
// has its own Permits, sized below the pool's thread count, so that no kind can hold every thread and the other kinds
// always find one. The permit is held until `work` has returned. nullopt when no permit came free within `wait`
// (`work` did not run).
template <typename F>
auto run_blocking_capped(BlockingPool& pool, Permits& slots, std::chrono::milliseconds wait, F work)
    -> boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  auto slot = co_await slots.acquire(wait);
  if (!slot) co_return std::nullopt;
  co_return co_await run_blocking(pool, std::move(work));
}

// Runs `join` (the join of a pool whose jobs post to a runtime) on a thread of its own and waits at most `limit` for
// it to return. False when it has not: that thread is left running, so the caller must not destroy anything the
// pool's jobs refer to and should end the process instead. `join` must stay callable until it returns.
template <typename F>
bool join_within(F& join, std::chrono::milliseconds limit) {
  std::packaged_task<void()> task([&join] { join(); });
  auto done = task.get_future();
  std::thread joiner(std::move(task));
  if (done.wait_for(limit) == std::future_status::ready) {
    joiner.join();
    return true;
  }
  joiner.detach();
  return false;
}

}  // namespace vantor
