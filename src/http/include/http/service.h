// The station's one HTTP service: the route table, the registry handler that catches everything else, origin
// checks, security headers, body limits and graceful shutdown. Runs on the network threads (the io_context); file
// reads of downloads go to the blocking pool. Holds no domain logic: the modules hand it routes and the registry
// handler at start-up, and it never links them. Beast stays inside this library and the route modules.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/blocking.h"
#include "http/request.h"
#include "http/route.h"
#include "records/reply.h"
#include "records/station.h"

namespace vantor::http {

class HttpService;
class BodyBudget;
namespace testing {
void inject_accept_fault(HttpService& service, std::function<void()> fault);
}

inline constexpr std::size_t kRegistryBodyLimit = 16 * kMiB;
// Bounds the wait for a request header, including an idle keep-alive connection's wait for the next request.
inline constexpr std::chrono::seconds kHeaderTimeout{30};
// Bounds reading a request body and writing a response.
inline constexpr std::chrono::seconds kTransferTimeout{120};
// The header time-out once three quarters of the connection cap are in use.
inline constexpr std::chrono::seconds kBusyHeaderTimeout{5};
// Open HTTP connections at most; WebSocket sessions, once taken over, no longer count.
inline constexpr std::size_t kMaxConnections = 1024;
// Request bodies being read or handled, in all.
inline constexpr std::size_t kBodyBudget = 256 * kMiB;
// A download (a file streamed to the client) whose client takes nothing for this long is closed.
inline constexpr std::chrono::seconds kDownloadIdleTimeout{30};
// After Ctrl+C, requests being handled have this long to finish before their connections are closed.
inline constexpr std::chrono::seconds kShutdownGrace{10};

// The connection cap under a descriptor limit of `descriptors`: kMaxConnections, or less so as to leave 256
// descriptors for the database, the archive, exports, tiles and the receiver (a limit of 272 or below keeps
// kMaxConnections: such a limit leaves no sound cap).
std::size_t max_connections_for(std::uint64_t descriptors);

// The service's limits; tests lower them.
struct ServiceOptions {
  std::size_t max_connections = kMaxConnections;
  std::size_t body_budget = kBodyBudget;
  // How long a request waits for room in the body budget before it is answered 503.
  std::chrono::milliseconds body_wait = kTransferTimeout;
  std::chrono::milliseconds download_idle = kDownloadIdleTimeout;
  // Blocking pool threads the downloads' file reads may hold at once; below the pool's size, so that downloads never
  // take every thread. A read that finds no slot within download_idle ends its download.
  unsigned file_read_slots = 1;
  std::chrono::milliseconds shutdown_grace = kShutdownGrace;
};

struct StaticAsset {
  std::string_view content_type;
  std::string_view bytes;
};
using AssetLookup = std::function<std::optional<StaticAsset>(std::string_view raw_path)>;

using records::kStationHost;
using records::kStationHostAlias;
using records::kStationOrigin;
using records::kStationOriginAlias;
using records::RegistryHandler;
using records::RegistryReply;
using records::RegistryRequest;

struct ServiceParts {
  // Answers every request no route took; without one such requests answer 500 "数据库线程已停止".
  std::shared_ptr<RegistryHandler> registry;
  AssetLookup find_asset;                      // GET requests that passed the guard; may be empty
  std::vector<Route> routes;                   // the route table, matched in order before the registry
  BlockingPool* blocking = nullptr;            // disk reads of streamed downloads; must outlive the service
  std::function<void()> on_file_read = {};     // called on the pool before each read of a download (tests)
  ServiceOptions options = {};
};

class HttpService {
 public:
  HttpService(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor, ServiceParts parts);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Starts accepting on the io_context.
  void start();

  // Stops accepting, ends connections that wait for a request, and completes once every other connection has
  // finished its current exchange. When the grace period (options.shutdown_grace) or end_grace() ends first, the
  // registry refuses its queued work (it never runs and answers "数据库线程已停止"), connections whose request has
  // not reached the database are closed, and those whose request has are given another grace period to receive
  // their reply before they are closed too. Connections taken over by a WebSocket handler are not waited for.
  boost::asio::awaitable<void> shutdown();

  // Ends a running or future shutdown's grace period at once (the second Ctrl+C). Any thread.
  void end_grace();

  // Open HTTP connections (accepted and not yet ended or taken over). Any thread.
  std::size_t open_connections() const;
  // Bytes of the body budget not taken by requests. Any thread.
  std::size_t body_budget_available() const;

  // An accept error that ended the service, if any.
  std::optional<boost::system::error_code> io_error() const;

  unsigned short port() const { return port_; }

  struct Connection;

 private:
  struct Hooks;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<Connection> conn);
  void forget(Connection* conn);
  // At the cap: asks the connection that has waited longest for a request head to close. REQUIRES: mu_ held.
  void evict_idle_connection();
  std::chrono::steady_clock::duration header_timeout() const;

  boost::asio::io_context& ioc_;
  // Every use of acceptor_ after start() runs on this strand: the accept loop and the close at shutdown.
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const ServiceParts parts_;  // constant after construction
  unsigned short port_ = 0;

  std::shared_ptr<BodyBudget> bodies_;  // constant after construction
  Permits file_reads_;                   // downloads' reads on the blocking pool
  // Wakes the accept loop when a connection ends while it waits below the cap; touched only on accept_strand_.
  boost::asio::steady_timer slot_freed_;

  mutable std::mutex mu_;
  std::list<std::weak_ptr<Connection>> connections_;       // guarded by mu_
  std::size_t open_ = 0;                                   // guarded by mu_: connections_ without the ended ones
  std::size_t evicting_ = 0;                               // guarded by mu_: asked to close, not yet ended
  bool stopping_ = false;                                  // guarded by mu_
  std::atomic<bool> end_grace_{false};
  std::optional<boost::system::error_code> io_error_;      // guarded by mu_
  std::atomic<bool> accept_done_{true};  // false while the accept loop runs

  // Test seam: called on the accept strand for every accepted connection; a throw ends the accept loop.
  friend void testing::inject_accept_fault(HttpService&, std::function<void()>);
  std::function<void()> accept_fault_;  // touched only on accept_strand_
};

}  // namespace vantor::http
