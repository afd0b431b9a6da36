// The database job channel and the database thread that owns the registry connection.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "store/registry_request.h"

namespace vantor::store {

inline constexpr std::size_t kDatabaseQueueSlots = 64;

// One queued job: a registry request and its one-shot reply slot. A job without a request is the empty job that
// ends the database thread's loop. A job destroyed without a reply answers Internal "数据库线程已停止".
class DatabaseJob {
 public:
  // nullopt means "not queued, try again" and is used only inside the channel.
  using ReplyHandler = boost::asio::any_completion_handler<void(std::optional<RegistryReply>)>;

  DatabaseJob() = default;  // the empty job
  DatabaseJob(RegistryRequest request, boost::asio::any_io_executor executor, ReplyHandler reply);
  DatabaseJob(DatabaseJob&&) noexcept = default;
  DatabaseJob& operator=(DatabaseJob&&) noexcept = default;
  ~DatabaseJob();

  bool empty() const { return !request_; }
  const RegistryRequest& request() const { return *request_; }
  // Posts the reply to the waiting handler's executor. Callable once.
  void reply(RegistryReply r);

 private:
  std::unique_ptr<RegistryRequest> request_;
  boost::asio::any_io_executor executor_;  // the waiting handler's executor, tracking outstanding work
  ReplyHandler handler_;
};

// Bounded multi-producer queue feeding the database thread. Senders are coroutines and never block their thread;
// the database thread blocks in take().
class DatabaseChannel {
 public:
  explicit DatabaseChannel(std::size_t slots = kDatabaseQueueSlots) : slots_(slots) {}

  // Queues the request (waiting for a free slot) and awaits its reply. A closed channel, or a job dropped
  // without a reply, answers Internal "数据库线程已停止".
  boost::asio::awaitable<RegistryReply> submit(RegistryRequest request);

  // Queues the empty job, waiting for a free slot. Jobs queued before it still run.
  boost::asio::awaitable<void> send_stop();

  // Database thread only: blocks until a job is available. Returns an empty job once the channel is closed and
  // drained.
  DatabaseJob take();

  // Refuses further jobs, drops queued ones (they answer "数据库线程已停止") and wakes waiting senders.
  void close();

  std::size_t queued() const;

 private:
  // Completes once the queue has a free slot or is closed; returns false when closed.
  boost::asio::awaitable<bool> wait_for_slot();
  // Queues the request if there is room; otherwise completes with nullopt.
  boost::asio::awaitable<std::optional<RegistryReply>> try_submit(RegistryRequest& request);
  void wake_one_waiter();  // REQUIRES: mu_ held

  const std::size_t slots_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;                                   // guarded by mu_
  std::deque<DatabaseJob> queue_;                                       // guarded by mu_
  struct Waiter {
    boost::asio::any_io_executor executor;  // tracks outstanding work while waiting
    boost::asio::any_completion_handler<void(bool)> handler;
  };
  std::deque<Waiter> waiters_;                                          // guarded by mu_
  bool closed_ = false;                                                 // guarded by mu_
};

// Runs on its own std::thread: first `startup` (the initial archive synchronisation), then one job at a time until
// the empty job or a closed channel. A job that throws is answered Internal and its transaction rolled back; the
// thread keeps serving.
class DatabaseThread {
 public:
  using Startup = std::function<void(RegistryStore&)>;

  DatabaseThread(RegistryStore store, DatabaseChannel& channel, RegistryHandler handler, Startup startup = {});
  ~DatabaseThread();

  // Waits for the thread to end. Returns false when it ended abnormally.
  bool join();
  // Why the thread ended abnormally (the escaped exception's text); empty otherwise. Read after join().
  const std::string& failure() const { return failure_; }

 private:
  void run(RegistryStore store, RegistryHandler handler, Startup startup);

  DatabaseChannel& channel_;
  bool abnormal_ = false;  // written by the thread, read after join
  std::string failure_;    // written by the thread, read after join
  std::thread thread_;
};

}  // namespace vantor::store
