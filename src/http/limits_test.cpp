// The service's limits against a hostile or stuck peer: the connection cap, the body memory budget, and the exports'
// turns, download idle limit and free-space check. Each runs the real service with its limits lowered.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <latch>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/export.h"
#include "common/base64.h"
#include "http/service.h"
#include "http/testing.h"
#include "registry/registry_api.h"
#include "registry_stub.h"
#include "store/database_thread.h"

namespace vantor::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::request;
using tcp = asio::ip::tcp;
using records::json_response;
using registry::ExportGate;
using registry::ExportLimits;
using registry::testing::RegistryStub;

// Polls `done` until it holds or a generous deadline passes.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A registry that answers every request with 200 and the size of the body it was handed.
ServiceParts echo_parts() {
  ServiceParts parts;
  parts.registry = std::make_shared<RegistryStub>([](RegistryRequest r) -> asio::awaitable<RegistryReply> {
    co_return json_response(nlohmann::json{{"path", r.path}, {"hasBody", r.body.has_value()}});
  });
  return parts;
}

// A connection with a request head sent and `sent` bytes of its body.
struct PartialRequest {
  asio::io_context io;
  tcp::socket socket{io};
  PartialRequest(unsigned short port, const std::string& target, std::size_t length, std::size_t sent) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string head = "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1:8787\r\ncontent-length: " +
                             std::to_string(length) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head + std::string(sent, ' ')));
  }
  std::string rest_and_reply(std::size_t rest) {
    asio::write(socket, asio::buffer(std::string(rest, ' ')));
    std::string reply;
    boost::system::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", ec);
    return reply;
  }
};

std::string spaces_body(std::size_t n) { return "\"" + std::string(n - 2, ' ') + "\""; }

// The connection cap keeps 256 descriptors below the process's limit, and only where that leaves a sound cap.
TEST(ConnectionCap, LeavesRoomBelowTheDescriptorLimit) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {1'048'576, 1024}, {1280, 1024}, {1279, 1023}, {1024, 768}, {273, 17}, {272, 1024}, {0, 1024}};
  for (const auto& [descriptors, cap] : cases) EXPECT_EQ(max_connections_for(descriptors), cap) << descriptors;
}

TEST(BodyBudget, ARequestThatWouldExceedItWaitsThenGets503) {
  ServiceParts parts = echo_parts();
  parts.options.body_budget = 1024 * 1024;
  parts.options.body_wait = 300ms;
  parts.routes.push_back({{bhttp::verb::post}, "/api/receiver/config", 4 * kMiB,
                          [](RouteContext& ctx) -> asio::awaitable<std::optional<Response>> {
                            co_return Response{bhttp::status::ok, ctx.request.version()};
                          }});
  testing::TestService service(std::move(parts));
  // A stalled upload holds 800 KiB of the 1 MiB while its body trickles in.
  PartialRequest stalled(service.port(), "/api/records", 800 * 1024, 10);
  ASSERT_TRUE(eventually([&] { return service.service().body_budget_available() == 224 * 1024; }));

  // What is left is served; one byte more waits, and past its wait is refused with 503 and the close.
  EXPECT_EQ(request(service.port(), "POST", "/api/records", {}, spaces_body(224 * 1024)).status, 200u);
  const std::string over = "POST /api/records HTTP/1.1\r\nhost: 127.0.0.1:8787\r\ncontent-length: " +
                           std::to_string(224 * 1024 + 1) + "\r\n\r\n" + spaces_body(224 * 1024 + 1);
  const std::string refused = testing::raw_exchange(service.port(), over, 20000);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused.substr(0, 300);
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(refused.ends_with(R"({"error":"服务器繁忙，请稍后重试"})")) << refused;
  // A route of the table answers the same refusal with a bare 503.
  const auto route = request(service.port(), "POST", "/api/receiver/config", {}, std::string(300 * 1024, 'x'));
  EXPECT_EQ(route.status, 503u);
  EXPECT_EQ(route.body, "");

  // Once the stalled upload is answered its room comes back.
  EXPECT_TRUE(stalled.rest_and_reply(800 * 1024 - 10).starts_with("HTTP/1.1 400 "));  // spaces are not JSON
  ASSERT_TRUE(eventually([&] { return service.service().body_budget_available() == 1024 * 1024; }));
  EXPECT_EQ(request(service.port(), "POST", "/api/records", {}, spaces_body(900 * 1024)).status, 200u);
}

