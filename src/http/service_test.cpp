/*
 * Tests the HTTP service over real loopback sockets, with a stub registry whose jobs run on a real
 * database thread. In the Station tests a request passes the host and origin checks and then goes
 * to a table route, a static asset or the registry stub, whose echo reply shows the test how the
 * request was decoded. The tests that depend on timing hold a job or a file read on a latch or
 * future, so a fixed order of events replaces guesswork. Teardown order matters throughout: the
 * service ends first, then the database channel is told to stop, then its thread is joined and the
 * directory removed.
 */
#include "http/service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "http/testing.h"
#include "records/reply.h"
#include "registry_stub.h"
#include "store/database_thread.h"

namespace vantor::http {
namespace {

namespace fs = std::filesystem;
using testing::request;
using Json = nlohmann::json;
namespace bhttp = boost::beast::http;
using records::content_response;
using records::json_response;
using registry::testing::RegistryStub;

// Polls `done` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is checked at least once even with a zero
  // limit. A slow check can overrun the limit, because time is only looked at between checks.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Answers every registry request with the request itself, so tests can see what the frame handed over.
RegistryReply echo(const RegistryRequest& r) {
  // Fixed paths select the failures and special replies; other paths fall through to the JSON echo
  // at the end. This runs inside a database job, so the throw for "/throw" starts on the database
  // thread and not in the connection's code.
  if (r.path == "/boom") return store::ApiError::internal("磁盘已满");
  if (r.path == "/busy") return store::ApiError::sqlite(5, "database is locked");  // SQLITE_BUSY
  if (r.path == "/missing") return store::ApiError::not_found("档案不存在");
  if (r.path == "/throw") throw std::runtime_error("job failed");
  if (r.path == "/card") return content_response("text/html; charset=utf-8", "<p>", "a.html", "default-src 'none'");
  if (r.path == "/file") {
    // A download streamed from an unlinked file, larger than one chunk.
    FILE* f = std::tmpfile();
    // The size is 716,803 bytes. Every 4096th byte is overwritten with a letter that follows from
    // its position: offset 4096 gives 'b', and the last mark falls on offset 716,800. The final
    // byte, at 716,802, therefore stays 'z', and a chunk that is misplaced or cut short can show
    // up in the comparison.
    std::string data(700 * 1024 + 3, 'z');
    for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i / 4096 % 26);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
    auto reply = content_response("application/zip", {}, "x.zip");
    // The duplicate descriptor keeps the nameless temporary file alive after fclose below closes
    // the original. Both descriptors share one file offset, which stands at the end after the
    // write, so a reader must not assume that it starts at zero.
    reply.file = std::make_shared<platform::OwnedFile>(::dup(::fileno(f)), data.size());
    std::fclose(f);
    return reply;
  }
  // The JSON library keeps object keys sorted, so the dumped text is stable and tests may compare
  // it literally, as in {"hasBody":false,"method":"GET","path":"/","query":{}}.
  Json j{{"method", r.method}, {"path", r.path}, {"query", r.query}, {"hasBody", r.body.has_value()}};
  // This is the length of the decoded string, without its quotes: the five body bytes "abc" give
  // 3.
  if (r.body && r.body->is_string()) j["bodySize"] = r.body->get<std::string>().size();
  return json_response(j);
}

// Fixture that starts a service with an echo registry, one asset and three table routes, on a
// fresh store for each test. A derived fixture changes the parts through adjust_ and must then
// call this SetUp.
class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running at the same time, and the counter separates
    // the tests within one program.
    root_ = fs::temp_directory_path() / ("http-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n_));
    auto opened = store::open_registry_store(root_);
    // A failure here leaves SetUp early, with db_thread_ and service_ still empty. TearDown copes
    // with that: resetting an empty optional does nothing, and the join is guarded.
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_thread_.emplace(std::move(opened).value(), channel_);
    ServiceParts parts;
    // The echo runs on the database thread, as the registry's calls do.
    parts.registry = std::make_shared<RegistryStub>([this](RegistryRequest r) {
      // The request is moved into the job, because the job may run after this lambda has returned
      // and its parameter is gone.
      return channel_.call([r = std::move(r)](store::RegistryStore&) { return echo(r); });
    }, &channel_);
    // Only this exact path is an asset. Returning nullopt lets the request go on to the registry.
    parts.find_asset = [](std::string_view path) -> std::optional<StaticAsset> {
      if (path == "/index.html") return StaticAsset{"text/html; charset=utf-8", "<!doctype html>"};
      return std::nullopt;
    };
    parts.routes = sample_routes();
    // Runs after the defaults are filled in, so a fixture can replace any of them, and before the
    // parts are moved into the service.
    if (adjust_) adjust_(parts);
    service_.emplace(std::move(parts));
  }
  void TearDown() override {
    // The service goes first, so that no request can still hand a job to the channel. send_stop is
    // a coroutine and does nothing until io_.run() drives it; run() returns once it has finished,
    // and only then is the thread joined.
    service_.reset();
    boost::asio::co_spawn(io_.get_executor(), channel_.send_stop(), boost::asio::detached);
    io_.run();
    if (db_thread_) {
      EXPECT_TRUE(db_thread_->join());
    }
    // Removed only after the join, since the database thread works on the store opened in this
    // directory.
    fs::remove_all(root_);
  }
  static std::vector<Route> sample_routes() {
    // Replies with the size of the body it was given and the last path parameter, which is enough
    // to see what the router passed on. A request without body or parameters yields "size=0".
    auto ok = [](RouteContext& ctx) -> boost::asio::awaitable<std::optional<Response>> {
      Response res{bhttp::status::ok, ctx.request.version()};
      res.body() = "size=" + std::to_string(ctx.request.body().size()) +
                   (ctx.params.empty() ? "" : " param=" + ctx.params.back());
      co_return res;
    };
    // Each entry gives the methods, the path pattern, the body limit in bytes and the handler. The
    // tile route adds a check of its path parameters, which returns an error text to refuse them
    // or nullopt to accept.
    return {
        {{bhttp::verb::get}, "/api/realtime/status", 16 * kMiB, ok},
        {{bhttp::verb::get, bhttp::verb::post}, "/api/receiver/config", 4096, ok},
        {{bhttp::verb::get}, "/api/maps/tile/{layer}/{z}/{x}/{y}", 2 * kMiB, ok,
         [](const std::vector<std::string>& p) -> std::optional<std::string> {
           // p[1] is the {z} segment, as {layer} comes first. One or two digits pass, so "3" is
           // accepted and "z" is refused; the length test also turns away every three-digit
           // number.
           if (p[1].empty() || p[1].size() > 2 || p[1].find_first_not_of("0123456789") != std::string::npos)
             return "Cannot parse `" + p[1] + "` to a `u8`";
           return std::nullopt;
         }},
    };
  }
  unsigned short port() { return service_->port(); }

