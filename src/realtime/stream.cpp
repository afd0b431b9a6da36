#include "stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "realtime/expiry.h"
#include "realtime/wire.h"

namespace vantor::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Writing the 101 answer (or Beast's refusal) to the upgrade request.
constexpr std::chrono::milliseconds kUpgradeLimit{2000};
// Client messages queued between the reader and the session loop; the reader waits when it is full.
constexpr std::size_t kEventQueue = 8;

using WebSocket = websocket::stream<beast::tcp_stream>;

// What the client sent, as the session loop sees it.
struct ClientEvent {
  enum class Kind { Text, Binary, Pong, Ended };
  Kind kind = Kind::Ended;
  std::string text;
};
using EventChannel = asio::experimental::channel<void(error_code, ClientEvent)>;

void close_socket(WebSocket& ws) {
  error_code ignored;
  auto& socket = beast::get_lowest_layer(ws).socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Runs `op` on `ws`; if it has not completed within `limit`, the socket is closed, which completes it with an
// error. Every handler runs on the session's strand, so closing the socket never races the operation.
template <class Op>
asio::awaitable<error_code> with_limit(WebSocket& ws, std::chrono::milliseconds limit, Op op) {
  asio::steady_timer guard(co_await asio::this_coro::executor, limit);
  // The timer may have fired just as `op` completed; its handler then runs later, possibly after the session (and
  // `ws`) is gone, so it looks at `done` first.
  auto done = std::make_shared<bool>(false);
  guard.async_wait([&ws, done](error_code ec) {
    if (!ec && !*done) close_socket(ws);
  });
  const error_code ec = co_await op();
  *done = true;
  guard.cancel();
  co_return ec;
}

// Reads every client message into `events` until the connection fails or closes. Beast answers Pings with Pongs
// on its own while this read is pending; a Pong from the client is passed on, because it ends the session.
asio::awaitable<void> read_client(WebSocket& ws, EventChannel& events) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    ClientEvent ev;
    if (ec) {
      ev.kind = ClientEvent::Kind::Ended;
    } else if (ws.got_text()) {
      ev.kind = ClientEvent::Kind::Text;
      ev.text = beast::buffers_to_string(buffer.data());
    } else {
      ev.kind = ClientEvent::Kind::Binary;
    }
    const bool ended = ev.kind == ClientEvent::Kind::Ended;
    auto [send_ec] = co_await events.async_send(error_code{}, std::move(ev), use_tuple);
    if (send_ec || ended) co_return;
  }
}

// The session as the protocol reads: wait for the tick, build, send within the limit, await the acknowledgement.
asio::awaitable<void> run_updates(RealtimeState& state, WebSocket& ws, EventChannel& events, const bool& pong_lost) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  asio::steady_timer ack_timer(ex);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick fires at once
  std::optional<std::uint64_t> since;
  std::string encoded;
  for (;;) {
    tick.expires_at(next_tick);
    if (auto [ec] = co_await tick.async_wait(use_tuple); ec) break;
    next_tick = next_period_after(next_tick, kPushInterval, std::chrono::steady_clock::now());

    std::optional<RealtimeUpdate> update;
    {
      auto access = state.table.lock();
      if (!access) break;  // damaged table: the session ends
      update = access->build_update(since, state.table.clock().now_ms());
    }
    if (!update) break;
    encoded.clear();
    wire::encode_update(*update, encoded);
    const std::uint64_t pending = update->sequence;
    update.reset();

    const error_code send_ec = co_await with_limit(ws, kSendLimit, [&]() -> asio::awaitable<error_code> {
      auto [ec, n] = co_await ws.async_write(asio::buffer(encoded), use_tuple);
      co_return ec;
    });
    if (send_ec) break;

    ack_timer.expires_after(kAckWait);
    bool acknowledged = false;
    auto outcome = co_await (events.async_receive(use_tuple) || ack_timer.async_wait(use_tuple));
    if (outcome.index() == 0) {
      auto& [ec, ev] = std::get<0>(outcome);
      acknowledged = !ec && !pong_lost && ev.kind == ClientEvent::Kind::Text && is_ack_for(ev.text, pending);
    }
    if (!acknowledged) break;
    since = pending;
  }
}

