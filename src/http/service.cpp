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
#include "http/registry_api.h"
#include "http/reply.h"
#include "http/request.h"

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
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::chrono::seconds kLingerTimeout{5};
constexpr std::size_t kLingerLimit = 64 * kMiB;

constexpr std::string_view kForbidden = "只允许从本地登记站访问";
constexpr std::string_view kBodyTooLarge = "提交内容过大，单张照片最多 5 MB";
constexpr std::string_view kInvalidJson = "提交内容不是有效 JSON";
constexpr std::string_view kInternal = "服务内部错误，请检查日志后重试";
constexpr std::string_view kAcceptEnded = "停止接受连接：";

std::optional<std::string_view> first_value(const Request& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool is_station_origin(std::string_view v) { return v == kStationOrigin || v == kStationOriginAlias; }

// The registry service's guard: foreign origins reach only the companion tool's resolve endpoint.
bool fallback_origin_ok(const Request& req, std::string_view path) {
  auto origin = first_value(req, "origin");
  if (!origin || !is_visible_ascii(*origin) || is_station_origin(*origin)) return true;
  return open_to_other_origins(path);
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

Response from_registry(RegistryReply reply, unsigned version, std::shared_ptr<OwnedFile>& file) {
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
  RegistryResponse& r = reply.value();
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

bool realtime_origin_ok(const Request& req) {
  auto origin = first_value(req, "origin");
  return !origin || is_station_origin(*origin);
}

bool local_origin_ok(const Request& req) {
  if (!realtime_origin_ok(req)) return false;
  auto site = first_value(req, "sec-fetch-site");
  return !site || *site == "same-origin" || *site == "none";
}

struct HttpService::Connection {
  explicit Connection(asio::ip::tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool waiting = false;  // touched only on the connection's strand: waiting for a request header
};

HttpService::HttpService(asio::io_context& ioc, asio::ip::tcp::acceptor acceptor, ServiceParts parts)
    : ioc_(ioc), accept_strand_(asio::make_strand(ioc)), acceptor_(std::move(acceptor)), parts_(std::move(parts)) {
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

asio::awaitable<void> HttpService::accept_loop() {
  asio::steady_timer backoff(accept_strand_);
  for (;;) {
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
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, serve(std::move(conn)), asio::detached);
  }
}

void HttpService::forget(Connection* conn) {
  std::lock_guard lock(mu_);
  connections_.remove_if([&](const std::weak_ptr<Connection>& w) {
    auto p = w.lock();
    return !p || p.get() == conn;
  });
}

std::optional<boost::system::error_code> HttpService::io_error() const {
  std::lock_guard lock(mu_);
  return io_error_;
}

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
  });
  for (auto& conn : live) {
    asio::post(conn->stream.get_executor(), [conn] {
      if (conn->waiting) conn->stream.cancel();
    });
  }
  live.clear();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      connections_.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
      if (connections_.empty() && accept_done_) break;
    }
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(use_awaitable);
  }
}

namespace {

using Parser = bhttp::request_parser<bhttp::string_body>;

struct Outcome {
  std::optional<Response> response;        // empty only when taken_over
  std::shared_ptr<OwnedFile> file;  // when set, the body is streamed from this file
  std::optional<std::string_view> static_body;  // when set, the body: constant bytes sent as they are, not copied
  bool close = false;                      // close after the reply (unread body bytes, or a refused body)
  bool taken_over = false;                 // a handler took over the connection (WebSocket)
};

constexpr std::size_t kFileChunk = 256 * 1024;

// Sends `res`'s header with the file's size as content length, then the file in chunks. The reads run on
// `blocking` so that no I/O thread waits for the disk; each chunk's write has its own deadline.
asio::awaitable<bool> write_file_response(beast::tcp_stream& stream, const Response& res,
                                          std::shared_ptr<OwnedFile> owned,
                                          bool head, BlockingPool& blocking) {
  const OwnedFile& file = *owned;
  bhttp::response<bhttp::empty_body> header{res.result(), res.version()};
  for (const auto& field : res) header.set(field.name_string(), field.value());
  header.keep_alive(res.keep_alive());
  header.content_length(file.size());
  bhttp::response_serializer<bhttp::empty_body> sr(header);
  stream.expires_after(kTransferTimeout);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, use_tuple);
  if (hec) co_return false;
  if (head) co_return true;
  std::vector<char> chunk(kFileChunk);
  for (std::uint64_t offset = 0; offset < file.size();) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file.size() - offset));
    const ssize_t n = co_await run_blocking(blocking, [&] {
      ssize_t r;
      do {
        r = ::pread(file.fd(), chunk.data(), want, static_cast<off_t>(offset));
      } while (r < 0 && errno == EINTR);
      return r;
    });
    if (n <= 0) co_return false;  // the length is already promised: the only honest move is to close
    stream.expires_after(kTransferTimeout);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                                use_tuple);
    if (wec) co_return false;
    offset += static_cast<std::uint64_t>(n);
  }
  co_return true;
}

