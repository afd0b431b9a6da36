#include "http/service.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <limits>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "http/request.h"
#include "records/reply.h"
#include "store/database_thread.h"
#include "body_budget.h"
#include "frame.h"

namespace vantor::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::use_awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::string_view kDefaultPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
    "worker-src 'self'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'";

constexpr std::string_view kForbidden = "只允许从本地登记站访问";
constexpr std::string_view kBodyTooLarge = "提交内容过大，单张照片最多 5 MB";
// For the requests that carry no photo (match, exports, retry): the photo rule would mislead there.
constexpr std::string_view kRequestTooLarge = "请求内容过大，最多 16 MB";
constexpr std::string_view kInvalidJson = "提交内容不是有效 JSON";
constexpr std::string_view kInternal = "服务内部错误，请检查日志后重试";
constexpr std::string_view kAcceptEnded = "停止接受连接：";
constexpr std::string_view kBusy = "服务器繁忙，请稍后重试";

std::optional<std::string_view> first_value(const Request& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool is_station_origin(std::string_view v) { return v == kStationOrigin || v == kStationOriginAlias; }

// The registry's guard: foreign origins reach only the paths the registry opens to them.
bool fallback_origin_ok(const Request& req, std::string_view path, const RegistryHandler* registry) {
  auto origin = first_value(req, "origin");
  if (!origin || !is_visible_ascii(*origin) || is_station_origin(*origin)) return true;
  return registry && registry->open_to_other_origins(path);
}

using Target = RequestTarget;

Target split_target(const Request& req) {
  return split_request_target(std::string_view(req.target().data(), req.target().size()));
}

bool host_ok(const Request& req, const Target& target) {
  const auto host = target.authority ? target.authority : first_value(req, "host");
  return !host || *host == kStationHost || *host == kStationHostAlias;
}

void log_internal(std::string_view message) { log_line("内部错误：", message); }

Response make_response(bhttp::status status, unsigned version) {
  Response res{status, version};
  return res;
}

Response json_error(unsigned status, std::string_view message, unsigned version) {
  Response res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = error_json(message);
  return res;
}

void set_security_headers(Response& res) {
  res.set("cache-control", "no-store");
  res.set("x-content-type-options", "nosniff");
  res.set("access-control-allow-origin", "*");
  res.set("access-control-allow-methods", "GET, POST, PATCH, DELETE, OPTIONS");
  res.set("access-control-allow-headers", "content-type");
  res.set("access-control-allow-private-network", "true");
  if (res.find("content-security-policy") == res.end()) res.set("content-security-policy", kDefaultPolicy);
}

Response from_registry(RegistryReply reply, unsigned version, std::shared_ptr<platform::OwnedFile>& file) {
  if (!reply.ok()) {
    const store::ApiError& err = reply.error();
    switch (err.kind) {
      case store::ApiError::Kind::BadRequest:
        return json_error(400, err.message, version);
      case store::ApiError::Kind::NotFound:
        return json_error(404, err.message, version);
      case store::ApiError::Kind::Internal:
        log_internal(err.log_text());
        return json_error(500, kInternal, version);
    }
  }
  records::RegistryResponse& r = reply.value();
  Response res{static_cast<bhttp::status>(r.status), version};
  for (auto& [name, value] : r.headers) res.set(name, value);
  res.body() = std::move(r.body);
  file = std::move(r.file);
  return res;
}

std::string allow_header(const std::vector<bhttp::verb>& methods) {
  std::string out;
  auto add = [&](std::string_view m) {
    if (!out.empty()) out += ',';
    out += m;
  };
  for (auto m : methods) {
    add(bhttp::to_string(m));
    if (m == bhttp::verb::get) add("HEAD");
  }
  return out;
}

bool method_allowed(const Route& route, bhttp::verb method) {
  for (auto m : route.methods)
    if (m == method || (m == bhttp::verb::get && method == bhttp::verb::head)) return true;
  return false;
}

}  // namespace

std::size_t max_connections_for(std::uint64_t descriptors) {
  constexpr std::uint64_t kReservedDescriptors = 256;
  if (descriptors > kReservedDescriptors + 16 && descriptors - kReservedDescriptors < kMaxConnections)
    return static_cast<std::size_t>(descriptors - kReservedDescriptors);
  return kMaxConnections;
}

bool realtime_origin_ok(const Request& req) {
  auto origin = first_value(req, "origin");
  return !origin || is_station_origin(*origin);
}

bool local_origin_ok(const Request& req) {
  if (!realtime_origin_ok(req)) return false;
  auto site = first_value(req, "sec-fetch-site");
  return !site || *site == "same-origin" || *site == "none";
}

