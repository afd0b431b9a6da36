// The "mqtt" transport against a real broker of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mqtt/test_broker.h"
#include "realtime/wire.h"
#include "remote_id_testing.h"
#include "test_harness.h"

namespace vantor::receiver {
namespace {

using namespace testing;
using mqtt::testing::Publisher;
using mqtt::testing::TestBroker;
namespace rt = rid::testing;
using realtime::wire::encode_observation_frame;

// The target is pasted in unescaped, so it must hold no quote or backslash. Receiver and epoch are
// the same for each call, which leaves the sequence to tell one target's observations apart.
std::string obs_json(const std::string& target, std::uint64_t seq) {
  return R"({"target_id":")" + target + R"(","receiver_id":"rx1","source_epoch":1,"sequence":)" +
         std::to_string(seq) + R"(,"longitude":116.4,"latitude":39.9,"altitude_m":120,"heading_deg":45})";
}


// The topic is left unset, so a receiver configured here subscribes to kDefaultTopic. A test that
// wants to be heard must publish under a topic which that filter matches.
ReceiverConfig mqtt_config(const TestBroker& broker, Format format) {
  ReceiverConfig c;
  c.enabled = true;
  c.transport = Transport::Mqtt;
  c.format = format;
  c.brokerUrl = broker.url();
  c.clientId = "vantor-test-rx";
  return c;
}

// The table stays locked until this returns, since `access` lives through the scan. It is called
// again and again from eventually(), so it must not wait for anything itself.
bool has_target(Harness& h, const std::string& id) {
  auto access = h.table.lock();
  auto update = access->build_update(std::nullopt, h.table.clock().now_ms());
  for (const auto& t : update->targets)
    if (t.observation.target_id == id) return true;
  return false;
}

TEST(MqttTransport, ReceivesEachFormatFromTheSubscribedTopic) {
  struct Case {
    std::string name;
    Format format;
    std::string payload;
    std::string target;
  };
  // The target looked for is the last frame of its payload, so seeing it shows that the framing
  // went through to the end. "JL2" has no line feed and is completed only by the end of the
  // payload.
  const Case cases[] = {
      {"json-lines, two lines, the last without a line feed", Format::JsonLines,
       obs_json("JL1", 1) + "\n" + obs_json("JL2", 1), "JL2"},
      {"postcard, two frames", Format::Postcard,
       encode_observation_frame({{"PC1", "rx", 1, 1, 116.0, 39.0, 3.0f, 4.0f}}) +
           encode_observation_frame({{"PC2", "rx", 1, 1, 116.0, 39.0, 3.0f, 4.0f}}),
       "PC2"},
      {"remote-id", Format::RemoteId,
       rt::line("AA:01", rt::bluetooth(rt::pack({rt::basic_id("SN-MQTT"), rt::location_at(30, 120, 10, 0)}))) + "\n",
       "SN-MQTT"},
  };
  // One broker serves the three cases, but each gets a fresh Harness, so rejected_frames starts
  // from zero. The broker is declared first and therefore outlives every client.
  TestBroker broker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.apply(mqtt_config(broker, c.format));
    // Publishing has to wait for this state: a broker does not pass on an ordinary message to a
    // client that subscribes later.
    ASSERT_TRUE(h.wait_state(kStateMqttSubscribed));
    EXPECT_EQ(h.status().endpoint, broker.url());
    EXPECT_EQ(h.status().subscription, std::string(kDefaultTopic));
    Publisher pub(broker.url());
    pub.publish("vantor/site-a/observations", c.payload);
    pub.publish("elsewhere/observations", obs_json("NOT-SUBSCRIBED", 1));
    ASSERT_TRUE(eventually([&] { return has_target(h, c.target); }));
    const auto s = h.status();
    EXPECT_EQ(s.rejected_frames, 0u);
    EXPECT_FALSE(has_target(h, "NOT-SUBSCRIBED"));
  }
}

TEST(MqttTransport, PayloadOfTwoMebibytesIsFramedOneByteMoreIsRefused) {
  // Lines of one observation each, padded with spaces to exactly the size asked for.
  const auto payload = [](std::size_t size) {
    std::string p;
    // The ids wrap after 50, which bounds the number of targets, while the sequence keeps rising,
    // so a repeated id carries a newer observation. The loop stops once at most half of
    // kJsonLineLimit is left to fill.
    for (int i = 0; p.size() + kJsonLineLimit / 2 < size; ++i) p += obs_json("BIG" + std::to_string(i % 50), i) + "\n";
    p += obs_json("EDGE", 1);
    // The spaces belong to the "EDGE" line. With its padding and line feed it takes what the loop
    // left over, at most half the line limit, so the line length is not what gets refused. One
    // byte is held back for the line feed.
    p.append(size - p.size() - 1, ' ');
    return p + "\n";
  };
  ASSERT_EQ(kMaxMqttPayload, 2097152u);
  TestBroker broker;
  Harness h;
  h.apply(mqtt_config(broker, Format::JsonLines));
  ASSERT_TRUE(h.wait_state(kStateMqttSubscribed));
  Publisher pub(broker.url());
  // The oversized payload goes first, so that the zero counts below are checked before anything
  // has been decoded.
  pub.publish("vantor/a/observations", payload(2097152 + 1));
  ASSERT_TRUE(eventually([&] { return h.status().rejected_frames == 1; }))
      << pub.sent() << " " << h.status().received_bytes << " " << h.status().decoded_frames;
  // The payload begins with complete lines, so zero shows that it was refused whole and not cut at
  // the limit.
  EXPECT_EQ(h.status().decoded_frames, 0u);
  EXPECT_EQ(h.table_accepted(), 0u);
  pub.publish("vantor/a/observations", payload(2097152));
  ASSERT_TRUE(eventually([&] { return has_target(h, "EDGE"); }));
  EXPECT_EQ(h.status().rejected_frames, 1u);
  // A refused payload still counts as received: 2097153 + 2097152 = 4194305 bytes.
  EXPECT_EQ(h.status().received_bytes, 2u * 2097152 + 1);
}

TEST(MqttTransport, BrokerStoppedAndStartedAgainIsReportedAndResubscribed) {
  TestBroker broker;
  Harness h;
  h.apply(mqtt_config(broker, Format::JsonLines));
  ASSERT_TRUE(h.wait_state(kStateMqttSubscribed));
  broker.stop();
  // Error and state are read from one copy of the status, so they describe the same moment.
  ASSERT_TRUE(eventually([&] {
    const auto s = h.status();
    return s.last_error.has_value() && s.state != kStateMqttSubscribed;
  }));
  const auto down = h.status();
  // Which text is seen depends on timing: the loss itself, or a reconnection attempt that has
  // already failed.
  EXPECT_TRUE(down.last_error->starts_with("与 MQTT 服务器的连接已断开") ||
              down.last_error->starts_with("无法连接 MQTT 服务器"))
      << *down.last_error;
  // Over MQTT the field is present but empty while nothing is subscribed; Receiver::status()
  // removes it only for the other transports.
  EXPECT_EQ(down.subscription, "");
  broker.start();
  // The longer wait leaves room for the retry delay between connection attempts.
  ASSERT_TRUE(h.wait_state(kStateMqttSubscribed, std::chrono::seconds(30)));
  Publisher pub(broker.url());
  pub.publish("vantor/a/observations", obs_json("AFTER", 1));
  ASSERT_TRUE(eventually([&] { return has_target(h, "AFTER"); }));
}

TEST(MqttTransport, PasswordIsKeptOwnerOnlyAndNeverReturned) {
  const std::string secret = "pw-5f1c-never-shown";
  TestBroker broker("station-a", secret);
  Harness h;
  Served s(h);
  auto body = config_to_json(mqtt_config(broker, Format::JsonLines));
  // passwordSet is what a reply shows in place of the password; the request carries the password
  // itself.
  body.erase("passwordSet");
  body["username"] = "station-a";
  body["password"] = secret;
  auto r = s.post_config(body.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body.find(secret), std::string::npos);
  EXPECT_NE(r.body.find(R"("passwordSet":true)"), std::string::npos) << r.body;
  ASSERT_TRUE(h.wait_state(kStateMqttSubscribed));

  struct stat st {};
  ASSERT_EQ(::stat((h.root / kConfigFileName).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(h.root / kConfigFileName).find(secret), std::string::npos);

  // A save without the password keeps it: the receiver still gets in.
  body.erase("password");
  body["topic"] = "vantor/#";
  ASSERT_EQ(s.post_config(body.dump()).status, 200u);
  EXPECT_EQ(h.receiver->config().password, secret);
  // Waiting for the new topic, not just for the subscribed state, shows that the session started
  // by this save has logged in with the kept password.
  ASSERT_TRUE(eventually([&] { return s.status().value("subscription", nlohmann::json()) == "vantor/#"; }));
  for (const auto& path : {"/api/receiver/config", "/api/receiver/status", "/api/receiver/capture"}) {
    SCOPED_TRACE(path);
    const auto reply = s.get(path);
    EXPECT_EQ(reply.body.find(secret), std::string::npos);
  }
  EXPECT_EQ(nlohmann::json::parse(s.get("/api/receiver/config").body)["passwordSet"], true);

  // A wrong password is the broker's refusal, in Chinese, without the secret.
  body["password"] = "wrong-" + secret;
  ASSERT_EQ(s.post_config(body.dump()).status, 200u);
  ASSERT_TRUE(eventually([&] { return h.status().last_error.has_value(); }));
  EXPECT_EQ(*h.status().last_error, "MQTT 服务器拒绝连接：未获授权，请检查用户名和密码");
  // The wrong password contains the right one, so this search would find either of them in the
  // reply.
  EXPECT_EQ(s.get("/api/receiver/status").body.find(secret), std::string::npos);
}

// "mqtts" trusts the operating system's certificate authorities; OpenSSL's SSL_CERT_FILE names the file of them.
// Set while no client thread runs (it is read when a connection attempt begins).
class TrustedCaFile {
 public:
  explicit TrustedCaFile(const std::filesystem::path& file) {
    // The old value is copied because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedCaFile() {
    if (old_) ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }

 private:
  // Empty when the variable was not set, so the destructor can tell that from a variable set to an
  // empty text.
  std::optional<std::string> old_;
};

TEST(MqttTransport, MqttsSubscribesWhenTheBrokersAuthorityIsTrustedAndRefusesOtherwise) {
  mqtt::testing::TestCa ca;
  mqtt::testing::TestCa stranger;
  TestBroker broker({}, {}, ca.listener_options());
  ASSERT_TRUE(broker.url().starts_with("mqtts://127.0.0.1:")) << broker.url();
  {
    SCOPED_TRACE("another authority: no connection, a Chinese TLS error");
    // Declared before the Harness and so destroyed after it: the client thread has ended by the
    // time the variable changes back.
    TrustedCaFile trust(stranger.ca_file());
    Harness h;
    h.apply(mqtt_config(broker, Format::JsonLines));
    ASSERT_TRUE(eventually([&] { return h.status().last_error.has_value(); }));
    const auto s = h.status();
    EXPECT_EQ(*s.last_error, "无法连接 MQTT 服务器：TLS 握手或证书验证失败");
    EXPECT_NE(s.state, kStateMqttSubscribed);
    EXPECT_EQ(s.subscription, "");
  }
  {
    SCOPED_TRACE("the broker's authority: subscribed over TLS, and messages arrive");
    TrustedCaFile trust(ca.ca_file());
    Harness h;
    h.apply(mqtt_config(broker, Format::JsonLines));
    ASSERT_TRUE(h.wait_state(kStateMqttSubscribed)) << h.status().last_error.value_or("");
    EXPECT_EQ(h.status().endpoint, broker.url());
    Publisher pub(broker.url());
    pub.publish("vantor/tls/observations", obs_json("OVER-TLS", 1));
    ASSERT_TRUE(eventually([&] { return has_target(h, "OVER-TLS"); }));
  }
}

TEST(MqttTransport, ConfigurationIsValidated) {
  Harness h;
  Served s(h);
  // The object is left open; each case below adds its broker address, further keys and the closing
  // brace.
  const std::string base = R"({"enabled":true,"transport":"mqtt","brokerUrl":)";
  // In turn: a scheme other than MQTT's, a "#" that is not the last level of the topic, a space in
  // the client id, and a user name in which the JSON escape \n becomes a line feed.
  for (const std::string& bad : {base + R"("http://h:1"})", base + R"("mqtt://h:1","topic":"a/#/b"})",
                                 base + R"("mqtt://h:1","clientId":"a b"})",
                                 base + R"("mqtt://h:1","username":"a\nb"})"}) {
    SCOPED_TRACE(bad);
    const auto r = s.post_config(bad);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"MQTT 服务器地址、主题、客户端标识或账号无效"})");
  }
  // Success means saved and applied, not connected: applying only starts the task, so an
  // unreachable host is accepted too.
  EXPECT_EQ(s.post_config(base + R"("mqtts://broker.example:8883"})").status, 200u);
}

}  // namespace
}  // namespace vantor::receiver