  std::function<void(ServiceParts&)> adjust_;  // set before SetUp by fixtures that change the parts
  // Static because gtest builds a new fixture object for each test; a plain member would restart
  // at zero and repeat directory names.
  inline static int n_ = 0;
  fs::path root_;
  // Declared before the thread and the service that use it. Members are destroyed in reverse
  // order, so the channel outlives both, even when SetUp stopped halfway.
  store::DatabaseChannel channel_;
  std::optional<store::DatabaseThread> db_thread_;
  std::optional<testing::TestService> service_;
  boost::asio::io_context io_;
};

// The origin must match exactly: a trailing slash or an empty value is refused, while a missing
// header passes. "/api/resolve" is open to foreign origins. A value with a non-ASCII byte passes
// this guard, although realtime_origin_ok and local_origin_ok refuse such a value.
TEST_F(Station, FallbackOriginGuard) {
  struct Case {
    const char* name;
    const char* origin;  // nullptr: no header
    const char* path;
    unsigned status;
  } cases[] = {
      {"no origin", nullptr, "/api/records", 200},
      {"localhost", "http://localhost:8787", "/api/records", 200},
      {"loopback", "http://127.0.0.1:8787", "/api/records", 200},
      {"trailing slash", "http://127.0.0.1:8787/", "/api/records", 403},
      {"empty", "", "/api/records", 403},
      {"foreign", "https://evil.example", "/api/records", 403},
      {"foreign to resolve", "https://evil.example", "/api/resolve", 200},
      {"non-ascii byte", "http://\x80.example", "/api/records", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Headers h;
    // A null origin sends no header at all, while "" sends an empty one. The table expects 200 for
    // the first and 403 for the second.
    if (c.origin) h.emplace_back("origin", c.origin);
    auto res = request(port(), "GET", c.path, h);
    EXPECT_EQ(res.status, c.status);
    // Checked on refusals too, so a 403 must carry the same cross-origin header as a normal reply.
    EXPECT_EQ(res.header("access-control-allow-origin"), "*");
    if (c.status == 403) {
      EXPECT_EQ(res.body, R"({"error":"只允许从本地登记站访问"})");
    }
  }
}

TEST_F(Station, HostMustBeTheStation) {
  for (const char* host : {"127.0.0.1:8787", "localhost:8787", ""}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(request(port(), "GET", "/api/records", {{"host", host}}).status, 200u);
  }
  auto reg = request(port(), "GET", "/api/records", {{"host", "evil.example:8787"}});
  EXPECT_EQ(reg.status, 403u);
  EXPECT_EQ(reg.body, R"({"error":"只允许从本地登记站访问"})");
  // The right address without its port is not enough. Table routes refuse with an empty body,
  // where the registry side sends a JSON error.
  auto route = request(port(), "GET", "/api/realtime/status", {{"host", "127.0.0.1"}});
  EXPECT_EQ(route.status, 403u);
  EXPECT_EQ(route.body, "");

  // A target in absolute form is served by its path; its authority takes the place of the Host header.
  const struct {
    const char* target;
    const char* host;
    unsigned status;
    const char* body;
  } absolute[] = {
      {"http://127.0.0.1:8787/index.html", "127.0.0.1:8787", 200, "<!doctype html>"},
      {"HTTP://localhost:8787/api/realtime/status?x=1", "evil.example", 200, "size=0"},
      {"http://127.0.0.1:8787", "127.0.0.1:8787", 200, R"({"hasBody":false,"method":"GET","path":"/","query":{}})"},
      {"http://evil.example/index.html", "127.0.0.1:8787", 403, R"({"error":"只允许从本地登记站访问"})"},
      {"http://evil.example:8787/api/realtime/status", "127.0.0.1:8787", 403, ""},
      {"http://user@127.0.0.1:8787/api/records", "127.0.0.1:8787", 403, R"({"error":"只允许从本地登记站访问"})"},
  };
  // The second case passes despite its foreign Host header, because the authority in the target
  // decides. The third has no path and is served as "/". User information before the address, or a
  // foreign name with the right port, is refused.
  for (const auto& c : absolute) {
    SCOPED_TRACE(c.target);
    const auto r = request(port(), "GET", c.target, {{"host", c.host}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(Station, PreflightAndSecurityHeaders) {
  auto pre = request(port(), "OPTIONS", "/api/records", {{"origin", "http://localhost:8787"}});
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.body, "");
  // The origin guard comes before the preflight answer, so a foreign origin gets 403 and not 204.
  EXPECT_EQ(request(port(), "OPTIONS", "/api/records", {{"origin", "https://evil.example"}}).status, 403u);

  auto res = request(port(), "GET", "/api/records");
  const std::pair<const char*, const char*> expected[] = {
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"access-control-allow-origin", "*"},
      {"access-control-allow-methods", "GET, POST, PATCH, DELETE, OPTIONS"},
      {"access-control-allow-headers", "content-type"},
      {"access-control-allow-private-network", "true"},
      {"content-security-policy",
       "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
       "worker-src 'self'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'"},
  };
  // The whole set is required on the preflight answer as well as on an ordinary registry reply.
  for (auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(res.header(name), value);
    EXPECT_EQ(pre.header(name), value);
  }
  auto card = request(port(), "GET", "/card");
  // A reply that brings its own content security policy replaces the default one; the two are not
  // merged.
  EXPECT_EQ(card.header("content-security-policy"), "default-src 'none'");
  EXPECT_EQ(card.header("content-disposition"), "attachment; filename=\"a.html\"");
  // Table routes carry none of the registry's headers.
  EXPECT_FALSE(request(port(), "GET", "/api/realtime/status").has("cache-control"));
}

// Pins the decoding rules. The last of several equal keys wins, so q=a+b&q=c%20d gives "c d".
// Empty pairs vanish, a key without "=" gets an empty value, and only the first "=" splits, so
// x=1=2 gives "1=2". An invalid UTF-8 byte becomes U+FFFD, and a broken escape such as %zz stays
// as written.
TEST_F(Station, QueryDecoding) {
  struct Case {
    const char* query;
    Json expected;
  } cases[] = {
      {"q=a+b&q=c%20d", {{"q", "c d"}}},
      {"q=a+b", {{"q", "a b"}}},
      {"&&flag&x=1=2", {{"flag", ""}, {"x", "1=2"}}},
      {"q=%E7%99%BB%ff&p=%zz", {{"p", "%zz"}, {"q", "登\xEF\xBF\xBD"}}},
      {"", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = request(port(), "GET", std::string("/api/records?") + c.query);
    EXPECT_EQ(Json::parse(res.body)["query"], c.expected);
  }
  // The target has a query but no path, and is taken as the path "/".
  auto root = Json::parse(request(port(), "GET", "?x=1").body);
  EXPECT_EQ(root["path"], "/");
}

TEST_F(Station, RegistryBodies) {
  // Sends text/plain on purpose: the cases that succeed below show that the body is parsed as JSON
  // whatever type is declared.
  auto body_of = [&](const std::string& method, const std::string& path, const std::string& body) {
    return request(port(), method, path, {{"content-type", "text/plain"}}, body);
  };
  // Whether an empty body is allowed depends on the path: here the registry is called without a
  // body, while "/api/records" below answers 400.
  EXPECT_EQ(Json::parse(body_of("POST", "/api/archive/retry", "").body)["hasBody"], false);
  auto empty = body_of("POST", "/api/records", "");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, R"({"error":"提交内容不是有效 JSON"})");
  EXPECT_EQ(body_of("PATCH", "/api/records/x", " {\"a\":1} \n").status, 200u);
  // In order: a second value after the first, a truncated object, a byte order mark, 200 nested
  // arrays, and two bodies with a NUL after a complete value. The last two pass explicit lengths,
  // 23 and 3, because a string built from a plain literal would end at the NUL.
  for (const std::string& bad :
       std::vector<std::string>{"{} {}", "{\"a\":", "\xEF\xBB\xBF{}", std::string(200, '[') + std::string(200, ']'),
                                std::string("{\"serialNo\":\"X\"}\0{\"x\":[", 23), std::string("{}\0", 3)}) {
    EXPECT_EQ(body_of("POST", "/api/records", bad).body, R"({"error":"提交内容不是有效 JSON"})");
  }

  // The registry reads up to 16,777,216 body bytes; one more is refused.
  std::string at_limit = "\"" + std::string(16'777'214, 'a') + "\"";
  // Two quotes and 16,777,214 letters make exactly 16 MiB. The assertion guards the arithmetic on
  // which the boundary checks below rest.
  ASSERT_EQ(at_limit.size(), 16'777'216u);
  auto big = body_of("PATCH", "/api/records/x", at_limit);
  ASSERT_EQ(big.status, 200u);
  EXPECT_EQ(Json::parse(big.body)["bodySize"], 16'777'214u);
  // The added space is legal white space after a JSON value, so only the size can cause this
  // refusal. The registry side answers 400 here, whereas a table route over its limit answers 413.
  auto over = body_of("PATCH", "/api/records/x", at_limit + " ");
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.body, R"({"error":"提交内容过大，单张照片最多 5 MB"})");
  // A request that carries no photo is told about its own size, not the photo rule.
  for (const char* path : {"/api/records/match", "/api/export/archive", "/api/archive/retry"}) {
    SCOPED_TRACE(path);
    const auto refused = body_of("POST", path, at_limit + " ");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"error":"请求内容过大，最多 16 MB"})");
  }
  EXPECT_EQ(body_of("POST", "/api/records", at_limit + " ").body, R"({"error":"提交内容过大，单张照片最多 5 MB"})");
}