bool is_json_content_type(const Request& req) {
  const auto it = req.find(bhttp::field::content_type);
  if (it == req.end()) return false;
  const std::string_view value(it->value().data(), it->value().size());
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  std::string_view media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  const std::string lower = ascii_lower(media);
  const auto slash = lower.find('/');
  if (slash == std::string::npos || lower.substr(0, slash) != "application") return false;
  const std::string_view subtype = std::string_view(lower).substr(slash + 1);
  if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Response route_reply(const Request& req, unsigned status, std::string_view content_type, std::string body) {
  Response res{static_cast<bhttp::status>(status), req.version()};
  if (!content_type.empty()) res.set(bhttp::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

Response route_json_reply(const Request& req, unsigned status, std::string body) {
  return route_reply(req, status, "application/json", std::move(body));
}

Response route_text_reply(const Request& req, unsigned status, std::string body) {
  return route_reply(req, status, "text/plain; charset=utf-8", std::move(body));
}

struct HttpService::Connection {
  explicit Connection(asio::ip::tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Waiting for a request head, and since when (steady clock ticks); read by the accept loop under the cap.
  std::atomic<bool> waiting{false};
  std::atomic<std::chrono::steady_clock::rep> waiting_since{0};
  std::atomic<bool> evict{false};  // asked to close to make room: ends before its next request
  bool closed = false;             // touched only on the connection's strand: closed by the shutdown
  // From handing its request to the registry service until its reply has been written (not for a download);
  // touched only on the connection's strand. Such a connection outlives the grace: its job has run or is running.
  bool in_database = false;
};

HttpService::HttpService(asio::io_context& ioc, asio::ip::tcp::acceptor acceptor, ServiceParts parts)
    : ioc_(ioc),
      accept_strand_(asio::make_strand(ioc)),
      acceptor_(std::move(acceptor)),
      parts_(std::move(parts)),
      bodies_(std::make_shared<BodyBudget>(parts_.options.body_budget)),
      file_reads_(std::max(1u, parts_.options.file_read_slots)),
      slot_freed_(accept_strand_) {
  port_ = acceptor_.local_endpoint().port();
}

HttpService::~HttpService() = default;

void HttpService::start() {
  accept_done_ = false;
  asio::co_spawn(accept_strand_, accept_loop(), asio::bind_executor(accept_strand_, [this](std::exception_ptr failure) {
    // Runs on the accept strand. Whatever ended the loop, accepting has ended and shutdown may finish.
    if (failure) {
      log_internal(std::string(kAcceptEnded) + exception_text(failure));
      boost::system::error_code ignored;
      acceptor_.close(ignored);  // refuse new connections instead of leaving them queued unanswered
    }
    accept_done_ = true;
  }));
}

void HttpService::evict_idle_connection() {
  std::shared_ptr<Connection> oldest;
  auto oldest_since = std::numeric_limits<std::chrono::steady_clock::rep>::max();
  for (auto& w : connections_) {
    auto c = w.lock();
    if (!c || !c->waiting || c->evict) continue;
    const auto since = c->waiting_since.load();
    if (since < oldest_since) {
      oldest_since = since;
      oldest = std::move(c);
    }
  }
  if (!oldest) return;
  oldest->evict = true;
  ++evicting_;
  asio::post(oldest->stream.get_executor(), [oldest] {
    if (oldest->waiting) oldest->stream.cancel();
  });
}

std::chrono::steady_clock::duration HttpService::header_timeout() const {
  std::lock_guard lock(mu_);
  return open_ * 4 >= parts_.options.max_connections * 3 ? std::chrono::steady_clock::duration(kBusyHeaderTimeout)
                                                          : std::chrono::steady_clock::duration(kHeaderTimeout);
}

std::size_t HttpService::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t HttpService::body_budget_available() const { return bodies_->available(); }

asio::awaitable<void> HttpService::accept_loop() {
  asio::steady_timer backoff(accept_strand_);
  for (;;) {
    // At the cap nothing more is accepted: the connection idle longest is asked to close, and new peers wait in the
    // listen queue until a connection has ended, so descriptors never run out.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_ || open_ < parts_.options.max_connections) break;
        if (evicting_ == 0) evict_idle_connection();
      }
      slot_freed_.expires_after(std::chrono::milliseconds(50));
      co_await slot_freed_.async_wait(use_tuple);
    }
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), use_tuple);
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // The pending connection stays queued, so accepting again at once would fail at once: wait for
      // descriptors or memory to come free instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    if (ec) {
      std::lock_guard lock(mu_);
      io_error_ = ec;
      break;
    }
    if (accept_fault_) accept_fault_();
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mu_);
      connections_.push_back(conn);
      ++open_;
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, serve(std::move(conn)), asio::detached);
  }
}

