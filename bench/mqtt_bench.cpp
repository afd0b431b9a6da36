// MQTT throughput: observations per second from a broker into the target table (the receiver's "mqtt" transport)
// and from the table to a broker (the forwarder, read back by a subscriber), against `mosquitto_pub` and
// `mosquitto_sub` moving the same payloads through the same broker. A plain main; needs `mosquitto` installed.
//   mqtt_bench [messages=400]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "forward/forward.h"
#include "mqtt/test_broker.h"
#include "realtime/wire.h"
#include "receiver/receiver.h"

namespace {

using namespace vantor;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;
using realtime::wire::encode_observation_frame;

// Total observations are messages times this, so the default 400 messages carry 200,000.
constexpr std::size_t kPerMessage = 500;

// Every message repeats the same 500 ids and differs only in its sequence: message 0 carries
// sequence 1, message 1 carries 2. Each batch is therefore newer than the last for every target,
// which the waits on accepted and received totals rely on.
std::vector<realtime::Observation> batch(std::size_t message) {
  std::vector<realtime::Observation> list;
  for (std::size_t i = 0; i < kPerMessage; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "1581F5FJD%07zu", i);
    list.push_back({id, "rx-bench", 1, message + 1, 116.0 + i * 1e-5, 39.0, 120.0f, 45.0f});
  }
  return list;
}


// Polls once a millisecond, so a measured time can run over by about that much. It returns only
// when done() holds.
void wait_for(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace

// Runs three measurements in turn against one broker. The first two each have their own scope, so
// their threads and clients are gone before the next clock starts.
int main(int argc, char** argv) {
  const std::size_t messages = argc > 1 ? std::stoul(argv[1]) : 400;
  const std::size_t total = messages * kPerMessage;
  mqtt::testing::TestBroker broker;
  // The process id keeps the directories of concurrent runs apart.
  const auto root = std::filesystem::temp_directory_path() / ("vantor-mqtt-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::size_t payload_bytes = 0;

  {  // broker -> table
    realtime::TargetTable table(1);
    BlockingPool pool(2);
    asio::io_context ioc;
    // Without the guard, run() would return as soon as no work was queued, and later coroutines
    // would never run.
    auto guard = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    receiver::Receiver rx(ioc.get_executor(), table, pool, receiver::default_env(root));
    receiver::ReceiverConfig c;
    c.enabled = true;
    c.transport = receiver::Transport::Mqtt;
    c.format = receiver::Format::Postcard;
    c.brokerUrl = broker.url();
    c.clientId = "vantor-bench-rx";
    // The coroutine runs on the runner thread while this thread blocks on the future until the
    // configuration has been applied.
    asio::co_spawn(ioc, rx.apply(c), asio::use_future).get();
    // A broker passes ordinary messages only to existing subscribers, so publishing must wait for
    // the subscription.
    wait_for([&] { return rx.status().state == receiver::kStateMqttSubscribed; });
    std::vector<std::string> payloads;
    // Encoding happens before the clock starts, so it doesn't count towards the throughput.
    for (std::size_t m = 0; m < messages; ++m) payloads.push_back(encode_observation_frame(batch(m)));
    // Sizes are summed here because publishing moves the strings away.
    for (const auto& p : payloads) payload_bytes += p.size();
    mqtt::testing::Publisher pub(broker.url());
    const auto start = Steady::now();
    for (auto& p : payloads) pub.publish("vantor/bench/observations", std::move(p));
    // The clock stops when the table has accepted everything, not when the last publish returns.
    wait_for([&] { return rx.status().accepted_observations >= total; });
    const double s = seconds_since(start);
    std::printf("broker -> table: %zu observations in %zu messages (%zu bytes) in %.3f s: %.0f observations/s\n",
                total, messages, payload_bytes, s, total / s);
    // The loop must still be running for stop() to complete; only then may the guard go and the
    // thread be joined.
    asio::co_spawn(ioc, rx.stop(), asio::use_future).get();
    guard.reset();
    runner.join();
    pool.join();
  }

  {  // table -> broker
    // Declared before the table, so it is destroyed after it: the table holds a pointer to it as
    // its sink.
    forward::Forwarder fwd(root);
    realtime::TargetTable table(1);
    table.set_accepted_sink(&fwd);
    fwd.start({});
    fwd.save_and_apply({true, broker.url(), "bench", "", ""});
    wait_for([&] { return fwd.status().state == forward::kStateConnected; });
    // Written by the subscriber's callback and read by this thread, hence atomic.
    std::atomic<std::size_t> received{0};
    mqtt::Client spy({*mqtt::parse_broker_url(broker.url()), "vantor-bench-spy", "", "", "vantor/bench/#"},
                     {[](const mqtt::Event&) {},
                      [&](std::string_view, std::string_view payload) {
                        std::uint64_t n = 0;
                        // Skips the four-byte length prefix and reads only the leading observation
                        // count, which keeps the subscriber's own cost low.
                        realtime::wire::Reader r(payload.substr(4));
                        if (r.varint_u64(n)) received += n;
                      },
                      {}});
    spy.start();
    // Gives the subscriber time to connect and subscribe before the first message goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Steady::now();
    // After batch m, (m + 1) * 500 observations have been applied. Those neither published nor
    // dropped are still under way, and the loop goes on while they number below 32,768, which is
    // at most 65 whole batches.
    for (std::size_t m = 0; m < messages; ++m) {
      const auto list = batch(m);
      table.lock()->apply_batch(list, realtime::now_ms(), realtime::Origin::Receiver);
      // The hand-off holds 65,536: the applier waits for the batcher as a receiver's input would pace it.
      wait_for([&] { return (m + 1) * kPerMessage - fwd.status().published - fwd.status().dropped < 32768; });
    }
    // Dropped observations never reach the subscriber, so they have to count towards the total for
    // this wait to end.
    wait_for([&] { return received + fwd.status().dropped >= total; });
    const double s = seconds_since(start);
    std::printf("table -> broker: %zu observations received by a subscriber in %.3f s: %.0f observations/s "
                "(dropped %llu)\n",
                received.load(), s, received / s, static_cast<unsigned long long>(fwd.status().dropped));
    spy.stop();
    fwd.stop();
  }

  {  // the same bytes with the broker's own clients
    const auto file = root / "payload.bin";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // mosquitto_pub reads it.
    std::ofstream(file, std::ios::binary) << encode_observation_frame(batch(0));
    const std::string port = std::to_string(broker.port());
    const auto start = Steady::now();
    // The subscriber starts in the background and exits after `messages` messages; the sleep lets
    // it subscribe first, and the final wait holds the shell until it has finished.
    const std::string cmd = "mosquitto_sub -h 127.0.0.1 -p " + port + " -t vantor/cli/observations -C " +
                            std::to_string(messages) + " > /dev/null & sleep 0.3; mosquitto_pub -h 127.0.0.1 -p " +
                            port + " -t vantor/cli/observations -f " + file.string() + " --repeat " +
                            std::to_string(messages) + "; wait";
    if (std::system(cmd.c_str()) != 0) std::printf("mosquitto_pub/mosquitto_sub failed\n");
    // Takes the script's fixed sleep back out; process start-up stays in the figure.
    const double s = seconds_since(start) - 0.3;
    std::printf("mosquitto_pub -> mosquitto_sub: %zu messages of the same payload in %.3f s: %.0f observations/s\n",
                messages, s, total / s);
  }
  std::filesystem::remove_all(root);
}
