// A counting semaphore for coroutines whose wait is bounded: the online map fetches, the exports.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantor {

class Permits {
 public:
  // Released when it goes out of scope.
  class Permit {
   public:
    explicit Permit(Permits* owner) : owner_(owner) {}
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    Permits* owner_;
  };

  explicit Permits(unsigned count) : free_(count) {}

  // A permit, waiting at most `limit` for one; nullopt when none came free in time. Waiters are served in arrival
  // order. Any thread; resumes on the caller's executor.
  boost::asio::awaitable<std::optional<Permit>> acquire(std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (free_ > 0) {
        --free_;
        co_return Permit(this);
      }
      waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(waiter);
    }
    asio::steady_timer timer(executor, limit);
    co_await (waiter->granted_signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::lock_guard lock(mu_);
    // A grant decided under the lock wins over a time-out that raced with it.
    if (waiter->granted) co_return Permit(this);
    std::erase(waiters_, waiter);
    co_return std::nullopt;
  }

  // A permit when one is free, else nullopt at once; never ahead of a waiter (a released permit goes to the oldest
  // waiter first). For plain threads that poll. Any thread.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return std::nullopt;
    --free_;
    return Permit(this);
  }

  unsigned available() const {
    std::lock_guard lock(mu_);
    return free_;
  }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : granted_signal(ex, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> granted_signal;
    bool granted = false;  // guarded by Permits::mu_
  };

  // Hands the permit to the oldest waiter, or returns it to the pool.
  void release() {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->granted = true;
    waiter->granted_signal.try_send(boost::system::error_code{});
  }

  mutable std::mutex mu_;
  unsigned free_;                                 // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> waiters_;   // guarded by mu_
};

}  // namespace vantor