void HttpService::forget(Connection* conn) {
  {
    std::lock_guard lock(mu_);
    connections_.remove_if([&](const std::weak_ptr<Connection>& w) {
      auto p = w.lock();
      return !p || p.get() == conn;
    });
    --open_;
    if (conn->evict) --evicting_;
  }
  asio::post(accept_strand_, [this] { slot_freed_.cancel(); });
}

std::optional<boost::system::error_code> HttpService::io_error() const {
  std::lock_guard lock(mu_);
  return io_error_;
}

void HttpService::end_grace() { end_grace_ = true; }

asio::awaitable<void> HttpService::shutdown() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& w : connections_)
      if (auto p = w.lock()) live.push_back(std::move(p));
  }
  asio::post(accept_strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    slot_freed_.cancel();
  });
  for (auto& conn : live) {
    asio::post(conn->stream.get_executor(), [conn] {
      if (conn->waiting) conn->stream.cancel();
    });
  }
  live.clear();
  const auto grace_end = std::chrono::steady_clock::now() + parts_.options.shutdown_grace;
  // Set when the grace is over; connections whose request reached the database may write their reply until then.
  std::optional<std::chrono::steady_clock::time_point> replies_end;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool grace_over = false, replies_over = false;
    {
      std::lock_guard lock(mu_);
      connections_.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
      if (connections_.empty() && accept_done_) break;
      const auto now = std::chrono::steady_clock::now();
      if (accept_done_ && !replies_end && (end_grace_ || now >= grace_end)) {
        grace_over = true;
        replies_end = now + parts_.options.shutdown_grace;
      } else if (replies_end && now >= *replies_end) {
        replies_over = true;
      }
      if (grace_over || replies_over)
        for (auto& w : connections_)
          if (auto p = w.lock()) live.push_back(std::move(p));
    }
    if (grace_over) {
      // Jobs still queued never run: their requests are answered "数据库线程已停止", so that no client misses the
      // reply of a saved write. A request whose job is running keeps its connection until the reply is written;
      // every other connection is closed now.
      if (parts_.registry) parts_.registry->refuse_queued();
      for (auto& conn : live) {
        asio::post(conn->stream.get_executor(), [conn] {
          if (conn->in_database) return;
          conn->closed = true;
          conn->stream.close();
        });
      }
      live.clear();
    }
    if (replies_over) {
      for (auto& conn : live) {
        asio::post(conn->stream.get_executor(), [conn] {
          conn->closed = true;
          conn->stream.close();
        });
      }
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(use_awaitable);
  }
}

namespace {

using frame::Outcome;
using frame::Parser;

constexpr std::size_t kFileChunk = 256 * 1024;

// Sends `res`'s header with the file's size as content length, then the file in chunks. The reads run on
// `blocking` within `slots` so that no I/O thread waits for the disk and downloads never hold every pool thread. A
// client that takes no byte for `idle` is given up, so an unread download releases its file; so is a read that
// waits longer than that for a slot.
asio::awaitable<bool> write_file_response(beast::tcp_stream& stream, const Response& res,
                                          std::shared_ptr<platform::OwnedFile> owned, bool head, BlockingPool& blocking,
                                          Permits& slots, const std::function<void()>& probe,
                                          std::chrono::milliseconds idle) {
  const platform::OwnedFile& file = *owned;
  bhttp::response<bhttp::empty_body> header{res.result(), res.version()};
  for (const auto& field : res) header.set(field.name_string(), field.value());
  header.keep_alive(res.keep_alive());
  header.content_length(file.size());
  bhttp::response_serializer<bhttp::empty_body> sr(header);
  stream.expires_after(idle);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, use_tuple);
  if (hec) co_return false;
  if (head) co_return true;
  std::vector<char> chunk(kFileChunk);
  for (std::uint64_t offset = 0; offset < file.size();) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file.size() - offset));
    const std::optional<ssize_t> n = co_await run_blocking_capped(blocking, slots, idle, [&] {
      if (probe) probe();
      ssize_t r;
      do {
        r = ::pread(file.fd(), chunk.data(), want, static_cast<off_t>(offset));
      } while (r < 0 && errno == EINTR);
      return r;
    });
    if (!n || *n <= 0) co_return false;  // the length is already promised: the only honest move is to close
    // Each write that moves bytes renews the deadline: a slow reader keeps its download, a silent one loses it.
    for (std::size_t sent = 0; sent < static_cast<std::size_t>(*n);) {
      stream.expires_after(idle);
      auto [wec, wn] = co_await stream.async_write_some(
          asio::buffer(chunk.data() + sent, static_cast<std::size_t>(*n) - sent), use_tuple);
      if (wec) co_return false;
      sent += wn;
    }
    offset += static_cast<std::uint64_t>(*n);
  }
  co_return true;
}

