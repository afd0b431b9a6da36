// The receiver routes over real HTTP: guard, JSON extraction, replies and their key order, saves and ports.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "test_harness.h"

// Configurations here spell out the fields of the serial, UDP and TCP transports; the MQTT fields keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantor::receiver {
namespace {

using namespace testing;
using http::testing::Headers;

const std::string kDefaultConfigJson =
    R"({"enabled":false,"transport":"serial","format":"raw","serialPort":"","baudRate":115200,)"
    R"("bindIp":"127.0.0.1","port":8788,"brokerUrl":"","topic":"vantor/+/observations","clientId":"",)"
    R"("username":"","passwordSet":false})";

TEST(ReceiverRoutes, LocalOriginGuardOnEveryRoute) {
  Harness h;
  Served s(h);
  struct Case {
    const char* name;
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"no origin", {}, 200},
      {"station origin, same-origin fetch", {{"origin", "http://localhost:8787"}, {"sec-fetch-site", "same-origin"}}, 200},
      {"fetch site none", {{"sec-fetch-site", "none"}}, 200},
      {"foreign origin", {{"origin", "http://evil.example"}}, 403},
      {"origin with a slash", {{"origin", "http://127.0.0.1:8787/"}}, 403},
      {"origin with a high byte", {{"origin", "http://127.0.0.1:878\x80"}}, 403},
      {"cross-site fetch", {{"sec-fetch-site", "cross-site"}}, 403},
      {"same-site fetch", {{"sec-fetch-site", "same-site"}}, 403},
  };
  for (const auto& c : cases) {
    for (std::string path : {"/api/receiver/status", "/api/receiver/config", "/api/receiver/ports",
                             "/api/receiver/capture"}) {
      SCOPED_TRACE(std::string(c.name) + " " + path);
      const auto r = s.get(path, c.headers);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.body, "");
      }
    }
    SCOPED_TRACE(std::string(c.name) + " POST");
    Headers post_headers = c.headers;
    post_headers.emplace_back("content-type", "application/json");
    const auto r = s.post_config("{}", post_headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(ReceiverRoutes, RepliesAndTheirKeyOrder) {
  Harness h;
  Served s(h);
  auto r = s.get("/api/receiver/config");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_FALSE(r.has("cache-control"));  // the registry's security headers are not added here
  EXPECT_EQ(r.body, kDefaultConfigJson);
  EXPECT_EQ(s.get("/api/receiver/status").body,
            R"({"state":"stopped","endpoint":"","receivedBytes":0,"decodedFrames":0,"rejectedFrames":0,)"
            R"("acceptedObservations":0,"lastDataMs":null,"lastError":null,"captureHex":""})");
  EXPECT_EQ(s.get("/api/receiver/capture").body, R"({"encoding":"hex","bytes":0,"data":"","lastDataMs":null})");
  EXPECT_EQ(s.get("/api/receiver/ports").body.rfind(R"({"ports":[)", 0), 0u);

  h.receiver->record_bytes("{\n");
  const auto status = s.status();
  EXPECT_EQ(status["captureHex"], "7B 0A");
  EXPECT_EQ(status["receivedBytes"], 2);
  EXPECT_TRUE(status["lastDataMs"].is_number_unsigned());
  const auto capture = nlohmann::json::parse(s.get("/api/receiver/capture").body);
  EXPECT_EQ(capture["bytes"], 2);
  EXPECT_EQ(capture["data"], "7B 0A");
  EXPECT_EQ(capture["lastDataMs"], status["lastDataMs"]);

  r = s.post_config(R"({"enabled":false,"serialPort":"com9"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"saved":true,"config":{"enabled":false,"transport":"serial","format":"raw",)"
                    R"("serialPort":"COM9","baudRate":115200,"bindIp":"127.0.0.1","port":8788,"brokerUrl":"",)"
                    R"("topic":"vantor/+/observations","clientId":"","username":"","passwordSet":false}})");
  r = s.post_config(R"({"enabled":true,"transport":"udp","bindIp":"localhost"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":"接收监听 IP 或端口无效"})");
}

