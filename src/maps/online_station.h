// Shared by the online tests: a station with only the map routes, its online base a local TLS tile server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "http/testing.h"
#include "maps/maps.h"
#include "maps/routes.h"
#include "state.h"
#include "test_support.h"
#include "tls_tile_server.h"

namespace vantor::maps::test::online {

namespace asio = boost::asio;
using http::testing::ClientResponse;
using maps::testing::ServerReply;
using maps::testing::TlsTileServer;
using test::png;

inline const std::string kKey = "k ey/&=";

inline std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline ServerReply answer(unsigned status, std::string body, bool chunked = false) {
  ServerReply r;
  r.status = status;
  r.body = std::move(body);
  r.chunked = chunked;
  return r;
}

struct StationOptions {
  std::optional<std::string> key = kKey;
  std::optional<std::string> base;
  bool trust_server = true;
  std::optional<std::filesystem::path> maps_dir;  // another station's folder, for a restart
  bool station_limits = false;  // false: limits wide enough that a loaded test machine never trips them
  unsigned pool_threads = 1;     // the blocking pool's threads
};

inline StationOptions with_key(std::optional<std::string> key) {
  StationOptions o;
  o.key = std::move(key);
  return o;
}

// A station with only the map routes, its online base pointed at a local TLS server (or at `base` when given).
struct OnlineStation {
  using Options = StationOptions;

  explicit OnlineStation(Options o = {})
      : pool(o.pool_threads), maps(config(o), pool), service(http::ServiceParts{nullptr, {}, map_routes(maps), &pool}) {
    service_io = &service.io();
  }
  // A background cache write posts its end back to the service's threads: it must be over before they go.
  ~OnlineStation() {
    for (int i = 0; i < 120'000 && maps.state().cache_writes.available() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  MapConfig config(const Options& o) {
    MapConfig c;
    c.maps_dir = o.maps_dir.value_or(root.maps());
    c.base_address = o.base.value_or(server.origin());
    c.key = o.key;
    if (o.trust_server) c.extra_ca_pem = server.certificate_pem();
    if (!o.station_limits) c.fetch_limits = {60'000, 1, 60, 120'000};
    c.clock_ms = [this] { return clock.load(); };
    c.on_blocking = [this] {
      ++blocking_calls;
      auto* io = service_io.load();
      if (io && io->get_executor().running_in_this_thread()) ++on_network_thread;
    };
    return c;
  }

  void set_reply(std::function<ServerReply(const std::string&)> f) {
    std::lock_guard lock(mu);
    reply = std::move(f);
  }
  ClientResponse get(const std::string& target) { return http::testing::request(service.port(), "GET", target); }
  nlohmann::json status() { return nlohmann::json::parse(get("/api/maps/status").body); }
  // Waits until the blocking pool (of one thread) has finished what was posted to it, including cache writes.
  void drain() {
    std::promise<void> done;
    asio::post(pool, [&] { done.set_value(); });
    done.get_future().wait();
  }

  std::mutex mu;
  std::function<ServerReply(const std::string&)> reply = [](const std::string&) { return answer(200, png(256)); };
  TlsTileServer server{[this](const std::string& target) {
    std::lock_guard lock(mu);
    return reply(target);
  }};
  std::atomic<std::uint64_t> clock{wall_ms()};
  std::atomic<int> on_network_thread{0};
  std::atomic<int> blocking_calls{0};
  std::atomic<boost::asio::io_context*> service_io{nullptr};
  test::TempRoot root;
  BlockingPool pool;
  MapService maps;
  http::testing::TestService service;
};

}  // namespace vantor::maps::test::online