// Sends `res`'s status and headers with `bytes` as the body, straight from where they are stored, in one gathered
// write; a reply to HEAD carries the length without the bytes.
asio::awaitable<bool> write_static_response(beast::tcp_stream& stream, const Response& res, std::string_view bytes,
                                            bool head) {
  bhttp::response<bhttp::span_body<const char>> out{res.result(), res.version()};
  for (const auto& field : res) out.set(field.name_string(), field.value());
  out.keep_alive(res.keep_alive());
  if (!head) out.body() = {bytes.data(), bytes.size()};
  out.content_length(bytes.size());
  stream.expires_after(kTransferTimeout);
  auto [ec, n] = co_await bhttp::async_write(stream, out, use_tuple);
  co_return !ec;
}

Response plain_text(bhttp::status status, unsigned version, std::string text) {
  Response res = make_response(status, version);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  return res;
}

enum class BodyRead { Read, Refused, Busy };

// Takes the body's room in the budget (its declared length, or the whole limit for a chunked body), waiting at
// most `wait`, then reads the body within `limit`. The room is held by `out` until the reply has been written.
asio::awaitable<BodyRead> read_budgeted_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                             std::size_t limit, BodyBudget& budget, std::chrono::milliseconds wait,
                                             Outcome& out) {
  if (!parser.is_done()) {
    const auto length = parser.content_length();
    if (length && *length > limit) co_return BodyRead::Refused;
    auto hold = co_await budget.acquire(length ? static_cast<std::size_t>(*length) : limit, wait);
    if (!hold) co_return BodyRead::Busy;
    out.keep = std::make_shared<BodyBudget::Hold>(std::move(*hold));
  }
  co_return co_await frame::read_body(stream, buffer, parser, limit, kTransferTimeout) ? BodyRead::Read
                                                                                         : BodyRead::Refused;
}

// A request on a route of the table: Host, method, parameters and body limit, then the handler.
asio::awaitable<Outcome> serve_route(const Route& route, const Target& target, std::vector<std::string> params,
                                     beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                     BodyBudget& budget, std::chrono::milliseconds body_wait) {
  const Request& req = parser.get();
  const unsigned version = req.version();
  Outcome out;
  if (!host_ok(req, target)) {
    out.response = make_response(bhttp::status::forbidden, version);
  } else if (!method_allowed(route, req.method())) {
    out.response = make_response(bhttp::status::method_not_allowed, version);
    out.response->set("allow", allow_header(route.methods));
  } else if (auto bad = route.check_params ? route.check_params(params) : std::nullopt) {
    out.response = plain_text(bhttp::status::bad_request, version, "Invalid URL: " + *bad);
  } else {
    switch (co_await read_budgeted_body(stream, buffer, parser, route.body_limit, budget, body_wait, out)) {
      case BodyRead::Refused:
        out.response = plain_text(bhttp::status::payload_too_large, version,
                                  "Failed to buffer the request body: length limit exceeded");
        out.close = true;
        break;
      case BodyRead::Busy:
        out.response = make_response(bhttp::status::service_unavailable, version);
        out.close = true;
        break;
      case BodyRead::Read: {
        RouteContext ctx{parser.get(), stream, std::move(params)};
        out.response = co_await route.handler(ctx);
        out.taken_over = !out.response;
        if (ctx.body_owner) {
          out.static_body = ctx.shared_body;
          out.body_owner = std::move(ctx.body_owner);
        }
        break;
      }
    }
  }
  co_return out;
}