TEST(BodyBudget, AWaitingRequestIsServedWhenRoomComesFree) {
  ServiceParts parts = echo_parts();
  parts.options.body_budget = 1024 * 1024;
  parts.options.body_wait = 60s;
  testing::TestService service(std::move(parts));
  PartialRequest stalled(service.port(), "/api/records", 800 * 1024, 10);
  ASSERT_TRUE(eventually([&] { return service.service().body_budget_available() == 224 * 1024; }));
  auto waiting = std::async(std::launch::async, [&] {
    return request(service.port(), "POST", "/api/records", {}, spaces_body(400 * 1024));
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  stalled.rest_and_reply(800 * 1024 - 10);
  EXPECT_EQ(waiting.get().status, 200u);
}

// Waiters are served in arrival order: a small body that would fit waits behind a large one that came first, so
// a stream of small uploads cannot pass over a large one for ever.
TEST(BodyBudget, ALargeWaiterIsServedBeforeLaterSmallRequests) {
  ServiceParts parts = echo_parts();
  parts.options.body_budget = 1024 * 1024;
  parts.options.body_wait = 60s;
  testing::TestService service(std::move(parts));
  PartialRequest stalled(service.port(), "/api/records", 800 * 1024, 10);
  ASSERT_TRUE(eventually([&] { return service.service().body_budget_available() == 224 * 1024; }));
  auto large = std::async(std::launch::async, [&] {
    return request(service.port(), "POST", "/api/records", {}, spaces_body(900 * 1024));
  });
  EXPECT_EQ(large.wait_for(1s), std::future_status::timeout);  // its head has been read: it waits for room
  // 100 KiB fits in the 224 KiB left, but the large body is waiting first.
  auto small = std::async(std::launch::async, [&] {
    return request(service.port(), "POST", "/api/records", {}, spaces_body(100 * 1024));
  });
  EXPECT_EQ(small.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(service.service().body_budget_available(), 224u * 1024);
  stalled.rest_and_reply(800 * 1024 - 10);
  EXPECT_EQ(large.get().status, 200u);
  EXPECT_EQ(small.get().status, 200u);
}

// Raises this process's descriptor limit for the flood: client and station share it here.
void raise_descriptor_limit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 5000u) << "the flood needs about 4,200 descriptors";
}

TEST(ConnectionCap, AFloodNeverPassesTheCapAndARequestIsAnswered) {
  raise_descriptor_limit();
  std::latch entered(1), release(1);
  BlockingPool waiter(1);
  ServiceParts parts = echo_parts();
  parts.options.max_connections = 64;
  parts.routes.push_back({{bhttp::verb::get}, "/api/realtime/status", 0,
                          [&](RouteContext& ctx) -> asio::awaitable<std::optional<Response>> {
                            entered.count_down();
                            co_await run_blocking(waiter, [&release] { release.wait(); });
                            co_return Response{bhttp::status::ok, ctx.request.version()};
                          }});
  testing::TestService service(std::move(parts));

  // A request in the middle of being handled, and a keep-alive connection left idle after its request.
  auto busy = std::async(std::launch::async, [&] { return request(service.port(), "GET", "/api/realtime/status"); });
  entered.wait();
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::make_address("127.0.0.1"), service.port()});
  asio::write(idle, asio::buffer(std::string("GET /api/records HTTP/1.1\r\nhost: 127.0.0.1:8787\r\n\r\n")));
  std::string first;
  asio::read_until(idle, asio::dynamic_buffer(first), "}");

  // 2,000 connections that send nothing or half a head, and never more.
  std::atomic<std::size_t> most{0};
  std::atomic<bool> flooding{true};
  std::thread watcher([&] {
    while (flooding) {
      most = std::max(most.load(), service.service().open_connections());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 2000; ++i) {
    flood.emplace_back(io);
    flood.back().connect({asio::ip::make_address("127.0.0.1"), service.port()});
    if (i % 2) asio::write(flood.back(), asio::buffer(std::string("GET /api/records HTTP/1.1\r\nhost: 12")));
  }
  auto normal = std::async(std::launch::async, [&] { return request(service.port(), "GET", "/api/records"); });
  ASSERT_EQ(normal.wait_for(25s), std::future_status::ready) << "the request was not answered during the flood";
  EXPECT_EQ(normal.get().status, 200u);
  flooding = false;
  watcher.join();
  EXPECT_LE(most.load(), 64u);
  EXPECT_GE(most.load(), 60u);

  // The idle keep-alive connection made room; the busy request was left to finish.
  std::string rest;
  boost::system::error_code ec;
  asio::read(idle, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(rest, "");
  release.count_down();
  EXPECT_EQ(busy.get().status, 200u);
}

// Once three quarters of the cap are open, a connection has 5 s instead of 30 s to send its request head.
TEST(ConnectionCap, NearTheCapTheHeaderWaitShortens) {
  ServiceParts parts = echo_parts();
  parts.options.max_connections = 8;
  testing::TestService service(std::move(parts));
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 6; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), service.port()});
    // Each is being served before the next connects, so only the sixth starts its wait at 6 of 8.
    ASSERT_TRUE(eventually([&] { return service.service().open_connections() == idle.size(); }));
  }
  const auto start = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  idle.back().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);  // well before the usual 30 s
  EXPECT_TRUE(eventually([&] { return service.service().open_connections() == 5; }));  // the five before it wait on
}

