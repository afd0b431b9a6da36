#include "mqtt_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framing.h"
#include "mqtt/client.h"

namespace vantor::receiver {

namespace asio = boost::asio;

static_assert(kRetryDelay == mqtt::kRetryDelay);

void deliver_mqtt_payload(ReceiverCore& core, Format format, std::string_view payload) {
  core.record_bytes(payload);
  if (format == Format::Raw) return;
  if (payload.size() > kMaxMqttPayload) {
    core.count_rejected();
    return;
  }
  StreamFramer framer(format, core);
  if (framer.feed(payload)) return;  // a postcard length prefix out of range: the rest is not framed
  // The end of a message ends its last line, so a publisher need not end its one line with a line feed.
  if (format != Format::Postcard && !payload.empty() && payload.back() != '\n') framer.feed("\n");
  framer.finish();
}

asio::awaitable<std::optional<std::string>> mqtt_session(std::shared_ptr<ReceiverCore> core,
                                                         const ReceiverConfig& config, BlockingPool& blocking) {
  const auto broker = mqtt::parse_broker_url(config.brokerUrl);
  if (!broker) co_return std::string(kMqttInvalidMessage);
  core->set_origin(realtime::Origin::Mqtt);
  mqtt::Client::Handlers handlers;
  handlers.event = [core, url = config.brokerUrl, topic = config.topic](const mqtt::Event& e) {
    switch (e.kind) {
      case mqtt::Event::Kind::Connecting:
        core->set_subscription({});
        core->set_open(kStateConnecting, url);
        break;
      case mqtt::Event::Kind::Ready:
        core->set_subscription(topic);
        core->set_open(kStateMqttSubscribed, url);
        break;
      case mqtt::Event::Kind::Lost:
        core->set_subscription({});
        core->set_disconnected(e.error);
        break;
    }
  };
  handlers.message = [core, format = config.format](std::string_view, std::string_view payload) {
    deliver_mqtt_payload(*core, format, payload);
  };
  mqtt::Client client({*broker, config.clientId, config.username, config.password, config.topic}, std::move(handlers));
  client.start();
  asio::steady_timer until_cancelled(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await until_cancelled.async_wait(asio::as_tuple(asio::use_awaitable));
  // Cancelled: the join below must still be awaited, so the cancellation is taken as handled.
  co_await asio::this_coro::reset_cancellation_state();
  co_await run_blocking(blocking, [&client] { client.stop(); });
  co_return std::nullopt;
}

}  // namespace vantor::receiver