// Sends `res`'s status and headers with `bytes` as the body, straight from where they are stored.
asio::awaitable<bool> write_static_response(beast::tcp_stream& stream, const Response& res, std::string_view bytes) {
  bhttp::response<bhttp::span_body<const char>> out{res.result(), res.version()};
  for (const auto& field : res) out.set(field.name_string(), field.value());
  out.keep_alive(res.keep_alive());
  out.body() = {bytes.data(), bytes.size()};
  out.content_length(bytes.size());
  stream.expires_after(kTransferTimeout);
  auto [ec, n] = co_await bhttp::async_write(stream, out, use_tuple);
  co_return !ec;
}

// Reads the rest of the body within `limit`. Returns false when it is longer or cannot be read.
asio::awaitable<bool> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                std::size_t limit) {
  if (parser.is_done()) co_return true;
  if (auto len = parser.content_length(); len && *len > limit) co_return false;
  parser.body_limit(limit);
  stream.expires_after(kTransferTimeout);
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
  co_return !ec;
}

// After a reply that left request bytes unread: stop sending, then read and discard for a bounded time, so the
// client's unsent body does not turn into a reset that destroys the reply before the client has read it.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTimeout);
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (total < kLingerLimit) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    total += n;
  }
}

Response plain_text(bhttp::status status, unsigned version, std::string text) {
  Response res = make_response(status, version);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  return res;
}

// A request on a route of the table: Host, method, parameters and body limit, then the handler.
asio::awaitable<Outcome> serve_route(const Route& route, const Target& target, std::vector<std::string> params,
                                     beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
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
  } else if (!co_await read_body(stream, buffer, parser, route.body_limit)) {
    out.response = plain_text(bhttp::status::payload_too_large, version,
                              "Failed to buffer the request body: length limit exceeded");
    out.close = true;
  } else {
    RouteContext ctx{parser.get(), stream, std::move(params)};
    out.response = co_await route.handler(ctx);
    out.taken_over = !out.response;
  }
  co_return out;
}

// Every other request: the registry service's guard, preflight, query and body, static assets, and finally the
// database thread. The security headers are added by the caller.
asio::awaitable<Outcome> serve_registry(const ServiceParts& parts, Target target, beast::tcp_stream& stream,
                                        beast::flat_buffer& buffer, Parser& parser) {
  const Request& req = parser.get();
  const unsigned version = req.version();
  Outcome out;
  if (!host_ok(req, target) || !fallback_origin_ok(req, target.path)) {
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
    if (!co_await read_body(stream, buffer, parser, kRegistryBodyLimit)) {
      out.response = json_error(400, kBodyTooLarge, version);
      out.close = true;
      co_return out;
    }
    const std::string& body = parser.get().body();
    if (!(allows_empty_body(target.path) && body.empty())) {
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
  if (parts.registry) {
    reply.emplace(co_await parts.registry(std::move(rr)));
  } else if (parts.database) {
    reply.emplace(co_await handle_registry_request(*parts.database, std::move(rr)));
  } else {
    reply.emplace(store::ApiError::internal(store::kDatabaseStopped));
  }
  out.response = from_registry(std::move(*reply), version, out.file);
  co_return out;
}

}  // namespace

asio::awaitable<void> HttpService::serve(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  auto& stream = conn->stream;
  try {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      Parser parser;
      parser.header_limit(kHeaderLimit);
      parser.eager(false);
      parser.body_limit(boost::none);  // each route's own limit is applied before its body is read
      conn->waiting = true;
      stream.expires_after(kHeaderTimeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
      conn->waiting = false;
      if (ec) break;

      const Request& req = parser.get();
      const Target target = split_target(req);
      std::vector<std::string> params;
      const Route* route = nullptr;
      for (const auto& r : parts_.routes) {
        if (match_route(r.path, target.path, params)) {
          route = &r;
          break;
        }
      }

      Outcome out;
      if (route) {
        out = co_await serve_route(*route, target, std::move(params), stream, buffer, parser);
        if (out.taken_over) {
          forget(conn.get());
          co_return;
        }
      } else {
        out = co_await serve_registry(parts_, target, stream, buffer, parser);
        set_security_headers(*out.response);
      }

      // Body bytes nobody read must never be parsed as the next request.
      if (!parser.is_done()) out.close = true;
      {
        std::lock_guard lock(mu_);
        if (stopping_) out.close = true;
      }
      Response& res = *out.response;
      res.keep_alive(req.keep_alive() && !out.close);
      res.prepare_payload();
      if (req.method() == bhttp::verb::head) {
        const auto size = res.body().size();
        res.body().clear();
        if (res.result() != bhttp::status::no_content) res.content_length(size);
      }
      if (out.file) {
        if (!co_await write_file_response(stream, res, std::move(out.file), req.method() == bhttp::verb::head,
                                          *parts_.blocking))
          break;
      } else if (out.static_body) {
        if (!co_await write_static_response(stream, res, *out.static_body)) break;
      } else {
        stream.expires_after(kTransferTimeout);
        auto [wec, wn] = co_await bhttp::async_write(stream, res, use_tuple);
        if (wec) break;
      }
      if (!res.keep_alive()) {
        if (!parser.is_done()) co_await linger(stream);
        break;
      }
    }
  } catch (const std::exception& e) {
    log_internal(e.what());
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  forget(conn.get());
}

}  // namespace vantor::http