asio::awaitable<void> run_session(RealtimeState& state, WebSocket ws, http::Request request,
                                  SessionReservation reservation) {
  try {
    const auto ex = co_await asio::this_coro::executor;
    beast::get_lowest_layer(ws).expires_never();  // the limits below are the session's own
    ws.read_message_max(kIncomingLimit);          // also bounds every frame
    ws.auto_fragment(false);                      // one update, one frame
    ws.binary(true);

    const error_code accept_ec = co_await with_limit(ws, kUpgradeLimit, [&]() -> asio::awaitable<error_code> {
      auto [ec] = co_await ws.async_accept(request, use_tuple);
      co_return ec;
    });
    if (accept_ec) {  // Beast has answered an invalid upgrade with its refusal
      close_socket(ws);
      co_return;
    }

    EventChannel events(ex, kEventQueue);
    // A Pong is queued in arrival order with the messages around it. One that finds the queue full is not lost:
    // the flag refuses every later acknowledgement instead.
    bool pong_lost = false;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (!events.try_send(error_code{}, ClientEvent{ClientEvent::Kind::Pong, {}})) pong_lost = true;
    });

    co_await (read_client(ws, events) && [&]() -> asio::awaitable<void> {
      co_await run_updates(state, ws, events, pong_lost);
      events.close();  // a reader waiting to queue a message gives up
      // End of session: a Close frame without payload, within the close limit, failures ignored.
      co_await with_limit(ws, kCloseLimit, [&]() -> asio::awaitable<error_code> {
        auto [ec] = co_await ws.async_close(websocket::close_code::none, use_tuple);
        co_return ec;
      });
      close_socket(ws);  // ends the reader
    }());
    ws.control_callback();
  } catch (...) {
    // Nothing may escape a detached session; the connection is dropped below.
  }
  close_socket(ws);
  (void)reservation;  // released when this frame is destroyed
}

asio::awaitable<void> run_refusal(WebSocket ws, http::Request request) {
  try {
    beast::get_lowest_layer(ws).expires_never();
    co_await with_limit(ws, kUpgradeLimit, [&]() -> asio::awaitable<error_code> {
      auto [ec] = co_await ws.async_accept(request, use_tuple);
      co_return ec;
    });
  } catch (...) {
    // Nothing may escape a detached coroutine; the connection is dropped below.
  }
  close_socket(ws);
}

}  // namespace

bool is_valid_upgrade(const http::Request& request) {
  namespace bhttp = beast::http;
  constexpr std::size_t kMaxKeySize = 24;  // base64 of the 16-byte nonce; the layer refuses longer keys
  const auto has_token = [&](bhttp::field f, std::string_view token) {
    const auto it = request.find(f);
    return it != request.end() && bhttp::token_list{it->value()}.exists(token);
  };
  const auto key = request.find(bhttp::field::sec_websocket_key);
  const auto version = request.find(bhttp::field::sec_websocket_version);
  return request.version() == 11 && request.method() == bhttp::verb::get && request.count(bhttp::field::host) &&
         has_token(bhttp::field::connection, "upgrade") && has_token(bhttp::field::upgrade, "websocket") &&
         key != request.end() && key->value().size() <= kMaxKeySize &&
         version != request.end() && version->value() == "13";
}

void refuse_upgrade(beast::tcp_stream stream, http::Request request) {
  auto ex = stream.get_executor();
  asio::co_spawn(ex, run_refusal(WebSocket(std::move(stream)), std::move(request)), asio::detached);
}

void start_stream_session(RealtimeState& state, beast::tcp_stream stream, http::Request request,
                          SessionReservation reservation) {
  auto ex = stream.get_executor();
  asio::co_spawn(ex, run_session(state, WebSocket(std::move(stream)), std::move(request), std::move(reservation)),
                 asio::detached);
}

}  // namespace vantor::realtime
