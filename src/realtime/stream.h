// The WebSocket session behind GET /api/realtime/ws. Private to the realtime library.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>

#include "http/route.h"
#include "realtime/service.h"

namespace vantor::realtime {

// Whether the WebSocket layer would accept `request` as an upgrade: its own checks, in its order.
bool is_valid_upgrade(const http::Request& request);

// Takes over `stream` and answers `request`, which is not a valid upgrade, with the WebSocket layer's standard
// rejection; no session runs and no reservation is taken.
void refuse_upgrade(boost::beast::tcp_stream stream, http::Request request);

// Takes over `stream`, answers the upgrade `request` and runs the session detached on the stream's executor. The
// reservation is released when the session ends, or when the upgrade never completes.
void start_stream_session(RealtimeState& state, boost::beast::tcp_stream stream, http::Request request,
                          SessionReservation reservation);

}  // namespace vantor::realtime