// Without a content-length the limit is counted while the chunks arrive, across chunk boundaries.
TEST_F(Station, ChunkedRegistryBodiesAreCountedToTheSameLimit) {
  // Writes each chunk as its size in hexadecimal, a line break, the data and another line break,
  // then the zero chunk that ends the body. An empty string in the list would end the body early,
  // as its size line is also zero.
  auto chunked = [&](const std::vector<std::string>& chunks) {
    std::string wire =
        "PATCH /api/records/x HTTP/1.1\r\nhost: 127.0.0.1:8787\r\ntransfer-encoding: chunked\r\n"
        "connection: close\r\n\r\n";
    char size[32];
    for (const auto& c : chunks) {
      std::snprintf(size, sizeof size, "%zx\r\n", c.size());
      wire += size + c + "\r\n";
    }
    return testing::raw_exchange(port(), wire + "0\r\n\r\n", 30000);
  };
  const std::string json16 = "\"" + std::string(16'777'214, 'a') + "\"";  // 16,777,216 bytes
  // All but the closing quote. A chunk of 16,777,215 bytes (ffffff) followed by one byte reaches
  // the limit exactly, and the JSON is valid only if the two chunks are joined.
  const std::string head = json16.substr(0, 16'777'215);
  const std::string at_limit = chunked({head, "\""});
  EXPECT_EQ(at_limit.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(at_limit.find("\"bodySize\":16777214"), std::string::npos);
  // The first chunk fills the limit by itself and the second goes one byte over, so a check of
  // single chunks against the limit would miss it.
  const std::string over = chunked({json16, " "});
  EXPECT_EQ(over.substr(0, 12), "HTTP/1.1 400");
  EXPECT_NE(over.find(R"({"error":"提交内容过大，单张照片最多 5 MB"})"), std::string::npos);
}

// Registry bodies may nest arrays and objects 128 levels deep; the 129th level makes the body invalid JSON.
TEST_F(Station, RegistryBodyNestingLimit) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The innermost "{}" counts as a level, so only depth - 1 wrappers are added: objects(3) is
  // {"a":{"a":{}}}.
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth - 1; ++i) s += "{\"a\":";
    return s + "{}" + std::string(depth - 1, '}');
  };
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
  };
  const Case cases[] = {
      {"128 arrays", arrays(128), 200},
      {"129 arrays", arrays(129), 400},
      {"128 objects", objects(128), 200},
      {"129 objects", objects(129), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = request(port(), "POST", "/api/records", {{"content-type", "application/json"}}, c.body);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(res.body, R"({"error":"提交内容不是有效 JSON"})");
    } else {
      EXPECT_EQ(Json::parse(res.body)["hasBody"], true);
    }
  }
}

