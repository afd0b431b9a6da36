// Forwarding between two in-process stations through a real broker of the test's own.
#include "forward/forward.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/json.h"
#include "forward/routes.h"
#include "mqtt/test_broker.h"
#include "test_harness.h"

namespace vantor::forward {
namespace {

using mqtt::testing::TestBroker;
using receiver::testing::eventually;
using receiver::testing::fresh_dir;

std::string obs_json(const std::string& target, std::uint64_t seq) {
  return R"({"target_id":")" + target + R"(","receiver_id":"rx1","source_epoch":1,"sequence":)" +
         std::to_string(seq) + R"(,"longitude":116.4,"latitude":39.9,"altitude_m":120,"heading_deg":45})";
}

// One station: its receiver, its table and its forwarder (declared first: it outlives the table it is the sink of).
struct Station {
  // The sink is set before the batcher starts, so an observation the table accepts from here on
  // has a forwarder to go to. Starting from an empty LoadedConfig leaves forwarding disabled until
  // forward_to saves a configuration.
  explicit Station(const std::string& name) : dir(fresh_dir("forward-" + name)), forwarder(dir) {
    h.table.set_accepted_sink(&forwarder);
    forwarder.start({});
  }
  // The receiver stops first so that it feeds the table no more, then the forwarder joins its
  // threads. The directory goes last, because saves write the configuration file there.
  ~Station() {
    h.run(h.receiver->stop());
    forwarder.stop();
    std::filesystem::remove_all(dir);
  }
  void forward_to(const TestBroker& broker, const std::string& station) {
    // ASSERT_TRUE returns from this helper alone. A failure is recorded, but the calling test
    // carries on with its next statement.
    ASSERT_TRUE(forwarder.save_and_apply({true, broker.url(), station, "", ""}));
    ASSERT_TRUE(eventually([&] { return forwarder.status().state == kStateConnected; }));
  }
  void subscribe(const TestBroker& broker) {
    receiver::ReceiverConfig c;
    c.enabled = true;
    c.transport = receiver::Transport::Mqtt;
    c.format = receiver::Format::Postcard;
    c.brokerUrl = broker.url();
    // The station's address supplies the client id because an MQTT broker closes an existing
    // session when another client connects under the same id, and a test may run several stations.
    c.clientId = "vantor-rx-" + std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000);
    h.apply(c);
    ASSERT_TRUE(h.wait_state(receiver::kStateMqttSubscribed));
  }
  std::optional<realtime::Observation> target(const std::string& id) {
    // The table stays locked until the matching observation has been copied into the return value.
    // Appliers wait meanwhile, which is why callers poll with short calls.
    auto access = h.table.lock();
    const auto update = access->build_update(std::nullopt, h.table.clock().now_ms());
    for (const auto& t : update->targets)
      if (t.observation.target_id == id) return t.observation;
    return std::nullopt;
  }

  std::filesystem::path dir;
  Forwarder forwarder;
  receiver::testing::Harness h;
};

// Every topic a message was published to, seen by a client subscribed to everything.
struct Spy {
  // Waits for the Ready event before returning, so that a test counts from its first publish on.
  // EXPECT is used because a gtest ASSERT cannot return from a constructor.
  explicit Spy(const TestBroker& broker)
      : client({*mqtt::parse_broker_url(broker.url()), "vantor-spy", "", "", "#"},
               {[this](const mqtt::Event& e) {
                  if (e.kind == mqtt::Event::Kind::Ready) ready = true;
                },
                [this](std::string_view topic, std::string_view) {
                  std::lock_guard lock(mu);
                  topics.emplace_back(topic);
                },
                {}}) {
    client.start();
    EXPECT_TRUE(eventually([this] { return ready.load(); }));
  }
  std::size_t count(std::string_view topic) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(topics.begin(), topics.end(), topic));
  }
  std::size_t total() {
    std::lock_guard lock(mu);
    return topics.size();
  }
  // Guards topics, which the client's callback appends to while the test thread counts.
  std::mutex mu;
  std::vector<std::string> topics;
  std::atomic<bool> ready{false};
  // Declared last: it is built after the mutex, list and flag its callbacks use, and destroyed
  // before them.
  mqtt::Client client;
};

