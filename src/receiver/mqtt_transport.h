// The receiver's "mqtt" transport. Internal to the receiver.
//
// Threads: the session coroutine runs on the receiver task's strand; it starts one MQTT client, whose own thread
// connects, subscribes, reconnects kRetryDelay after a loss and delivers each message through the receiver's stream
// framing to the core (the receiver's normal path into the target table, the frames marked as coming over MQTT).
// When the task is cancelled the session stops the client on the blocking pool and completes only after the
// client thread has been joined, so nothing is delivered once the task has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core.h"

namespace vantor::receiver {

// One message's payload as frames of `format`, cut by the stream framing of the format: the end of the payload ends
// its last line; a postcard frame left incomplete is refused. A payload over kMaxMqttPayload is one refused frame,
// not decoded. Any thread.
void deliver_mqtt_payload(ReceiverCore& core, Format format, std::string_view payload);

// Runs until cancelled (then returns nothing); an error text when the configuration cannot be used.
boost::asio::awaitable<std::optional<std::string>> mqtt_session(std::shared_ptr<ReceiverCore> core,
                                                                const ReceiverConfig& config, BlockingPool& blocking);

}  // namespace vantor::receiver