// The text of a not-found error reaches the client, while internal, SQLite and thrown errors all
// turn into one fixed message. Their details appear only in the log on standard error.
TEST_F(Station, ErrorMapping) {
  auto missing = request(port(), "GET", "/missing");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"档案不存在"})");
  EXPECT_EQ(missing.header("content-type"), "application/json");
  ::testing::internal::CaptureStderr();
  auto boom = request(port(), "GET", "/boom");
  auto thrown = request(port(), "GET", "/throw");
  auto busy = request(port(), "GET", "/busy");
  // Read after all three replies have arrived; the test relies on each error being logged by then.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(busy.body, R"({"error":"服务内部错误，请检查日志后重试"})");
  EXPECT_NE(log.find("内部错误：database is locked (SQLite 5/5)\n"), std::string::npos);
  EXPECT_EQ(boom.status, 500u);
  EXPECT_EQ(boom.body, R"({"error":"服务内部错误，请检查日志后重试"})");
  EXPECT_EQ(thrown.status, 500u);
  EXPECT_NE(log.find("内部错误：磁盘已满\n"), std::string::npos);
  EXPECT_NE(log.find("内部错误：job failed\n"), std::string::npos);
  // The thread survived the throwing job.
  EXPECT_EQ(request(port(), "GET", "/api/records").status, 200u);
}