TEST(Forwarding, OwnObservationsReachTheOtherStationAndNothingComesBack) {
  TestBroker broker;
  Spy spy(broker);
  Station a("A"), b("B");
  a.forward_to(broker, "site-A");
  b.forward_to(broker, "site-B");
  b.subscribe(broker);  // B takes in what A forwards; A's receiver reads its own sensors

  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(a.h.receiver->decode_frame(receiver::Format::JsonLines, obs_json("DRONE-" + std::to_string(i), 1)),
              receiver::Receiver::FrameResult::Decoded);
  ASSERT_TRUE(eventually([&] { return b.target("DRONE-3").has_value() && b.target("DRONE-1").has_value(); }));
  const auto seen = *b.target("DRONE-1");
  // The station name is put in front of the receiver id, "site-A" and "rx1" giving "site-A_rx1".
  // Station names may not hold an underscore, so the first one marks where the name ends.
  EXPECT_EQ(seen.receiver_id, "site-A_rx1");
  EXPECT_DOUBLE_EQ(seen.longitude, 116.4);
  // Covers DRONE-2 as well, which the wait above does not look for.
  EXPECT_EQ(a.forwarder.status().published, 3u);

  // B accepted them over MQTT: it forwards none of them back, now or later.
  ASSERT_TRUE(eventually([&] { return spy.count("vantor/site-A/observations") >= 1; }));
  // Three intervals of 100 ms give B's batcher several turns to send something back. Without the
  // wait the zero counts below could merely mean that it had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kBatchIntervalMs));
  EXPECT_EQ(b.forwarder.status().published, 0u);
  EXPECT_EQ(spy.count("vantor/site-B/observations"), 0u);
  // Every message the spy saw was on A's topic, so nothing was published under an unexpected name
  // either.
  EXPECT_EQ(spy.total(), spy.count("vantor/site-A/observations"));
}

TEST(Forwarding, BrokerDownDropsTheOldestBeyondTheLimitThenResumes) {
  TestBroker broker;
  Station a("A");
  a.forward_to(broker, "site-A");
  broker.stop();
  // The load must begin after the client has noticed the loss; otherwise early batches could still
  // count as published and the zero below would not hold.
  ASSERT_TRUE(eventually([&] { return a.forwarder.status().state != kStateConnected; }));
  // About 45 bytes an observation: 30 rounds of 4000 are more than twice what the queue holds.
  std::string lines;
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 4000; ++i) {
      // Each round reuses the same 4000 ids with the sequence one higher, so a round brings newer
      // observations and not repeats.
      lines = obs_json("T" + std::to_string(i), static_cast<std::uint64_t>(round) + 1);
      a.h.receiver->decode_frame(receiver::Format::JsonLines, lines);
    }
    // Gives the batcher its interval to empty the hand-off between rounds, so that the load
    // reaches the queue with the byte limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(kBatchIntervalMs));
  }
  ASSERT_TRUE(eventually([&] { return a.forwarder.status().dropped > 0; }));
  const auto down = a.forwarder.status();
  EXPECT_LE(down.queued_bytes, kMaxQueuedBytes);
  // Whole batches are let go, so a full queue should lie within one batch of the limit. With 64
  // bytes allowed for an observation that is 2097152 - 64 * 500 = 2065152 bytes.
  EXPECT_GT(down.queued_bytes, kMaxQueuedBytes - 64 * kBatchObservations);
  EXPECT_EQ(down.published, 0u);
  ASSERT_TRUE(down.last_error.has_value());
  EXPECT_EQ(kMaxQueuedBytes, 2097152u);

  // A's settings are not applied again, so the connection awaited below is its client's own
  // reconnect.
  broker.start();
  Station b("B");
  b.subscribe(broker);
  ASSERT_TRUE(eventually([&] { return a.forwarder.status().state == kStateConnected; }));
  ASSERT_TRUE(eventually([&] { return a.forwarder.status().queued_bytes == 0; }));
  EXPECT_GT(a.forwarder.status().published, 0u);
  // What is still queued after the drops is the newest: the last round reaches B.
  a.h.receiver->decode_frame(receiver::Format::JsonLines, obs_json("LATEST", 1));
  ASSERT_TRUE(eventually([&] { return b.target("LATEST").has_value(); }));
}

