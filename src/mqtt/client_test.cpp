/*
 * Tests the settings checks with tables of good and bad text, and the client against a real
 * connection. The client tests start a TestBroker or pick a port with no broker, then run a Client
 * whose handlers write into a Recorder. As those handlers run on the client thread, the tests poll
 * the Recorder through eventually() and share its data under a mutex.
 */
#include "mqtt/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "mqtt/test_broker.h"

namespace vantor::mqtt {
namespace {

TEST(BrokerUrl, AcceptsHostAndPortOnly) {
  struct Case {
    std::string_view url;
    std::optional<BrokerAddress> expected;
  };
  // The rejected rows reach different checks. "h:65536" has an allowed length but fails the range,
  // "1883/path" is too long for a port, "user:pw@h" holds characters no host may have, and "[::1"
  // lacks its closing bracket.
  const Case cases[] = {
      {"mqtt://127.0.0.1:1883", BrokerAddress{"127.0.0.1", 1883, false}},
      {"mqtts://broker.example-site.org:8883", BrokerAddress{"broker.example-site.org", 8883, true}},
      {"mqtt://[::1]:1", BrokerAddress{"::1", 1, false}},
      {"mqtt://h:65535", BrokerAddress{"h", 65535, false}},
      {"mqtt://h:65536", std::nullopt},
      {"mqtt://h:0", std::nullopt},
      {"mqtt://h", std::nullopt},
      {"mqtt://:1883", std::nullopt},
      {"MQTT://h:1883", std::nullopt},
      {"tcp://h:1883", std::nullopt},
      {"mqtt://user:pw@h:1883", std::nullopt},
      {"mqtt://h:1883/path", std::nullopt},
      {"mqtt://[::1:1883", std::nullopt},
      {"mqtt://[zz]:1883", std::nullopt},
      {"mqtt://h h:1883", std::nullopt},
      {"mqtt://-h:1883", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_broker_url(c.url), c.expected);
  }
}

TEST(TopicFilter, WildcardsTakeWholeLevels) {
  for (std::string_view ok : {"vantor/+/observations", "#", "a/#", "+", "a//b", "/", "站点/观测"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(is_topic_filter(ok));
  }
  // The views are spelled out because "a\0b" needs its length of 3; built from a plain literal, it
  // would end at the NUL and pass as "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("a/#/b"), std::string_view("a+/b"),
                               std::string_view("a/b#"), std::string_view("##"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_topic_filter(bad));
  }
  // Checks both sides of the limit: exactly kMaxTopicBytes passes and one more byte fails.
  EXPECT_TRUE(is_topic_filter(std::string(kMaxTopicBytes, 'a')));
  EXPECT_FALSE(is_topic_filter(std::string(kMaxTopicBytes + 1, 'a')));
}

TEST(ClientId, LettersDigitsHyphensUnderscores) {
  EXPECT_TRUE(is_client_id("vantor-0a1b_C"));
  EXPECT_TRUE(is_client_id(std::string(kMaxClientIdBytes, 'x')));
  EXPECT_FALSE(is_client_id(std::string(kMaxClientIdBytes + 1, 'x')));
  // The dot is valid in a host name but not here, and the bytes of "站" lie outside the ASCII
  // ranges.
  for (std::string_view bad : {"", "a b", "a.b", "a/b", "站"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_client_id(bad));
  }
  const std::string id = new_client_id();
  EXPECT_TRUE(id.starts_with("vantor-")) << id;
  // Seven characters of prefix plus two hex digits for each of six bytes make 19.
  EXPECT_EQ(id.size(), 19u);
  EXPECT_TRUE(is_client_id(id));
  // With 48 random bits, two equal ids in a row are practically impossible.
  EXPECT_NE(id, new_client_id());
}

// Collects the events of a client; the handlers run on the client thread.
struct Recorder {
  // Guards both vectors, which the client thread fills while the test thread reads them.
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> messages;
  // The handlers capture this, so a Recorder must outlive its Client. The tests declare it first,
  // so the client is destroyed, and its thread joined, before the Recorder goes away. The last
  // handler is left empty.
  Client::Handlers handlers() {
    return {[this](const Event& e) {
              std::lock_guard lock(mu);
              events.push_back(e);
            },
            [this](std::string_view, std::string_view payload) {
              std::lock_guard lock(mu);
              // Builds an owned string, since the payload view is valid only during the callback.
              messages.emplace_back(payload);
            },
            {}};
  }
  bool has(Event::Kind kind) {
    std::lock_guard lock(mu);
    for (const auto& e : events)
      if (e.kind == kind) return true;
    return false;
  }
  // Searches from the newest event, because the client keeps retrying and may record several
  // losses. Without any, the result is empty.
  std::string last_error() {
    std::lock_guard lock(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->kind == Event::Kind::Lost) return it->error;
    return {};
  }
};

// Polls every 10 ms and gives up after 30 seconds. No lock is held around done(), so the predicate
// must take the Recorder's mutex itself, directly or through has().
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Client, WrongPasswordIsRefusedInChineseWithoutTheSecret) {
  testing::TestBroker broker("station", "right-secret");
  Recorder rec;
  Client client({*parse_broker_url(broker.url()), "vantor-test", "station", "wrong-secret-42", "#"}, rec.handlers());
  client.start();
  ASSERT_TRUE(eventually([&] { return rec.has(Event::Kind::Lost); }));
  // Joins the client thread, so no further events can arrive while the checks below read them.
  client.stop();
  const std::string error = rec.last_error();
  EXPECT_EQ(error, "MQTT 服务器拒绝连接：未获授权，请检查用户名和密码");
  // Both the right and the wrong password contain "secret", so one search covers either leaking
  // into the text.
  EXPECT_EQ(error.find("secret"), std::string::npos);
  EXPECT_FALSE(rec.has(Event::Kind::Ready));
}

TEST(Client, RightPasswordSubscribesAndReceives) {
  testing::TestBroker broker("station", "right-secret");
  Recorder rec;
  Client client({*parse_broker_url(broker.url()), "vantor-test", "station", "right-secret", "t/#"}, rec.handlers());
  client.start();
  // Publishing must wait for Ready: the message is not retained, so one sent before the
  // subscription existed would not be delivered.
  ASSERT_TRUE(eventually([&] { return rec.has(Event::Kind::Ready); }));
  const std::string cmd = "mosquitto_pub -p " + std::to_string(broker.port()) +
                          " -h 127.0.0.1 -u station -P right-secret -t t/a -m hello";
  // Needs the mosquitto_pub command on the PATH; a non-zero status ends the test here instead of
  // waiting for a message.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rec.mu);
    return !rec.messages.empty();
  }));
  EXPECT_EQ(rec.messages.front(), "hello");
}

TEST(Client, NoBrokerIsAnErrorThenStopIsPrompt) {
  Recorder rec;
  Client client({{"127.0.0.1", testing::free_port(), false}, "vantor-test", "", "", ""}, rec.handlers());
  client.start();
  ASSERT_TRUE(eventually([&] { return rec.has(Event::Kind::Lost); }));
  // Only the prefix is compared, since the rest is the system's own error text. It is the "cannot
  // connect" prefix because no acknowledgement ever set connected.
  EXPECT_TRUE(rec.last_error().starts_with("无法连接 MQTT 服务器")) << rec.last_error();
  client.stop();
  // Returns early because stopping_ stays set, so no second thread is started.
  client.start();  // stop() is final
  EXPECT_FALSE(rec.has(Event::Kind::Ready));
}

}  // namespace
}  // namespace vantor::mqtt