TEST_F(Station, Assets) {
  // The query plays no part in finding the asset.
  auto page = request(port(), "GET", "/index.html?x=1");
  EXPECT_EQ(page.body, "<!doctype html>");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  // HEAD is not an asset request: it reaches the database thread, and gets no body.
  auto head = request(port(), "HEAD", "/index.html");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // Lookup is by exact path, so the trailing slash makes this a registry request, recognisable by
  // its JSON content type.
  EXPECT_EQ(request(port(), "GET", "/index.html/").header("content-type"), "application/json");

  // Sent from its static bytes: the length is right and the connection stays usable for the next request.
  const std::string get = "GET /index.html HTTP/1.1\r\nhost: 127.0.0.1:8787\r\n\r\n";
  const std::string last = "GET /index.html HTTP/1.1\r\nhost: 127.0.0.1:8787\r\nconnection: close\r\n\r\n";
  // Both requests go out together on one connection. A wrong length on the first reply would spoil
  // the framing of the second.
  const std::string both = testing::raw_exchange(port(), get + last);
  std::size_t replies = 0;
  // Counts replies by the blank line followed directly by the page. The increment moves past the
  // current match, so none is counted twice.
  for (std::size_t at = 0; (at = both.find("\r\n\r\n<!doctype html>", at)) != std::string::npos; ++at) ++replies;
  EXPECT_EQ(replies, 2u) << both;
  EXPECT_NE(both.find("Content-Length: 15\r\n"), std::string::npos) << both;
  EXPECT_NE(both.find("content-security-policy: default-src 'self'"), std::string::npos) << both;
  // Also shows that nothing follows the second body.
  EXPECT_TRUE(both.ends_with("\r\n\r\n<!doctype html>")) << both;
}

TEST_F(Station, StreamedFileBodies) {
  auto res = request(port(), "POST", "/file", {}, "{}");
  ASSERT_EQ(res.status, 200u);
  ASSERT_EQ(res.body.size(), 700u * 1024 + 3);
  EXPECT_EQ(res.body[4096], 'b');
  EXPECT_EQ(res.body.back(), 'z');
  EXPECT_EQ(res.header("content-disposition"), "attachment; filename=\"x.zip\"");
  EXPECT_EQ(res.header("cache-control"), "no-store");
}

// Downloads' file reads on a blocking pool of two threads, capped at one: while one read holds the slot, a second
// download's read waits although a thread is free, and other work on the pool still runs.
class StationWithPool : public Station {
 protected:
  void SetUp() override {
    // Must be set before Station::SetUp, which applies it while building the service.
    adjust_ = [this](ServiceParts& parts) {
      parts.blocking = &pool_;
      parts.options.file_read_slots = 1;
      parts.on_file_read = [this] {
        // The increment and the comparison use one atomic result, so exactly one read sees 1 and
        // blocks, keeping the only slot. Later reads just count themselves.
        if (++reads_ == 1) released_.wait();
      };
    };
    Station::SetUp();
  }
  void TearDown() override {
    // Covers a test that ended before releasing the held read, which the service would otherwise
    // still be waiting on. The flag is needed because a second set_value on the same promise
    // throws.
    if (!release_set_) release_.set_value();
    Station::TearDown();
  }
  std::atomic<int> reads_{0};
  std::promise<void> release_;
  // Initialised from release_, so it must stay declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
  bool release_set_ = false;
  // The service holds a pointer to this pool. TearDown destroys the service before the fixture's
  // members go, so the pointer stays valid for as long as it is used.
  BlockingPool pool_{2};
};

TEST_F(StationWithPool, FileReadsBeyondTheirCapWaitWhileOtherWorkRuns) {
  // request blocks until its reply is complete, so each download needs a thread of its own.
  auto first = std::async(std::launch::async, [this] { return request(port(), "POST", "/file", {}, "{}"); });
  ASSERT_TRUE(eventually([&] { return reads_.load() == 1; }));
  auto second = std::async(std::launch::async, [this] { return request(port(), "POST", "/file", {}, "{}"); });
  // Time for the second download's first read to start, were it not held back.
  EXPECT_FALSE(eventually([&] { return reads_.load() > 1; }, std::chrono::milliseconds(300)));
  // The held read occupies one of the two pool threads. If the second download blocked the other
  // while waiting for the slot, this task would never run and the wait below would time out.
  auto other = boost::asio::post(pool_, boost::asio::use_future([] { return 7; }));
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
  EXPECT_EQ(reads_.load(), 1);
  release_.set_value();
  release_set_ = true;
  EXPECT_EQ(first.get().body.size(), 700u * 1024 + 3);
  EXPECT_EQ(second.get().body.size(), 700u * 1024 + 3);
  EXPECT_EQ(reads_.load(), 6);  // three chunks each
}

TEST_F(Station, RouteTable) {
  auto wrong = request(port(), "POST", "/api/realtime/status", {}, "x");
  EXPECT_EQ(wrong.status, 405u);
  // The table lists only GET for this route; HEAD is allowed along with it and named in the
  // header.
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
  EXPECT_EQ(wrong.body, "");
  EXPECT_EQ(request(port(), "DELETE", "/api/receiver/config").header("allow"), "GET,HEAD,POST");

  auto head = request(port(), "HEAD", "/api/realtime/status");
  EXPECT_EQ(head.status, 200u);
  // HEAD reports the length the GET body would have, here the six bytes of "size=0", but sends no
  // body.
  EXPECT_EQ(head.header("content-length"), "6");
  EXPECT_EQ(head.body, "");

  // The limit is inclusive: 4096 bytes are accepted in full, and the 5000 bytes below get 413.
  EXPECT_EQ(request(port(), "POST", "/api/receiver/config", {}, std::string(4096, 'x')).body, "size=4096");
  auto over = request(port(), "POST", "/api/receiver/config", {}, std::string(5000, 'x'));
  EXPECT_EQ(over.status, 413u);

  EXPECT_EQ(request(port(), "GET", "/api/maps/tile/img/3/4/5").body, "size=0 param=5");
  auto bad = request(port(), "GET", "/api/maps/tile/img/z/4/5");
  EXPECT_EQ(bad.status, 400u);
  // The text comes from the route's own parameter check; the service puts "Invalid URL: " in front
  // of it.
  EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `z` to a `u8`");
  // A path that only resembles a parameter route belongs to the registry service.
  EXPECT_EQ(request(port(), "GET", "/api/maps/tile/img/3/4/").header("content-type"), "application/json");
}

