/*
 * Passes jobs from coroutines to one thread that owns the registry store, through a bounded queue
 * under a single mutex. A sender waits for a slot, then tries to enqueue and starts over if
 * another sender was faster. The thread takes jobs in order, runs each and destroys it, which
 * posts the answer to the caller's executor. A null job or a closed channel ends the loop.
 */
#include "store/database_thread.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantor::store {
namespace asio = boost::asio;

// A true answer reserves nothing. With 64 slots full, take() leaves 63 and wakes the front waiter,
// but a new sender may fill the slot first; the waiter then finds 64 again and rejoins at the
// back.
asio::awaitable<bool> DatabaseChannel::wait_for_slot() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this](auto handler) {
        auto ex = detail::tracked_executor(handler);
        // The check and the push onto waiters_ share one lock, so a take() cannot free a slot
        // between them and leave this sender asleep.
        std::unique_lock lock(mu_);
        if (closed_ || queue_.size() < slots_) {
          const bool open = !closed_;
          lock.unlock();
          asio::post(ex, [h = std::move(handler), open]() mutable { std::move(h)(open); });
          return;
        }
        waiters_.push_back({std::move(ex), std::move(handler)});
      },
      asio::use_awaitable);
}

DatabaseChannel::Enqueued DatabaseChannel::try_enqueue(
    const std::function<std::unique_ptr<detail::DatabaseJob>()>& make) {
  std::lock_guard lock(mu_);
  if (closed_) return Enqueued::Closed;
  if (queue_.size() >= slots_) return Enqueued::Full;
  queue_.push_back(make());
  not_empty_.notify_one();
  return Enqueued::Yes;
}

asio::awaitable<void> DatabaseChannel::send_stop() {
  for (;;) {
    if (!co_await wait_for_slot()) co_return;
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    if (queue_.size() < slots_) {
      // Adds a null pointer, which take() hands on as nullptr.
      queue_.emplace_back();
      not_empty_.notify_one();
      co_return;
    }
  }
}

void DatabaseChannel::wake_one_waiter() {
  if (waiters_.empty()) return;
  Waiter w = std::move(waiters_.front());
  waiters_.pop_front();
  const bool open = !closed_;
  asio::post(w.executor, [h = std::move(w.handler), open]() mutable { std::move(h)(open); });
}

std::unique_ptr<detail::DatabaseJob> DatabaseChannel::take() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return nullptr;
  std::unique_ptr<detail::DatabaseJob> job = std::move(queue_.front());
  queue_.pop_front();
  wake_one_waiter();
  return job;
}

void DatabaseChannel::close() {
  std::deque<std::unique_ptr<detail::DatabaseJob>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Swapping under the lock leaves take() an empty queue, so it returns nullptr once closed.
    dropped.swap(queue_);
    while (!waiters_.empty()) wake_one_waiter();
    not_empty_.notify_all();
  }
  // `dropped` answers its jobs here, outside the lock.
}

std::size_t DatabaseChannel::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

DatabaseThread::DatabaseThread(RegistryStore store, DatabaseChannel& channel, Startup startup)
    : channel_(channel),
      thread_([this, store = std::move(store), startup = std::move(startup)]() mutable {
        run(std::move(store), std::move(startup));
      }) {}

DatabaseThread::~DatabaseThread() {
  if (thread_.joinable()) {
    // Without closing first, the join could wait forever on a thread blocked in take().
    channel_.close();
    thread_.join();
  }
}

bool DatabaseThread::join() {
  if (thread_.joinable()) thread_.join();
  return !abnormal_;
}

void DatabaseThread::run(RegistryStore store, Startup startup) {
  try {
    if (startup) startup(store);
    for (;;) {
      std::unique_ptr<detail::DatabaseJob> job = channel_.take();
      if (!job) break;
      job->run(store);
      // A call that threw may have left its transaction open; the next call must start clean.
      if (store.db.get() && store.db.in_transaction()) (void)execute(store.db, "ROLLBACK");
      job.reset();  // answers the caller
    }
  } catch (...) {
    abnormal_ = true;
    failure_ = exception_text(std::current_exception());
  }
  // Reached after a normal stop and after an exception alike, so jobs still queued are answered
  // and later senders are refused.
  channel_.close();
}

}  // namespace vantor::store