TEST(ForwardRoutes, ConfigIsValidatedKeptOwnerOnlyAndNeverShowsThePassword) {
  const auto root = fresh_dir("forward-routes");
  Forwarder forwarder(root);
  BlockingPool pool(1);
  forwarder.start({});
  {
    // The routes hold references to the forwarder and the pool. This inner scope ends the service
    // before either of them goes.
    http::testing::TestService service(http::ServiceParts{nullptr, {}, forward_routes(forwarder, pool)});
    const auto post = [&](const std::string& body) {
      return http::testing::request(service.port(), "POST", "/api/forward/config",
                                    {{"content-type", "application/json"}}, body);
    };
    // Exactly kMaxStationName characters: accepted as it is in the last case, refused with one
    // more in the first.
    const std::string name32(32, 'n');
    struct Case {
      std::string body;
      unsigned status;
    };
    // 422 means that the body could not be read as a configuration, here because of an unknown
    // key; 400 means that it was read but a field broke its rule. A disabled configuration passes
    // with an empty name because validation skips it. The last case must stay last: the checks
    // below rely on its stored password.
    const Case cases[] = {
        {R"({"enabled":true,"brokerUrl":"mqtt://127.0.0.1:1","stationName":")" + name32 + "n\"}", 400},
        {R"({"enabled":true,"brokerUrl":"mqtt://127.0.0.1:1","stationName":"a_b"})", 400},
        {R"({"enabled":true,"brokerUrl":"mqtt://127.0.0.1:1","stationName":""})", 400},
        {R"({"enabled":true,"brokerUrl":"http://h:1","stationName":"a"})", 400},
        {R"({"enabled":true,"stationName":"a","extra":1})", 422},
        {R"({"enabled":false,"stationName":""})", 200},
        {R"({"enabled":true,"brokerUrl":"mqtt://127.0.0.1:1","stationName":")" + name32 +
             R"(","username":"u","password":"pw-secret-77"})",
         200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      const auto r = post(c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      // Checked for every reply, including the successful one that returns the saved
      // configuration.
      EXPECT_EQ(r.body.find("pw-secret-77"), std::string::npos);
      if (c.status == 400) {
        EXPECT_EQ(r.body, vantor::error_json(kInvalidMessage));
      }
    }
    struct stat st {};
    ASSERT_EQ(::stat((root / kConfigFileName).c_str(), &st), 0);
    // The mask leaves only the permission bits: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A save without the password keeps it.
    ASSERT_EQ(post(R"({"enabled":true,"brokerUrl":"mqtt://127.0.0.1:2","stationName":"b","username":"u"})").status,
              200u);
    // Read from the forwarder itself, since a reply shows only whether a password is set.
    EXPECT_EQ(forwarder.config().password, "pw-secret-77");
    const auto got = http::testing::request(service.port(), "GET", "/api/forward/config", {});
    // The whole text is compared, so the order of the keys is part of what is checked.
    EXPECT_EQ(got.body, R"({"enabled":true,"brokerUrl":"mqtt://127.0.0.1:2","stationName":"b","username":"u",)"
                        R"("passwordSet":true})");
    const auto status = nlohmann::json::parse(
        http::testing::request(service.port(), "GET", "/api/forward/status", {}).body);
    EXPECT_EQ(status["published"], 0);
    EXPECT_TRUE(status.contains("dropped") && status.contains("lastError") && status.contains("state"));
    // A foreign Origin header is refused by the guard around the route, even for a plain read.
    EXPECT_EQ(http::testing::request(service.port(), "GET", "/api/forward/status", {{"origin", "http://evil.example"}})
                  .status,
              403u);
  }
  forwarder.stop();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vantor::forward