TEST_F(Station, UnreadBodiesNeverBecomeRequests) {
  // A complete request, sent below as the body of another one with a correct content-length. If
  // the service answered without reading the body and kept the connection open, it would take
  // these bytes for the next request and a second reply would appear.
  const std::string smuggled = "GET /api/records HTTP/1.1\r\nhost: 127.0.0.1:8787\r\n\r\n";
  auto count_responses = [](const std::string& wire) {
    std::size_t n = 0;
    // Each reply begins with its status line, so counting the version text counts replies.
    for (std::size_t at = wire.find("HTTP/1.1 "); at != std::string::npos; at = wire.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
  };
  const std::string cases[] = {
      // refused by the guard
      "POST /api/records HTTP/1.1\r\nhost: 127.0.0.1:8787\r\norigin: https://evil.example\r\ncontent-length: " +
          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
      // preflight
      "OPTIONS /api/records HTTP/1.1\r\nhost: 127.0.0.1:8787\r\ncontent-length: " + std::to_string(smuggled.size()) +
          "\r\n\r\n" + smuggled,
      // a method whose body the registry does not read
      "DELETE /api/records/x HTTP/1.1\r\nhost: 127.0.0.1:8787\r\ncontent-length: " +
          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
      // 405 on a table route
      "PUT /api/realtime/status HTTP/1.1\r\nhost: 127.0.0.1:8787\r\ncontent-length: " +
          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
  };
  for (const auto& wire : cases) {
    SCOPED_TRACE(wire.substr(0, wire.find('\r')));
    EXPECT_EQ(count_responses(testing::raw_exchange(port(), wire)), 1u);
  }
  // Without a body, keep-alive serves both requests on one connection.
  EXPECT_EQ(count_responses(testing::raw_exchange(port(), smuggled + smuggled + "GET / HTTP/1.1\r\nhost: "
                                                                                 "127.0.0.1:8787\r\nconnection: "
                                                                                 "close\r\n\r\n")),
            3u);
}

// A body whose length is in doubt ends the connection after one reply: the bytes behind the head are never served
// as a request of their own.
TEST_F(Station, DoubtfulFramingIsRefusedAndCloses) {
  const std::string smuggled = "GET /api/records HTTP/1.1\r\nhost: 127.0.0.1:8787\r\n\r\n";
  const std::string head = "POST /api/records HTTP/1.1\r\nhost: 127.0.0.1:8787\r\n";
  // One chunk of five bytes, the JSON string "abc", and the closing zero chunk. When it is
  // accepted, the echo reports a bodySize of 3.
  const std::string chunk = "5\r\n\"abc\"\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    const char* status;
  } cases[] = {
      {"unknown coding alone", "transfer-encoding: xchunked\r\n", "400"},
      {"chunked not final", "transfer-encoding: chunked, identity\r\n", "400"},
      {"chunked twice", "transfer-encoding: chunked, chunked\r\n", "400"},
      {"empty coding", "transfer-encoding: \r\n", "400"},
      {"empty coding field beside chunked", "transfer-encoding: \r\ntransfer-encoding: chunked\r\n", "400"},
      {"commas only beside chunked", "transfer-encoding: chunked\r\ntransfer-encoding: ,\r\n", "400"},
      {"codings apart", "transfer-encoding: gzip\r\nx-a: b\r\ntransfer-encoding: chunked\r\n", "501"},
      {"unknown coding before chunked", "transfer-encoding: gzip, chunked\r\n", "501"},
      {"codings in two fields", "transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n", "501"},
      {"chunked in two fields", "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", "400"},
      {"length then coding", "content-length: 3\r\ntransfer-encoding: chunked\r\n", "400"},
      {"coding then length", "transfer-encoding: chunked\r\ncontent-length: 3\r\n", "400"},
      {"unknown coding then length", "transfer-encoding: xchunked\r\ncontent-length: 3\r\n", "400"},
      {"two lengths", "content-length: 3\r\ncontent-length: 4\r\n", "400"},
      {"two hosts", "host: 127.0.0.1:8787\r\ncontent-length: 0\r\n", "400"},
      {"NUL in a field", std::string("x-a: b\0c\r\ncontent-length: 0\r\n", 27), "400"},
  };
  // Most cases expect 400. 501 is for a coding the service does not support followed by a final
  // chunked, whether they share a field or not: there the end of the body is clear and only the
  // coding is the obstacle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = testing::raw_exchange(port(), head + c.fields + "\r\n" + chunk + smuggled);
    EXPECT_TRUE(wire.starts_with("HTTP/1.1 " + std::string(c.status) + " ")) << wire;
    // The search starts at 1 to skip the status line at position 0, so any match would be a second
    // reply.
    EXPECT_EQ(wire.find("HTTP/1.1 ", 1), std::string::npos) << wire;  // one reply, then the close
    EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
  }
  // `chunked` alone, in any case, is read as a body; the next request on the connection is then served.
  const std::string wire = testing::raw_exchange(
      port(), head + "transfer-encoding:  Chunked \r\n\r\n" + chunk + smuggled.substr(0, smuggled.size() - 2) +
                  "connection: close\r\n\r\n");
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 ")) << wire;
  EXPECT_NE(wire.find("\"bodySize\":3"), std::string::npos) << wire;
  EXPECT_NE(wire.find("HTTP/1.1 200 ", 1), std::string::npos) << wire;
}

