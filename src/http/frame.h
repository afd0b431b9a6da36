// The request loop of one HTTP/1.1 connection, over any Asio stream: read a head, refuse what cannot be framed
// safely, let the caller answer, write the reply, and decide whether the connection may carry another request.
// The service runs it on a beast::tcp_stream; the HTTP fuzz target runs the same code on an in-memory stream.
// Private to the HTTP frame (includes Beast).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/owned_file.h"
#include "http/route.h"

namespace vantor::http::frame {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Parser = bhttp::request_parser<bhttp::string_body>;
using Duration = std::chrono::steady_clock::duration;

// The largest request head (request line and fields); a longer one is answered 431 and the connection closed.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// After a reply that left request bytes unread: how long and how much is read and discarded before the close.
inline constexpr std::chrono::seconds kLingerTimeout{5};
inline constexpr std::size_t kLingerLimit = 64 * kMiB;

struct Outcome {
  std::optional<Response> response;  // empty only when taken_over
  std::shared_ptr<platform::OwnedFile> file;   // when set, the body is streamed from this file
  std::optional<std::string_view> static_body;  // when set, the body: constant or body_owner's bytes, not copied
  bool close = false;                // close after the reply (unread body bytes, or a refused body)
  bool taken_over = false;           // a handler took over the connection (WebSocket)
  std::shared_ptr<void> keep;        // held until the reply has been written (the body's room in the budget)
  std::shared_ptr<const void> body_owner;  // keeps static_body alive until the reply has been written
};

// A beast::tcp_stream has deadlines and a socket; the fuzz target's in-memory stream has neither.
template <class Stream>
void set_deadline(Stream& stream, Duration d) {
  if constexpr (requires { stream.expires_after(d); }) stream.expires_after(d);
}

template <class Stream>
void shutdown_send(Stream& stream) {
  if constexpr (requires { stream.socket(); }) {
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

// The status that answers a failed head read, or nullopt when there is nobody to answer (the peer went away, the
// wait timed out or was cancelled). An over-long head is 431; any other malformed head is 400.
inline std::optional<bhttp::status> read_error_status(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return bhttp::status::bad_request;
  return std::nullopt;
}

// Refuses a head whose body cannot be framed without doubt, so that no byte of one request is ever read as another:
// a Transfer-Encoding other than `chunked` alone (400 when `chunked` is missing, repeated or not the final coding or
// a field names no coding,
// 501 when it is final behind a coding the station does not implement), Transfer-Encoding together with
// Content-Length (400), and more than one Host field (400). All of them close the connection.
inline std::optional<bhttp::status> head_refusal(const Request& req) {
  if (req.count(bhttp::field::host) > 1) return bhttp::status::bad_request;
  std::vector<std::string_view> codings;
  for (const auto& field : req) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    const std::string_view value(field.value().data(), field.value().size());
    // A field without any coding is refused, also beside another one: readers differ on what it means.
    if (value.find_first_not_of(", \t") == std::string_view::npos) return bhttp::status::bad_request;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      std::string_view token = value.substr(start, comma - start);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) codings.push_back(token);
      if (comma == value.size()) break;
      start = comma + 1;
    }
  }
  const bool has_encoding = req.find(bhttp::field::transfer_encoding) != req.end();
  if (!has_encoding) return std::nullopt;
  if (req.find(bhttp::field::content_length) != req.end()) return bhttp::status::bad_request;
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return bhttp::status::bad_request;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (beast::iequals(codings[i], "chunked")) return bhttp::status::bad_request;
  if (codings.size() > 1) return bhttp::status::not_implemented;
  return std::nullopt;
}

// Reads the rest of the body within `limit`. Returns false when it is longer or cannot be read in time.
template <class Stream>
asio::awaitable<bool> read_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser, std::size_t limit,
                                Duration timeout) {
  if (parser.is_done()) co_return true;
  if (auto len = parser.content_length(); len && *len > limit) co_return false;
  parser.body_limit(limit);
  set_deadline(stream, timeout);
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// After a reply that left request bytes unread: stop sending, then read and discard for a bounded time, so the
// client's unsent body does not turn into a reset that destroys the reply before the client has read it.
template <class Stream>
asio::awaitable<void> linger(Stream& stream) {
  shutdown_send(stream);
  set_deadline(stream, kLingerTimeout);
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (total < kLingerLimit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

// Serves requests on `stream` until the connection ends. Returns true when a handler took the stream over.
// `hooks` supplies what differs between the service and the fuzz target:
//   bool stopping();                       the service is shutting down: answer nothing new, close after a reply
//   void waiting(bool);                    the connection waits for a request head (true) or has one (false)
//   Duration header_timeout();             the bound of that wait
//   void decorate(Response&);              the security headers of a refusal by the frame
//   awaitable<Outcome> answer(Parser&, beast::flat_buffer&);          a head that passed the frame's checks
//   awaitable<bool> send(Response&, Outcome&, bool head);  false: the connection is done
template <class Stream, class Hooks>
asio::awaitable<bool> serve_requests(Stream& stream, Hooks& hooks) {
  beast::flat_buffer buffer;
  for (;;) {
    if (hooks.stopping()) co_return false;
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.eager(false);
    parser.body_limit(boost::none);  // each route's own limit is applied before its body is read
    hooks.waiting(true);
    set_deadline(stream, hooks.header_timeout());
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    hooks.waiting(false);

    Outcome out;
    bool head = false;
    bool keep_alive = false;
    std::optional<bhttp::status> refused;
    if (ec) {
      refused = read_error_status(ec);
      if (!refused) co_return false;
    } else if (n > kHeaderLimit) {
      // The parser's own check is approximate (it depends on how the bytes arrived); this one is exact.
      refused = bhttp::status::request_header_fields_too_large;
    } else {
      refused = head_refusal(parser.get());
    }
    if (refused) {
      out.response.emplace(*refused, ec ? 11u : parser.get().version());
      hooks.decorate(*out.response);
      out.close = true;
    } else {
      const Request& req = parser.get();
      head = req.method() == bhttp::verb::head;
      keep_alive = req.keep_alive();
      out = co_await hooks.answer(parser, buffer);
      if (out.taken_over) co_return true;
    }

    // Body bytes nobody read must never be parsed as the next request.
    if (!parser.is_done()) out.close = true;
    if (hooks.stopping()) out.close = true;
    Response& res = *out.response;
    res.keep_alive(keep_alive && !out.close);
    res.prepare_payload();
    if (head) {
      const auto size = res.body().size();
      res.body().clear();
      if (res.result() != bhttp::status::no_content) res.content_length(size);
    }
    if (!co_await hooks.send(res, out, head)) co_return false;
    if (!res.keep_alive()) {
      if (!parser.is_done()) co_await linger(stream);
      co_return false;
    }
  }
}

}  // namespace vantor::http::frame