// Each record has two photos of random bytes (they do not compress): a package of one is about 16 MB, far more than
// the sockets between station and client hold.
std::vector<std::string> register_large_records(unsigned short port, int count) {
  std::mt19937 random(11);
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    auto photo = [&] {
      std::string bytes("\xFF\xD8\xFF", 3);
      while (bytes.size() < 4'000'000) bytes += static_cast<char>(random());
      return "data:image/jpeg;base64," + base64_encode(bytes);
    };
    const nlohmann::json body{{"serialNo", "SN-EXPORT-" + std::to_string(i)}, {"photo1", photo()}, {"photo2", photo()}};
    const auto res = request(port, "POST", "/api/records", {{"content-type", "application/json"}}, body.dump());
    EXPECT_EQ(res.status, 200u) << res.body.substr(0, 300);
    if (res.status == 200u) ids.push_back(nlohmann::json::parse(res.body)["record"]["id"].get<std::string>());
  }
  return ids;
}

// Asks for an export and reads only the reply's head, with a tiny receive window.
struct UnreadDownload {
  asio::io_context io;
  tcp::socket socket{io};
  std::string head;
  UnreadDownload(unsigned short port, const std::string& body) {
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer("POST /api/export/archive HTTP/1.1\r\nhost: 127.0.0.1:8787\r\ncontent-length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body));
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
  }
};

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("http-exports-" + std::to_string(::getpid()));
    auto opened = store::open_registry_store(root_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_.emplace(std::move(opened).value(), channel_);
    ExportLimits limits;
    limits.wait = 500ms;
    limits.free_space = [this](const fs::path& folder) -> std::optional<std::uint64_t> {
      on_pool_ = blocking_.get_executor().running_in_this_thread();
      folder_ = folder;
      return free_.load();
    };
    gate_.emplace(blocking_, std::move(limits));
    ServiceParts parts;
    parts.registry = std::make_shared<registry::RegistryService>(channel_, keeper_, &*gate_);
    parts.blocking = &blocking_;
    // Longer than building one export, so the first download is still held while the second is built.
    parts.options.download_idle = 10s;
    service_.emplace(std::move(parts));
  }
  void TearDown() override {
    service_.reset();
    asio::io_context io;
    asio::co_spawn(io, channel_.send_stop(), asio::detached);
    io.run();
    if (db_) {
      EXPECT_TRUE(db_->join());
    }
    fs::remove_all(root_);
  }
  std::uint64_t estimate(const std::vector<std::string>& ids, archive::ExportKind kind) {
    asio::io_context io;
    std::uint64_t out = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await channel_.call(
              [&](store::RegistryStore& s) { return archive::estimate_export_size(s, ids, kind); });
          out = r.ok() ? *r : 0;
        },
        asio::detached);
    io.run();
    return out;
  }
  unsigned short port() { return service_->port(); }

  fs::path root_;
  BlockingPool blocking_{2};
  store::DatabaseChannel channel_;
  archive::ArchiveKeeper keeper_{blocking_};  // used on the database thread, so declared before it
  std::optional<store::DatabaseThread> db_;
  std::atomic<std::uint64_t> free_{UINT64_MAX};
  std::atomic<bool> on_pool_{false};
  fs::path folder_;
  std::optional<ExportGate> gate_;
  std::optional<testing::TestService> service_;
};

