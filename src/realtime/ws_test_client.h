// A blocking WebSocket client for the stream tests and the load tool: each call runs one Beast operation on the
// client's own io_context with a deadline. One thread per client.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantor::realtime::testing {

class WsClient {
 public:
  using error_code = boost::system::error_code;

  // binary and data are filled only when ec is clear; after a failed read they keep their
  // defaults.
  struct Message {
    error_code ec;
    bool binary = false;
    std::string data;
  };

  // Connects synchronously and throws if that fails, so a constructed client has a connection. The
  // control callback captures this and runs while a read is in progress, so pongs grows only if
  // the test keeps reading.
  explicit WsClient(unsigned short port) : ws_(ioc_) {
    boost::beast::get_lowest_layer(ws_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == boost::beast::websocket::frame_type::pong) pongs.emplace_back(payload);
    });
  }

  // The upgrade with the station's own host; returns the status of the answer (101 on success, 0 for none).
  unsigned handshake(std::optional<std::string> origin = std::nullopt) {
    namespace websocket = boost::beast::websocket;
    // The stream keeps the decorator, so origin is captured by value rather than by reference to
    // the parameter.
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(boost::beast::http::field::origin, *origin);
    }));
    websocket::response_type res;
    // Set to 0 beforehand so that a connection closed without any answer can be told from a
    // refused upgrade, which leaves its HTTP status here.
    res.result(0u);
    const error_code ec = run([&](auto handler) { ws_.async_handshake(res, "127.0.0.1:8787", "/api/realtime/ws", handler); });
    // Raises the limit on one incoming message to 64 MiB, so that large snapshots do not fail the
    // read.
    if (!ec) ws_.read_message_max(64 * 1024 * 1024);
    return ec ? res.result_int() : 101;
  }

  Message read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // async_read appends to the buffer, so the previous message must be dropped first.
    buffer_.clear();
    Message m;
    m.ec = run([&](auto handler) { ws_.async_read(buffer_, handler); }, limit);
    if (!m.ec) {
      m.binary = ws_.got_binary();
      m.data = boost::beast::buffers_to_string(buffer_.data());
    }
    return m;
  }

  error_code write_text(const std::string& text) {
    // The text or binary mode stays on the stream, so both write functions set it each time.
    ws_.text(true);
    return run([&](auto handler) { ws_.async_write(boost::asio::buffer(text), handler); });
  }
  error_code write_binary(const std::string& bytes) {
    ws_.binary(true);
    return run([&](auto handler) { ws_.async_write(boost::asio::buffer(bytes), handler); });
  }
  error_code ping(const std::string& payload) {
    // A control frame carries at most 125 bytes of payload, and passing c_str() ends it at the
    // first zero byte.
    return run([&](auto handler) { ws_.async_ping(boost::beast::websocket::ping_data(payload.c_str()), handler); });
  }
  error_code pong(const std::string& payload) {
    return run([&](auto handler) { ws_.async_pong(boost::beast::websocket::ping_data(payload.c_str()), handler); });
  }
  error_code close() {
    return run([&](auto handler) { ws_.async_close(boost::beast::websocket::close_code::normal, handler); });
  }
  boost::beast::websocket::close_reason reason() const { return ws_.reason(); }

  std::vector<std::string> pongs;  // payloads of Pongs received during reads

 private:
  // Starts one operation and runs the io_context until no work is left, so the handler's reference
  // to out and the caller's buffers stay valid throughout. The handler ignores extra results such
  // as byte counts. restart is needed because the previous run left the context stopped, and a
  // stopped context returns at once without running handlers.
  template <class Initiate>
  error_code run(Initiate initiate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    boost::beast::get_lowest_layer(ws_).expires_after(limit);
    error_code out = boost::asio::error::timed_out;
    initiate([&out](error_code ec, auto&&...) { out = ec; });
    ioc_.restart();
    ioc_.run();
    return out;
  }

  // Declared before ws_ so that it is built first and destroyed last; the stream uses it for its
  // whole life.
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace vantor::realtime::testing