// Every other request: the registry service's guard, preflight, query and body, static assets, and finally the
// database thread. The security headers are added by the caller.
asio::awaitable<Outcome> serve_registry(const ServiceParts& parts, Target target, beast::tcp_stream& stream,
                                        beast::flat_buffer& buffer, Parser& parser, BodyBudget& budget,
                                        bool& in_database) {
  const Request& req = parser.get();
  const unsigned version = req.version();
  Outcome out;
  if (!host_ok(req, target) || !fallback_origin_ok(req, target.path, parts.registry.get())) {
    out.response = json_error(403, kForbidden, version);
    co_return out;
  }
  if (req.method() == bhttp::verb::options) {
    out.response = make_response(bhttp::status::no_content, version);
    co_return out;
  }
  RegistryRequest rr;
  rr.method = std::string(req.method_string());
  rr.path = std::string(target.path);
  rr.query = decode_query(target.query);
  if (req.method() == bhttp::verb::post || req.method() == bhttp::verb::patch) {
    switch (co_await read_budgeted_body(stream, buffer, parser, kRegistryBodyLimit, budget, parts.options.body_wait,
                                        out)) {
      case BodyRead::Refused: {
        // Only a registration (POST /api/records) and a record update (PATCH) carry photos.
        const bool photos = req.method() == bhttp::verb::patch || target.path == "/api/records";
        out.response = json_error(400, photos ? kBodyTooLarge : kRequestTooLarge, version);
        out.close = true;
        co_return out;
      }
      case BodyRead::Busy:
        out.response = json_error(503, kBusy, version);
        out.close = true;
        co_return out;
      case BodyRead::Read:
        break;
    }
    const std::string& body = parser.get().body();
    if (!(parts.registry && parts.registry->allows_empty_body(target.path) && body.empty())) {
      rr.body = parse_body_json(body);
      if (!rr.body) {
        out.response = json_error(400, kInvalidJson, version);
        co_return out;
      }
    }
  }
  if (req.method() == bhttp::verb::get && parts.find_asset) {
    if (auto asset = parts.find_asset(target.path)) {
      out.response = Response{bhttp::status::ok, version};
      out.response->set(bhttp::field::content_type, asset->content_type);
      out.static_body = asset->bytes;
      co_return out;
    }
  }
  std::optional<RegistryReply> reply;
  in_database = true;
  if (parts.registry) {
    reply.emplace(co_await parts.registry->answer(std::move(rr)));
  } else {
    reply.emplace(store::ApiError::internal(store::kDatabaseStopped));
  }
  out.response = from_registry(std::move(*reply), version, out.file);
  co_return out;
}

}  // namespace

// The service's side of the request loop (see frame::serve_requests). Runs on the connection's strand.
struct HttpService::Hooks {
  HttpService& service;
  Connection& conn;

  bool stopping() const {
    if (conn.evict || conn.closed) return true;
    std::lock_guard lock(service.mu_);
    return service.stopping_;
  }
  void waiting(bool w) {
    if (w) conn.waiting_since = std::chrono::steady_clock::now().time_since_epoch().count();
    conn.waiting = w;
  }
  std::chrono::steady_clock::duration header_timeout() const { return service.header_timeout(); }
  void decorate(Response& res) const { set_security_headers(res); }

  asio::awaitable<Outcome> answer(Parser& parser, beast::flat_buffer& buffer) {
    const ServiceParts& parts = service.parts_;
    const Target target = split_target(parser.get());
    std::vector<std::string> params;
    for (const auto& r : parts.routes) {
      if (match_route(r.path, target.path, params)) {
        co_return co_await serve_route(r, target, std::move(params), conn.stream, buffer, parser, *service.bodies_,
                                       parts.options.body_wait);
      }
    }
    Outcome out =
        co_await serve_registry(parts, target, conn.stream, buffer, parser, *service.bodies_, conn.in_database);
    if (out.file) conn.in_database = false;  // a download is not waited for after the grace
    set_security_headers(*out.response);
    co_return out;
  }

  asio::awaitable<bool> send(Response& res, Outcome& out, bool head) {
    if (out.file)
      co_return co_await write_file_response(conn.stream, res, std::move(out.file), head, *service.parts_.blocking,
                                             service.file_reads_, service.parts_.on_file_read,
                                             service.parts_.options.download_idle);
    if (out.static_body) co_return co_await write_static_response(conn.stream, res, *out.static_body, head);
    conn.stream.expires_after(kTransferTimeout);
    auto [ec, n] = co_await bhttp::async_write(conn.stream, res, use_tuple);
    conn.in_database = false;
    co_return !ec;
  }
};

asio::awaitable<void> HttpService::serve(std::shared_ptr<Connection> conn) {
  try {
    Hooks hooks{*this, *conn};
    if (co_await frame::serve_requests(conn->stream, hooks)) {
      forget(conn.get());
      co_return;
    }
  } catch (const std::exception& e) {
    log_internal(e.what());
  }
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  conn->stream.socket().close(ignored);
  forget(conn.get());
}

}  // namespace vantor::http
