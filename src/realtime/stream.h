// The WebSocket session behind GET /api/realtime/ws. Private to the realtime library.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>

#include "http/route.h"
#include "realtime/service.h"

namespace vantor::realtime {

// Takes over `stream`, answers the upgrade `request` (Beast's standard rejection when it is not a valid
// WebSocket upgrade) and runs the session detached on the stream's executor. The reservation is released when
// the session ends, or when the upgrade never completes.
void start_stream_session(RealtimeState& state, boost::beast::tcp_stream stream, http::Request request,
                          SessionReservation reservation);

}  // namespace vantor::realtime
