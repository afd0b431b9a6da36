#include "store/database_thread.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>

#include "common/log.h"

namespace vantor::store {
namespace asio = boost::asio;

namespace {

const char* const kStopped = "数据库线程已停止";

template <class Handler>
asio::any_io_executor tracked_executor(const Handler& handler) {
  auto ex = asio::get_associated_executor(handler);
  return asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
}

}  // namespace

DatabaseJob::DatabaseJob(RegistryRequest request, asio::any_io_executor executor, ReplyHandler reply)
    : request_(std::make_unique<RegistryRequest>(std::move(request))),
      executor_(std::move(executor)),
      handler_(std::move(reply)) {}

DatabaseJob::~DatabaseJob() {
  if (handler_) reply(ApiError::internal(kStopped));
}

void DatabaseJob::reply(RegistryReply r) {
  if (!handler_) return;
  asio::post(executor_, [h = std::move(handler_), r = std::optional<RegistryReply>(std::move(r))]() mutable {
    std::move(h)(std::move(r));
  });
  executor_ = {};
}

asio::awaitable<bool> DatabaseChannel::wait_for_slot() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this](auto handler) {
        auto ex = tracked_executor(handler);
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

asio::awaitable<std::optional<RegistryReply>> DatabaseChannel::try_submit(RegistryRequest& request) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<RegistryReply>)>(
      [this, &request](auto handler) {
        auto ex = tracked_executor(handler);
        std::unique_lock lock(mu_);
        if (closed_) {
          lock.unlock();
          DatabaseJob(std::move(request), std::move(ex), std::move(handler)).reply(ApiError::internal(kStopped));
          return;
        }
        if (queue_.size() >= slots_) {
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::nullopt); });
          return;
        }
        queue_.emplace_back(std::move(request), std::move(ex), std::move(handler));
        not_empty_.notify_one();
      },
      asio::use_awaitable);
}

asio::awaitable<RegistryReply> DatabaseChannel::submit(RegistryRequest request) {
  for (;;) {
    if (!co_await wait_for_slot()) co_return ApiError::internal(kStopped);
    if (auto reply = co_await try_submit(request)) co_return std::move(*reply);
  }
}

asio::awaitable<void> DatabaseChannel::send_stop() {
  for (;;) {
    if (!co_await wait_for_slot()) co_return;
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    if (queue_.size() < slots_) {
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

DatabaseJob DatabaseChannel::take() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return DatabaseJob();
  DatabaseJob job = std::move(queue_.front());
  queue_.pop_front();
  wake_one_waiter();
  return job;
}

void DatabaseChannel::close() {
  std::deque<DatabaseJob> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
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

DatabaseThread::DatabaseThread(RegistryStore store, DatabaseChannel& channel, RegistryHandler handler,
                               Startup startup)
    : channel_(channel),
      thread_([this, store = std::move(store), handler = std::move(handler), startup = std::move(startup)]() mutable {
        run(std::move(store), std::move(handler), std::move(startup));
      }) {}

DatabaseThread::~DatabaseThread() {
  if (thread_.joinable()) {
    channel_.close();
    thread_.join();
  }
}

bool DatabaseThread::join() {
  if (thread_.joinable()) thread_.join();
  return !abnormal_;
}

void DatabaseThread::run(RegistryStore store, RegistryHandler handler, Startup startup) {
  try {
    if (startup) startup(store);
    for (;;) {
      DatabaseJob job = channel_.take();
      if (job.empty()) break;
      RegistryReply reply = [&]() -> RegistryReply {
        try {
          return handler(store, job.request());
        } catch (...) {
          return ApiError::internal(exception_text(std::current_exception()));
        }
      }();
      // A job that threw may have left its transaction open; the next job must start clean.
      if (store.db.get() && store.db.in_transaction()) (void)execute(store.db, "ROLLBACK");
      job.reply(std::move(reply));
    }
  } catch (...) {
    abnormal_ = true;
    failure_ = exception_text(std::current_exception());
  }
  channel_.close();
}

}  // namespace vantor::store
