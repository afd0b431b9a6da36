// The memory budget of request bodies being read: a request takes its body's size from the budget before reading
// it and gives it back once its reply is written. Private to the HTTP frame.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantor::http {

// Created with std::make_shared: a hold keeps its budget alive, since a request cut off at shutdown may give its
// bytes back only when the runtime destroys it, after the service has gone.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // Bytes taken from the budget; given back when it goes away.
  class Hold {
   public:
    Hold(std::shared_ptr<BodyBudget> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_) owner_->release(bytes_);
    }

   private:
    std::shared_ptr<BodyBudget> owner_;
    std::size_t bytes_;
  };

  explicit BodyBudget(std::size_t total) : total_(total), free_(total) {}

  // Takes `bytes`, waiting at most `limit` for room; nullopt when there was none in time (at once when `bytes`
  // exceeds the whole budget). Waiters are served in arrival order, so a large body is not passed over for ever.
  // Any thread; resumes on the caller's executor.
  boost::asio::awaitable<std::optional<Hold>> acquire(std::size_t bytes, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    if (bytes > total_) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty() && free_ >= bytes) {
        free_ -= bytes;
        co_return Hold(shared_from_this(), bytes);
      }
      waiter = std::make_shared<Waiter>(executor, bytes);
      waiters_.push_back(waiter);
    }
    asio::steady_timer timer(executor, limit);
    co_await (waiter->granted_signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::lock_guard lock(mu_);
    // A grant decided under the lock wins over a time-out that raced with it.
    if (waiter->granted) co_return Hold(shared_from_this(), bytes);
    std::erase(waiters_, waiter);
    grant_waiters();  // the one leaving may have been the head that held back smaller ones
    co_return std::nullopt;
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return free_;
  }

 private:
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& ex, std::size_t n) : granted_signal(ex, 1), bytes(n) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> granted_signal;
    std::size_t bytes;
    bool granted = false;  // guarded by BodyBudget::mu_
  };

  void release(std::size_t bytes) {
    std::lock_guard lock(mu_);
    free_ += bytes;
    grant_waiters();
  }

  // REQUIRES: mu_ held.
  void grant_waiters() {
    while (!waiters_.empty() && waiters_.front()->bytes <= free_) {
      auto waiter = std::move(waiters_.front());
      waiters_.pop_front();
      free_ -= waiter->bytes;
      waiter->granted = true;
      waiter->granted_signal.try_send(boost::system::error_code{});
    }
  }

  const std::size_t total_;
  mutable std::mutex mu_;
  std::size_t free_;                             // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
};

}  // namespace vantor::http
