// The database job channel and the database thread that owns the registry connection.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/log.h"
#include "store/api_error.h"
#include "store/registry_store.h"

namespace vantor::store {

inline constexpr std::size_t kDatabaseQueueSlots = 64;

// The answer of a call that never ran: the channel was closed or the thread had ended.
inline constexpr const char* kDatabaseStopped = "数据库线程已停止";

// What a call on the database thread may return: a result type that can carry an ApiError (Result<T>).
template <class R>
concept DatabaseResult = std::constructible_from<R, ApiError> && std::move_constructible<R>;

namespace detail {

// One queued call. Destroying it answers the caller: with the result when it ran, else with kDatabaseStopped.
class DatabaseJob {
 public:
  virtual ~DatabaseJob() = default;
  // Database thread only. Runs the call once; an exception it throws becomes an Internal result.
  virtual void run(RegistryStore& store) = 0;
};

template <class R, class F>
class CallJob final : public DatabaseJob {
 public:
  using Handler = boost::asio::any_completion_handler<void(std::optional<R>)>;

  CallJob(F work, boost::asio::any_io_executor executor, Handler handler)
      : work_(std::move(work)), executor_(std::move(executor)), handler_(std::move(handler)) {}
  CallJob(const CallJob&) = delete;
  CallJob& operator=(const CallJob&) = delete;

  ~CallJob() override {
    std::optional<R> result = result_ ? std::move(result_) : std::optional<R>(R(ApiError::internal(kDatabaseStopped)));
    boost::asio::post(executor_, [h = std::move(handler_), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }

  void run(RegistryStore& store) override {
    try {
      result_.emplace(work_(store));
    } catch (...) {
      result_.emplace(R(ApiError::internal(exception_text(std::current_exception()))));
    }
  }

 private:
  F work_;
  boost::asio::any_io_executor executor_;  // the caller's executor, tracking outstanding work
  Handler handler_;
  std::optional<R> result_;
};

template <class Handler>
boost::asio::any_io_executor tracked_executor(const Handler& handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  return boost::asio::prefer(boost::asio::any_io_executor(ex), boost::asio::execution::outstanding_work.tracked);
}

}  // namespace detail

// Bounded multi-producer queue feeding the database thread. Senders are coroutines and never block their thread;
// the database thread blocks in take().
class DatabaseChannel {
 public:
  explicit DatabaseChannel(std::size_t slots = kDatabaseQueueSlots) : slots_(slots) {}

  // Queues `work` (waiting for a free slot) and awaits work(store) run on the database thread; the caller resumes
  // on its own executor. A closed channel or a dropped call answers Internal "数据库线程已停止"; a call that throws
  // answers Internal with the exception's text, and a transaction it left open is rolled back.
  template <class F>
    requires DatabaseResult<std::invoke_result_t<F&, RegistryStore&>>
  boost::asio::awaitable<std::invoke_result_t<F&, RegistryStore&>> call(F work);

  // Queues the empty job, waiting for a free slot. Jobs queued before it still run.
  boost::asio::awaitable<void> send_stop();

  // Database thread only: blocks until a job is available. Returns nullptr for the empty job, and once the
  // channel is closed and drained.
  std::unique_ptr<detail::DatabaseJob> take();

  // Refuses further jobs, drops queued ones (they answer "数据库线程已停止") and wakes waiting senders.
  void close();

  std::size_t queued() const;

 private:
  enum class Enqueued { Yes, Full, Closed };

  // Completes once the queue has a free slot or is closed; returns false when closed.
  boost::asio::awaitable<bool> wait_for_slot();
  // Queues make() when there is room and the channel is open; make is not called otherwise.
  Enqueued try_enqueue(const std::function<std::unique_ptr<detail::DatabaseJob>()>& make);
  void wake_one_waiter();  // REQUIRES: mu_ held

  const std::size_t slots_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;                                   // guarded by mu_
  std::deque<std::unique_ptr<detail::DatabaseJob>> queue_;              // guarded by mu_; nullptr is the empty job
  struct Waiter {
    boost::asio::any_io_executor executor;  // tracks outstanding work while waiting
    boost::asio::any_completion_handler<void(bool)> handler;
  };
  std::deque<Waiter> waiters_;                                          // guarded by mu_
  bool closed_ = false;                                                 // guarded by mu_
};

template <class F>
  requires DatabaseResult<std::invoke_result_t<F&, RegistryStore&>>
boost::asio::awaitable<std::invoke_result_t<F&, RegistryStore&>> DatabaseChannel::call(F work) {
  using R = std::invoke_result_t<F&, RegistryStore&>;
  for (;;) {
    if (!co_await wait_for_slot()) co_return R(ApiError::internal(kDatabaseStopped));
    std::optional<R> result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                                   void(std::optional<R>)>(
        [this, &work](auto handler) {
          auto ex = detail::tracked_executor(handler);
          const Enqueued e = try_enqueue([&]() -> std::unique_ptr<detail::DatabaseJob> {
            return std::make_unique<detail::CallJob<R, F>>(std::move(work), ex, std::move(handler));
          });
          if (e == Enqueued::Yes) return;
          // Full: completes with nullopt and the caller waits for a slot again; closed: answers stopped.
          std::optional<R> r;
          if (e == Enqueued::Closed) r.emplace(ApiError::internal(kDatabaseStopped));
          boost::asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        },
        boost::asio::use_awaitable);
    if (result) co_return std::move(*result);
  }
}

// Runs on its own std::thread: first `startup` (the initial archive synchronisation), then one call at a time until
// the empty job or a closed channel. A call that throws is answered Internal and its transaction rolled back; the
// thread keeps serving.
class DatabaseThread {
 public:
  using Startup = std::function<void(RegistryStore&)>;

  DatabaseThread(RegistryStore store, DatabaseChannel& channel, Startup startup = {});
  ~DatabaseThread();

  // Waits for the thread to end. Returns false when it ended abnormally.
  bool join();
  // Why the thread ended abnormally (the escaped exception's text); empty otherwise. Read after join().
  const std::string& failure() const { return failure_; }

 private:
  void run(RegistryStore store, Startup startup);

  DatabaseChannel& channel_;
  bool abnormal_ = false;  // written by the thread, read after join
  std::string failure_;    // written by the thread, read after join
  std::thread thread_;
};

}  // namespace vantor::store