TEST(ReceiverRoutes, JsonExtractionRefusals) {
  Harness h;
  Served s(h);
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    unsigned status;
    std::string text_prefix;
  };
  const Headers json = {{"content-type", "application/json"}};
  const std::string padded_ok = "{" + std::string(4094, ' ') + "}";  // exactly 4096 bytes
  const Case cases[] = {
      {"no content type", {}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", {{"content-type", "text/plain"}}, "{}", 415, "Expected request"},
      {"json in the subtype's parameters only", {{"content-type", "text/plain; x=application/json"}}, "{}", 415,
       "Expected request"},
      // The operator's message, never the JSON library's text: the field's own message where one field's value is
      // wrong, otherwise one for the body as a whole.
      {"malformed", json, "{\"enabled\":", 400, R"({"error":"提交内容不是有效 JSON"})"},
      {"empty body", json, "", 400, R"({"error":"提交内容不是有效 JSON"})"},
      {"number out of range", json, R"({"port":1e999})", 400, R"({"error":"提交内容不是有效 JSON"})"},
      {"extra key", json, R"({"enabled":false,"//":"comment"})", 422, R"({"error":"接收配置无效"})"},
      {"repeated key", json, R"({"port":1,"port":2})", 422, R"({"error":"接收配置无效"})"},
      {"enum not listed", json, R"({"transport":"tcp"})", 422, R"({"error":"接收配置无效"})"},
      {"wrong type", json, R"({"enabled":"yes"})", 422, R"({"error":"接收配置无效"})"},
      {"not an object", json, "[1,2,3,4,5,6,7,8]", 422, R"({"error":"接收配置无效"})"},
      {"port over 16 bits", json, R"({"port":70000})", 422, R"({"error":"接收监听 IP 或端口无效"})"},
      {"bindIp not a string", json, R"([true,"udp","raw","",9600,5])", 422, R"({"error":"接收监听 IP 或端口无效"})"},
      {"baudRate a string", json, R"({"baudRate":"9600"})", 422,
       R"({"error":"请选择有效 COM 串口及波特率（1200–4000000）"})"},
      {"over 4096 bytes", json, "{" + std::string(4095, ' ') + "}", 413, ""},
      {"5000 bytes", json, std::string(5000, ' '), 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = s.post_config(c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    const bool json_reply = c.text_prefix.starts_with("{");
    EXPECT_EQ(r.header("content-type"), json_reply ? "application/json" : "text/plain; charset=utf-8");
    if (json_reply) {
      EXPECT_EQ(r.body, c.text_prefix);
    }
    EXPECT_EQ(r.body.rfind(c.text_prefix, 0), 0u) << r.body;
    EXPECT_FALSE(fs::exists(h.root / "receiver-config.json"));
  }
  // Accepted forms of the content type, and a body of exactly 4096 bytes.
  for (std::string type : {"application/json; charset=utf-8", "Application/JSON", "application/vnd.kivo+json"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(s.post_config("{}", {{"content-type", type}}).status, 200u);
  }
  EXPECT_EQ(s.post_config(padded_ok).status, 200u);
  EXPECT_EQ(s.get("/api/receiver/config").body, kDefaultConfigJson);
}

// A disabled configuration may hold any port name. Upper-casing "ΐ" (2 bytes) gives 6 bytes, so a body well under
// 4096 bytes can normalise to a file over the 8192 bytes a start reads: exactly 8192 is saved, 8193 is refused.
TEST(ReceiverRoutes, ANormalisedConfigurationMustFitTheFileLimit) {
  Harness h;
  Served s(h);
  const fs::path file = h.root / "receiver-config.json";
  const std::size_t base = config_file_text(ReceiverConfig{}).size();
  const std::size_t letters = (8192 - base) / 6;
  for (const std::size_t file_size : {std::size_t{8192}, std::size_t{8193}}) {
    SCOPED_TRACE(file_size);
    std::string port;
    for (std::size_t i = 0; i < letters; ++i) port += "ΐ";
    port.append(file_size - base - 6 * letters, 'a');
    const std::string body = R"({"enabled":false,"serialPort":")" + port + "\"}";
    ASSERT_LE(body.size(), 4096u);
    const auto r = s.post_config(body);
    if (file_size == 8192) {
      EXPECT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(fs::file_size(file), 8192u);
      fs::remove(file);
    } else {
      EXPECT_EQ(r.status, 413u) << r.body;
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

TEST(ReceiverRoutes, PostValidatesNormalisesSavesAndApplies) {
  Harness h;
  Served s(h);
  const fs::path file = h.root / "receiver-config.json";
  // Validation refusals write nothing.
  struct Refusal {
    std::string body;
    std::string message;
  };
  const Refusal refusals[] = {
      {R"({"enabled":true,"serialPort":"COM0"})", std::string(kSerialInvalidMessage)},
      {R"({"enabled":true,"serialPort":"COM3","baudRate":1199})", std::string(kSerialInvalidMessage)},
      {R"({"enabled":true,"transport":"tcp-listen","port":0})", std::string(kListenInvalidMessage)},
      {R"({"enabled":true,"transport":"udp","bindIp":"127.0.0.1 "})", std::string(kListenInvalidMessage)},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    const auto res = s.post_config(r.body);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(nlohmann::json::parse(res.body), nlohmann::json({{"error", r.message}}));
    EXPECT_FALSE(fs::exists(file));
  }

  // A disabled configuration with an empty port and port 0 is saved as it is.
  auto res = s.post_config(R"({"enabled":false,"transport":"udp","port":0})");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(read_file(file), config_file_text(ReceiverConfig{false, Transport::Udp, Format::Raw, "", 115200,
                                                             "127.0.0.1", 0}));

  // An enabled serial port written " com7 " is stored as COM7; the file holds the reply's config with the password.
  res = s.post_config(R"([true,"serial","json-lines"," com7 ",9600])");
  ASSERT_EQ(res.status, 200u);
  const auto reply = nlohmann::ordered_json::parse(res.body);
  EXPECT_EQ(reply["config"]["serialPort"], "COM7");
  EXPECT_EQ(read_file(file), config_file_text(h.receiver->config()));
  EXPECT_EQ(config_to_json(h.receiver->config()), reply["config"]);
  EXPECT_EQ(s.get("/api/receiver/config").body, reply["config"].dump());
  EXPECT_EQ(h.receiver->config().serialPort, "COM7");
  // Applied: the receiver runs and, with no such device, retries.
  EXPECT_TRUE(h.wait_state(kStateDisconnected));
  EXPECT_FALSE(fs::exists(h.root / "receiver-config.tmp"));
}

TEST(ReceiverRoutes, AFailedWriteChangesNothing) {
  Harness h;
  Served s(h);
  ASSERT_EQ(s.post_config(R"({"enabled":false,"serialPort":"COM4"})").status, 200u);
  const std::string before = read_file(h.root / "receiver-config.json");
  h.receiver->record_bytes("abc");
  fs::create_directory(h.root / "receiver-config.tmp");  // the temporary file cannot be written
  const auto res = s.post_config(R"({"enabled":true,"serialPort":"COM5"})");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, R"({"error":"接收配置保存失败"})");
  EXPECT_EQ(read_file(h.root / "receiver-config.json"), before);
  EXPECT_EQ(h.receiver->config().serialPort, "COM4");
  const auto status = h.status();
  EXPECT_EQ(status.state, kStateStopped);
  EXPECT_EQ(status.received_bytes, 3u);  // no apply happened: nothing was reset
}

TEST(ReceiverRoutes, ConcurrentSavesRunOneAfterTheOther) {
  std::atomic<int> in_flight{0}, most{0};
  std::atomic<bool> on_pool{true};
  BlockingPool* pool = nullptr;
  Harness h([&](ReceiverEnv& env) {
    env.save_config = [&, real = env.save_config](const fs::path& root, const ReceiverConfig& c) {
      on_pool = on_pool && pool->get_executor().running_in_this_thread();
      const int now = ++in_flight;
      most = std::max(most.load(), now);
      // Gives a second writer time to enter if the save lock let it; a correct lock makes this wait run out.
      eventually([&] { return in_flight.load() > 1; }, std::chrono::milliseconds(300));
      auto ec = real(root, c);
      --in_flight;
      return ec;
    };
  });
  pool = &h.pool;
  Served s(h);
  std::vector<std::future<http::testing::ClientResponse>> replies;
  for (int i = 1; i <= 4; ++i)
    replies.push_back(std::async(std::launch::async, [&s, i] {
      return s.post_config(R"({"serialPort":"COM)" + std::to_string(i) + R"("})");
    }));
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(on_pool.load());
  // The last write is the configuration in memory.
  EXPECT_EQ(read_file(h.root / "receiver-config.json"), config_file_text(h.receiver->config()));
}

TEST(ReceiverRoutes, PortsAreListedOnTheBlockingPool) {
  std::atomic<bool> on_pool{false}, on_network{true};
  BlockingPool* pool = nullptr;
  asio::io_context* ioc = nullptr;
  Harness h([&](ReceiverEnv& env) {
    env.list_ports = [&] {
      on_pool = pool->get_executor().running_in_this_thread();
      on_network = ioc->get_executor().running_in_this_thread();
      return std::vector<std::string>{"COM33", "COM3"};
    };
  });
  pool = &h.pool;
  ioc = &h.ioc;
  Served s(h);
  EXPECT_EQ(s.get("/api/receiver/ports").body, R"({"ports":["COM33","COM3"]})");
  EXPECT_TRUE(on_pool.load());
  EXPECT_FALSE(on_network.load());
}

// The port list holds at most port_list_slots (here 1) of the pool's two threads: a second listing waits for the
// first, while a configuration save still finds a thread.
TEST(ReceiverRoutes, PortListingsBeyondTheirCapWaitWhileASaveRuns) {
  std::atomic<int> listings{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  Harness h([&](ReceiverEnv& env) {
    env.port_list_slots = 1;
    env.list_ports = [&] {
      if (++listings == 1) released.wait();
      return std::vector<std::string>{"COM3"};
    };
  });
  Served s(h);
  auto first = std::async(std::launch::async, [&s] { return s.get("/api/receiver/ports"); });
  eventually([&] { return listings.load() == 1; });
  auto second = std::async(std::launch::async, [&s] { return s.get("/api/receiver/ports"); });
  // Time for the second listing to start, were it not held back.
  EXPECT_FALSE(eventually([&] { return listings.load() > 1; }, std::chrono::milliseconds(300)));
  EXPECT_EQ(s.post_config(R"({"serialPort":"COM5"})").status, 200u);
  EXPECT_EQ(h.receiver->config().serialPort, "COM5");
  EXPECT_EQ(listings.load(), 1);
  release.set_value();
  EXPECT_EQ(first.get().body, R"({"ports":["COM3"]})");
  EXPECT_EQ(second.get().body, R"({"ports":["COM3"]})");
  EXPECT_EQ(listings.load(), 2);
}

TEST(ReceiverRoutes, AFailingEnumerationListsNothing) {
  Harness h([](ReceiverEnv& env) {
    env.list_ports = []() -> std::vector<std::string> { throw std::runtime_error("no device information"); };
  });
  Served s(h);
  const auto r = s.get("/api/receiver/ports");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ports":[]})");
}

TEST(ReceiverRoutes, UnusableFileAtStartUp) {
  Harness h;
  std::ofstream(h.root / "receiver-config.json") << R"({"enabled":true})";
  h.receiver->start(load(h.root));
  Served s(h);
  auto status = s.status();
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["lastError"], kStartupInvalidMessage);
  EXPECT_EQ(read_file(h.root / "receiver-config.json"), R"({"enabled":true})");
  // A disabled save keeps the message; an enabled one clears it.
  ASSERT_EQ(s.post_config("{}").status, 200u);
  EXPECT_EQ(s.status()["lastError"], kStartupInvalidMessage);
  ASSERT_EQ(s.post_config(R"({"enabled":true,"transport":"udp","port":1,"bindIp":"192.0.2.1"})").status, 200u);
  // 192.0.2.1 is not an address of this machine: the bind fails with the system's text, again every 2 s.
  ASSERT_TRUE(eventually([&] { return s.status()["state"] == "disconnected"; }));
  status = s.status();
  EXPECT_EQ(status["lastError"], "Cannot assign requested address (os error 99)");
}

}  // namespace
}  // namespace vantor::receiver