// The request head may be 64 KiB (65536 bytes, request line and fields, up to and including the blank line).
TEST_F(Station, HeadLimitIsAnswered431) {
  const std::string start = "GET /api/records HTTP/1.1\r\nhost: 127.0.0.1:8787\r\nconnection: close\r\nx-pad: ";
  // The 4 stands for the two line breaks that end the head; the padding fills the rest, so the
  // head comes to exactly the total asked for.
  auto head_of = [&](std::size_t total) { return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n"; };
  ASSERT_EQ(head_of(65536).size(), 65536u);
  EXPECT_TRUE(testing::raw_exchange(port(), head_of(65536)).starts_with("HTTP/1.1 200 "));
  // One byte over the limit, with another request behind it that must not get a reply.
  const std::string over = testing::raw_exchange(port(), head_of(65537) + "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(over.starts_with("HTTP/1.1 431 ")) << over;
  EXPECT_EQ(over.find("HTTP/1.1 ", 1), std::string::npos) << over;
}

TEST_F(Station, AcceptingResumesWhenDescriptorsComeFree) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  // Opened before the descriptors run out, as connecting later needs no new one.
  client.open(boost::asio::ip::tcp::v4());
  // Use up every descriptor the process may open, so the station's accept fails for want of one.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, so it can be raised again afterwards. At most 512 descriptors
  // keeps the filling short.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // The service runs in this same process and shares its descriptor limit. EMFILE confirms that
  // the loop ended on that limit and not on some other error.
  for (int fd; (fd = ::dup(client.native_handle())) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // The kernel completes the connection into the listen queue, so this succeeds although the
  // service cannot accept it yet.
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  boost::asio::write(client, boost::asio::buffer(std::string(
                                 "GET /api/records HTTP/1.1\r\nhost: 127.0.0.1:8787\r\nconnection: close\r\n\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the station meets the shortage meanwhile
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  std::string reply;
  boost::system::error_code ec;
  // Reads until the peer closes, which the request asked for with connection: close, so end of
  // file is the expected result.
  boost::asio::read(client, boost::asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(request(port(), "GET", "/api/records").status, 200u);
}

TEST_F(Station, ShutdownDoesNotWaitForIdleOrHalfSentRequests) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io), half(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  half.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  // Stops in the middle of the Host field, so the head is incomplete and no request can be acted
  // on.
  boost::asio::write(half, boost::asio::buffer(std::string("GET /api/records HTTP/1.1\r\nhost: 127.0")));
  EXPECT_EQ(request(port(), "GET", "/api/records").status, 200u);
  service_->shutdown();  // returns: neither connection is in the middle of an exchange
  char byte;
  boost::system::error_code ec;
  idle.read_some(boost::asio::buffer(&byte, 1), ec);
  // The idle client sees an orderly close, not a reset.
  EXPECT_EQ(ec, boost::asio::error::eof);
}

// Calls the two checks directly, without a server. They agree on the origin header, where absent
// is fine but empty is not; local_origin_ok also looks at sec-fetch-site, and there even an empty
// value fails.
TEST(OriginChecks, RealtimeAndLocal) {
  struct Case {
    const char* origin;
    const char* site;
    bool realtime, local;
  } cases[] = {
      {nullptr, nullptr, true, true},
      {"http://127.0.0.1:8787", "same-origin", true, true},
      {"http://localhost:8787", "none", true, true},
      {nullptr, "cross-site", true, false},
      {nullptr, "", true, false},
      {"", nullptr, false, false},
      {"http://\x80", nullptr, false, false},
      {"http://localhost:8787/", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin ? c.origin : "(none)");
    Request req;
    if (c.origin) req.set("origin", c.origin);
    if (c.site) req.set("sec-fetch-site", c.site);
    EXPECT_EQ(realtime_origin_ok(req), c.realtime);
    EXPECT_EQ(local_origin_ok(req), c.local);
  }
}

// The local-origin guard takes "sec-fetch-site" only as "same-origin" or "none"; the realtime check ignores it.
TEST(OriginChecks, SecFetchSiteValues) {
  struct Case {
    const char* site;  // nullptr: no header
    bool local;
  } cases[] = {
      {nullptr, true}, {"none", true}, {"same-origin", true}, {"same-site", false}, {"cross-site", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site ? c.site : "(absent)");
    Request req;
    // A good origin, so that only the second header can change the outcome.
    req.set("origin", "http://127.0.0.1:8787");
    if (c.site) req.set("sec-fetch-site", c.site);
    EXPECT_TRUE(realtime_origin_ok(req));
    EXPECT_EQ(local_origin_ok(req), c.local);
  }
}

// A service shutting down with one registry job running ("/slow", held until `release`) and one queued behind it
// ("/queued"). `run` gets the two pending replies and a future of the shutdown, and releases the slow job itself.
struct ShutdownScene {
  // A latch cannot be reset, so a scene serves for a single run.
  std::latch first_running{1}, release{1};
  std::atomic<int> handled{0};

  // An empty grace keeps the service's default. The check must count down release before it
  // returns or waits for the slow reply; otherwise the slow job never ends and the shutdown cannot
  // complete cleanly.
  template <typename Check>
  void run(const char* name, std::optional<std::chrono::milliseconds> grace, Check check) {
    const fs::path root = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    auto opened = store::open_registry_store(root);
    ASSERT_TRUE(opened.ok());
    store::DatabaseChannel channel;
    store::DatabaseThread db(std::move(opened).value(), channel);
    {
      // This block ends the service before the channel is told to stop, the same order as in
      // Station::TearDown.
      ServiceParts parts;
      if (grace) parts.options.shutdown_grace = *grace;
      parts.registry = std::make_shared<RegistryStub>([&](RegistryRequest r) {
        // The path is copied into the job because the request parameter is gone by the time the
        // job runs.
        return channel.call([&, path = r.path](store::RegistryStore&) -> RegistryReply {
          if (path == "/slow") {
            first_running.count_down();
            release.wait();
          }
          // Counted only by jobs that really ran, and for "/slow" only after its release.
          ++handled;
          return json_response(Json{{"path", path}});
        });
      }, &channel);
      testing::TestService service(std::move(parts));
      auto slow = std::async(std::launch::async, [&] { return request(service.port(), "GET", "/slow"); });
      // The second request must not be sent before the slow job occupies the database thread, or
      // it could run first.
      first_running.wait();
      auto queued = std::async(std::launch::async, [&] { return request(service.port(), "GET", "/queued"); });
      while (channel.queued() == 0) std::this_thread::yield();
      // On its own thread, because shutdown waits for running exchanges while the check still has
      // to release the slow job.
      auto stopping = std::async(std::launch::async, [&] { service.shutdown(); });
      check(slow, queued);
      stopping.get();
    }
    boost::asio::io_context io;
    boost::asio::co_spawn(io, channel.send_stop(), boost::asio::detached);
    io.run();
    EXPECT_TRUE(db.join());
    fs::remove_all(root);
  }
};

TEST(Shutdown, QueuedRegistryRequestIsStillAnswered) {
  ShutdownScene scene;
  scene.run("http-shutdown", std::nullopt, [&](auto& slow, auto& queued) {
    // Released at once, so both jobs can finish within the grace.
    scene.release.count_down();
    EXPECT_EQ(slow.get().status, 200u);
    EXPECT_EQ(queued.get().body, R"({"path":"/queued"})");
  });
  EXPECT_EQ(scene.handled, 2);
}

// When the grace runs out, a request whose job is running still gets its reply; a queued job never runs and its
// request is answered with an internal error, so that every saved write was answered and no failed one looks saved.
TEST(Shutdown, AfterTheGraceARunningJobIsAnsweredAndAQueuedOneNeverRuns) {
  ShutdownScene scene;
  scene.run("http-grace", std::chrono::milliseconds(200), [&](auto& slow, auto& queued) {
    // The grace ends while the slow job still runs: the queued request is answered without running.
    EXPECT_EQ(queued.get().status, 500u);
    // Released only after the queued request has been answered, which proves that its reply did
    // not wait for the database thread.
    scene.release.count_down();
    const auto first = slow.get();
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, R"({"path":"/slow"})");
  });
  // The slow job alone counts; the queued one was dropped even though the thread became free
  // afterwards.
  EXPECT_EQ(scene.handled, 1);
}

TEST(Shutdown, AcceptLoopFailureIsLoggedAndEndsAccepting) {
  // Empty parts are enough, as no request gets as far as being served.
  testing::TestService service(ServiceParts{});
  testing::inject_accept_fault(service.service(), [] { throw std::runtime_error("injected accept failure"); });
  ::testing::internal::CaptureStderr();
  // The connection that meets the fault is dropped unanswered.
  EXPECT_EQ(testing::raw_exchange(service.port(), "GET / HTTP/1.1\r\nhost: 127.0.0.1:8787\r\n\r\n"), "");
  // Accepting has ended: the listener is closed, so connecting is refused instead of queueing for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  boost::system::error_code ec;
  // Each attempt uses a new socket. The loop goes on while connecting succeeds or is reset, and
  // the deadline keeps a listener that never closes from hanging the test.
  do {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    probe.connect({boost::asio::ip::make_address("127.0.0.1"), service.port()}, ec);
    // A probe that reached the backlog just before the listener closed is reset, not refused: try again.
  } while ((!ec || ec == boost::asio::error::connection_reset) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
  // Run on another thread so that a shutdown that hangs can be noticed and reported.
  auto stopping = std::async(std::launch::async, [&] { service.shutdown(); });
  if (stopping.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "shutdown still waits for the ended accept loop";
    // Leaving normally would block: the future from std::async waits for its thread in its
    // destructor. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  // Compared as a whole and after the shutdown, so the failure must be logged exactly once and
  // nothing else may be written.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "内部错误：停止接受连接：injected accept failure\n");
}

}  // namespace
}  // namespace vantor::http