TEST_F(Exports, TwoAtOnceAndAnUnreadDownloadLetsGoOfItsTurn) {
  const auto ids = register_large_records(port(), 1);
  ASSERT_EQ(ids.size(), 1u);
  const std::string body = nlohmann::json{{"ids", ids}}.dump();
  UnreadDownload first(port(), body), second(port(), body);
  EXPECT_TRUE(first.head.starts_with("HTTP/1.1 200 ")) << first.head;
  EXPECT_TRUE(second.head.starts_with("HTTP/1.1 200 ")) << second.head;

  // A third waits its turn, and past its wait is refused.
  const auto third = request(port(), "POST", "/api/export/excel", {}, body);
  EXPECT_EQ(third.status, 503u);
  EXPECT_EQ(third.body, R"({"error":"正在生成其他导出文件，请稍后重试"})");

  // The two readers that read nothing are closed after the idle limit, which gives their turns back.
  ASSERT_TRUE(eventually([&] { return gate_->turns().available() == 2; }));
  for (auto* d : {&first, &second}) {
    std::string rest;
    boost::system::error_code ec;
    asio::read(d->socket, asio::dynamic_buffer(rest), ec);
    EXPECT_LT(rest.size(), 12'000'000u);  // cut off long before the end of the package (about 16 MB)
  }
  const auto fourth = request(port(), "POST", "/api/export/archive", {}, body);
  EXPECT_EQ(fourth.status, 200u);
  EXPECT_GT(fourth.body.size(), 15'000'000u);
}

// An export is refused before it is built when the data folder's free space is below its estimated size plus
// 256 MiB; the reading is taken on the blocking pool.
TEST_F(Exports, RefusedBeforeBuildingWithoutRoomForIt) {
  const auto ids = register_large_records(port(), 1);
  ASSERT_EQ(ids.size(), 1u);
  const std::string body = nlohmann::json{{"ids", ids}}.dump();
  constexpr std::uint64_t kReserve = 256ull * 1024 * 1024;
  const std::uint64_t package = estimate(ids, archive::ExportKind::Package);
  const std::uint64_t sheet = estimate(ids, archive::ExportKind::Spreadsheet);
  EXPECT_GT(package, 2 * 4'000'000u);

  free_ = package + kReserve - 1;
  const auto refused = request(port(), "POST", "/api/export/archive", {}, body);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"磁盘空间不足，无法生成导出文件"})");
  EXPECT_TRUE(on_pool_);
  EXPECT_EQ(folder_, root_ / "registry" / "data");

  free_ = sheet + kReserve - 1;
  EXPECT_EQ(request(port(), "POST", "/api/export/excel", {}, body).status, 400u);
  free_ = sheet + kReserve;
  EXPECT_EQ(request(port(), "POST", "/api/export/excel", {}, body).status, 200u);
  free_ = package + kReserve;
  EXPECT_EQ(request(port(), "POST", "/api/export/archive", {}, body).status, 200u);

  // A refused selection is still refused for what it is, before any space is counted.
  EXPECT_EQ(request(port(), "POST", "/api/export/archive", {}, R"({"ids":[]})").body,
            R"({"error":"请先勾选要导出的档案"})");
  EXPECT_EQ(gate_->turns().available(), 2u);
}

}  // namespace
}  // namespace vantor::http
