// Test support: a receiver on its own runtime (two threads), a temporary data root, and the receiver routes served
// by the real HTTP service on 127.0.0.1:0.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "http/testing.h"
#include "receiver/receiver.h"
#include "receiver/routes.h"

namespace vantor::receiver::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The process id and test names keep parallel runs and tests apart. Call it only while a test
// runs, since current_test_info() is null otherwise. A second call with the same tag in one test
// empties the same directory.
inline fs::path fresh_dir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::temp_directory_path() /
                 ("vantor-" + tag + "-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A missing file reads as an empty string. Binary mode keeps the bytes exact for comparison.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `done` every 10 ms for up to `limit`; true as soon as it holds.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is checked only after a failed attempt, so done runs at least once even with a
    // zero limit.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Harness {
 public:
  // `adjust` may replace parts of the environment before the receiver is built.
  explicit Harness(const std::function<void(ReceiverEnv&)>& adjust = {}) : root(fresh_dir("receiver")) {
    ReceiverEnv env = default_env(root);
    if (adjust) adjust(env);
    receiver = std::make_unique<Receiver>(ioc.get_executor(), table, pool, std::move(env));
    // The threads start once the receiver exists; guard_ keeps run() from returning while no work
    // is queued.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Harness() {
    // Stopping comes first because it waits for a coroutine that needs the threads alive. Dropping
    // the guard then lets them leave ioc.run(), the receiver is destroyed after they have joined,
    // and the directory goes last, once the pool's jobs are done.
    run(receiver->stop());
    guard_.reset();
    for (auto& t : threads_) t.join();
    receiver.reset();
    pool.join();
    fs::remove_all(root);
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    // Blocks the caller until the coroutine ends and rethrows its exception, so it should not be
    // called from an ioc thread.
    return asio::co_spawn(ioc, std::move(work), asio::use_future).get();
  }
  void run(asio::awaitable<void> work) { asio::co_spawn(ioc, std::move(work), asio::use_future).get(); }

  void apply(ReceiverConfig c) { run(receiver->apply(std::move(c))); }
  ReceiverStatus status() { return receiver->status(); }
  // Polling can miss a state that lasts less than 10 ms.
  bool wait_state(std::string_view state, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return status().state == state; }, limit);
  }
  std::uint64_t table_accepted() { return table.lock()->metrics().accepted; }

  fs::path root;
  realtime::TargetTable table{3};
  BlockingPool pool{2};
  asio::io_context ioc;
  std::unique_ptr<Receiver> receiver;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc.get_executor()};
  std::vector<std::thread> threads_;
};

// The receiver routes in front of a harness.
class Served {
 public:
  // The routes refer to the harness's receiver, so declare this after the harness: it is then
  // destroyed first.
  explicit Served(Harness& h) : service_(http::ServiceParts{nullptr, {}, receiver_routes(*h.receiver)}) {}
  unsigned short port() { return service_.port(); }
  http::testing::ClientResponse get(const std::string& path, const http::testing::Headers& headers = {}) {
    return http::testing::request(port(), "GET", path, headers);
  }
  // Headers passed in replace the default, so the caller must then supply the content type.
  http::testing::ClientResponse post_config(const std::string& body,
                                            http::testing::Headers headers = {{"content-type", "application/json"}}) {
    return http::testing::request(port(), "POST", "/api/receiver/config", headers, body);
  }
  nlohmann::json status() { return nlohmann::json::parse(get("/api/receiver/status").body); }

 private:
  http::testing::TestService service_;
};

}  // namespace vantor::receiver::testing
