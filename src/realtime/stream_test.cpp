// The realtime routes served by the real HTTP service on 127.0.0.1:0, driven by a real WebSocket client.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/testing.h"
#include "realtime/routes.h"
#include "realtime/wire.h"
#include "ws_test_client.h"

namespace vantor::realtime {
namespace {

using testing::WsClient;
namespace websocket = boost::beast::websocket;

// Receiver "sim" and source epoch 1 are fixed, so a later report for the same target is accepted
// only with a higher `seq`.
Observation obs(std::string target, std::uint64_t seq) {
  return {std::move(target), "sim", 1, seq, 116.0, 39.0, 50.0f, 90.0f};
}

// The checks are non-fatal: after a failed read or decode the test is marked failed, but the
// caller still gets an update, possibly left at its defaults, and runs on.
RealtimeUpdate decode(const WsClient::Message& m) {
  EXPECT_FALSE(m.ec) << m.ec.message();
  EXPECT_TRUE(m.binary);
  RealtimeUpdate u;
  EXPECT_TRUE(wire::decode_update(m.data, u));
  return u;
}

// The session ended with a Close frame that carries no status code.
void expect_closed(WsClient& c) {
  // The very next read has to report the close. An update arriving first would leave `ec` unset
  // and fail the comparison.
  const auto m = c.read();
  EXPECT_EQ(m.ec, websocket::error::closed) << m.ec.message();
  EXPECT_EQ(c.reason().code, websocket::close_code::none);
}

// The clock moves only when a test advances it, so times in updates can be compared exactly.
// Sockets, acknowledgement waits and the polling below still run on real time.
class StreamTest : public ::testing::Test {
 protected:
  // Declared before the service: sessions still running when the service stops refer to them.
  ManualClock clock{1'700'000'000'000};
  // The table keeps a pointer to the clock and the state is built on the table, so these members
  // have to stay in this order. The fixed epoch 42 is what the snapshot test expects to read back.
  TargetTable table{42, clock};
  RealtimeState state{table, true};
  http::testing::TestService service{http::ServiceParts{nullptr, {}, realtime_routes(state)}};

  unsigned short port() { return service.port(); }

  // The lock is held until `access` goes out of scope, so a session sees either none or all of the
  // batch. A failed ASSERT here leaves only this helper, not the calling test.
  void put(std::vector<Observation> batch) {
    auto access = table.lock();
    ASSERT_TRUE(access);
    access->apply_batch(batch, clock.now_ms());
  }
  nlohmann::json status() {
    auto r = http::testing::request(port(), "GET", "/api/realtime/status");
    EXPECT_EQ(r.status, 200u);
    return nlohmann::json::parse(r.body);
  }
  // The session count is released asynchronously when a session ends; wait for it with a bound.
  bool wait_for_clients(unsigned n) {
    // 500 tries of 10 ms bound the wait at about five seconds; a count that already matches
    // returns at once.
    for (int i = 0; i < 500; ++i) {
      if (state.sessions() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(StreamTest, FirstMessageIsASnapshotEvenWhenEmpty) {
  WsClient c(port());
  ASSERT_EQ(c.handshake(), 101u);
  const auto m = c.read();
  // A failed read has to stop the test here: with fewer than two bytes in `data`, `size() - 2`
  // further down wraps round and substr throws.
  ASSERT_FALSE(m.ec);
  const RealtimeUpdate u = decode(m);
  EXPECT_TRUE(u.snapshot);
  EXPECT_EQ(u.version, 1);
  EXPECT_EQ(u.epoch, 42u);
  EXPECT_EQ(u.sequence, 0u);
  // both counts are the single byte 0 at the end
  EXPECT_EQ(m.data.substr(m.data.size() - 2), std::string("\0\0", 2));
}

// The normal rhythm of a session: each update is answered with its own sequence as decimal text,
// and only then does the next update come. Without changes that update is an empty delta, which
// serves as the heartbeat.
TEST_F(StreamTest, AcknowledgedSessionGetsDeltasAndHeartbeats) {
  put({obs("A", 1), obs("B", 1)});
  WsClient c(port());
  ASSERT_EQ(c.handshake(), 101u);
  RealtimeUpdate u = decode(c.read());
  ASSERT_TRUE(u.snapshot);
  EXPECT_EQ(u.targets.size(), 2u);

  EXPECT_EQ(u.server_time_ms, 1'700'000'000'000u);
  // The sequence stays 2 through all five rounds, since nothing is applied, while the server time
  // climbs in steps of 20 from ...020 to ...100.
  for (int i = 0; i < 5; ++i) {
    clock.advance(20);  // the next update is built only after the acknowledgement below
    ASSERT_FALSE(c.write_text(std::to_string(u.sequence)));
    u = decode(c.read());
    EXPECT_FALSE(u.snapshot);
    EXPECT_TRUE(u.targets.empty());
    EXPECT_TRUE(u.removed.empty());
    EXPECT_EQ(u.server_time_ms, clock.now_ms()) << "each heartbeat carries the table's clock";
  }

  put({obs("C", 1)});  // a change between updates arrives in the next delta
  ASSERT_FALSE(c.write_text(std::to_string(u.sequence)));
  u = decode(c.read());
  EXPECT_FALSE(u.snapshot);
  // A and B do not come again: the delta starts after the acknowledged sequence 2, and C is change
  // 3.
  ASSERT_EQ(u.targets.size(), 1u);
  EXPECT_EQ(u.targets[0].observation.target_id, "C");
  EXPECT_EQ(u.sequence, 3u);
}

// Every case gets a fresh session whose first update carries sequence 3, so the one valid answer
// would be the text message "3". Each case misses that by a character, a value, a frame type or by
// sending nothing.
TEST_F(StreamTest, OnlyTheExactDecimalAcknowledges) {
  put({obs("A", 1), obs("B", 1), obs("C", 1)});  // sequence 3
  struct Case {
    const char* name;
    void (*send)(WsClient&);
  };
  const Case cases[] = {
      {"leading zero", [](WsClient& c) { c.write_text("03"); }},
      {"leading space", [](WsClient& c) { c.write_text(" 3"); }},
      {"line feed", [](WsClient& c) { c.write_text("3\n"); }},
      {"older sequence", [](WsClient& c) { c.write_text("2"); }},
      {"binary", [](WsClient& c) { c.write_binary("3"); }},
      {"pong", [](WsClient& c) { c.pong("3"); }},
      {"oversized message", [](WsClient& c) { c.write_text(std::string(1025, '3')); }},
      {"nothing", [](WsClient&) {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WsClient c(port());
    ASSERT_EQ(c.handshake(), 101u);
    ASSERT_EQ(decode(c.read()).sequence, 3u);
    k.send(c);
    const auto m = c.read();
    // Any error is accepted because the sessions end in different ways; the oversized message, for
    // one, is refused by the WebSocket layer with its own close code.
    EXPECT_TRUE(m.ec) << "no further update";
    // Waiting for the count to return to 0 keeps the cases from overlapping. There are more cases
    // than the four sessions allowed at once, so lingering ones could turn a later handshake into
    // a 429.
    ASSERT_TRUE(wait_for_clients(0));
  }
}

// A client message of 1024 bytes is read and judged by the session (not an acknowledgement: the station's own
// Close without a status code); 1025 bytes are refused by the WebSocket layer, whose Close says "too big".
TEST_F(StreamTest, ClientMessagesOf1024BytesAreRead) {
  {
    WsClient c(port());
    ASSERT_EQ(c.handshake(), 101u);
    decode(c.read());
    // The table is empty and the sequence 0, so a row of sevens can never be taken for the
    // acknowledgement; only the length differs between the two halves of this test.
    ASSERT_FALSE(c.write_text(std::string(1024, '7')));
    expect_closed(c);
  }
  {
    WsClient c(port());
    ASSERT_EQ(c.handshake(), 101u);
    decode(c.read());
    ASSERT_FALSE(c.write_text(std::string(1025, '7')));
    // expect_closed does not fit here, as it demands a Close without a status code.
    const auto m = c.read();
    EXPECT_EQ(m.ec, websocket::error::closed) << m.ec.message();
    EXPECT_EQ(c.reason().code, websocket::close_code::too_big);
  }
  EXPECT_TRUE(wait_for_clients(0));
}

// The client stays silent and the fixture's clock is never advanced, so it is real time that ends
// the wait.
TEST_F(StreamTest, NoAcknowledgementEndsWithACloseFrame) {
  WsClient c(port());
  ASSERT_EQ(c.handshake(), 101u);
  decode(c.read());
  expect_closed(c);  // after the 1000 ms acknowledgement wait
  EXPECT_TRUE(wait_for_clients(0));
}

// The first text acknowledges and releases the next update, while "early" stays queued. The wait
// after that update reads "early" first, finds no acknowledgement in it and closes, even though
// the client has not yet had its turn.
TEST_F(StreamTest, TextSentEarlyIsReadInTheNextWaitAndEndsTheSession) {
  WsClient c(port());
  ASSERT_EQ(c.handshake(), 101u);
  const RealtimeUpdate u = decode(c.read());
  ASSERT_FALSE(c.write_text(std::to_string(u.sequence)));
  ASSERT_FALSE(c.write_text("early"));  // before the next update arrives
  decode(c.read());
  expect_closed(c);
}

// The Ping goes out before the acknowledgement, so the session meets it during its wait and has
// answered it before it sends the next update. That is why `pongs` can be checked as soon as that
// update has been read.
TEST_F(StreamTest, PingIsAnsweredWithTheSamePayload) {
  WsClient c(port());
  ASSERT_EQ(c.handshake(), 101u);
  const RealtimeUpdate u = decode(c.read());
  ASSERT_FALSE(c.ping("hello"));
  ASSERT_FALSE(c.write_text(std::to_string(u.sequence)));
  decode(c.read());  // the session goes on
  EXPECT_EQ(c.pongs, std::vector<std::string>{"hello"});
}

// Unlike a Ping, a Pong from the client counts as a wrong answer. Sent after a valid
// acknowledgement it does no harm to the update already earned, only to the wait that follows.
TEST_F(StreamTest, PongAfterTheAcknowledgementEndsTheSessionOneUpdateLater) {
  WsClient c(port());
  ASSERT_EQ(c.handshake(), 101u);
  const RealtimeUpdate u = decode(c.read());
  ASSERT_FALSE(c.write_text(std::to_string(u.sequence)));
  ASSERT_FALSE(c.pong("late"));
  decode(c.read());  // the acknowledgement came first and counts
  expect_closed(c);  // the Pong is judged in the next wait
}

TEST_F(StreamTest, FifthClientGets429UntilOneLeaves) {
  // Four clients that keep acknowledging, each on its own thread.
  std::atomic<bool> stop{false};
  // Counts the threads that have decoded their first update, so the fifth client comes only when
  // four sessions are known to be running.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<WsClient>(port()));
    ASSERT_EQ(clients.back()->handshake(), 101u);
  }
  // A session that gets no acknowledgement closes after about a second, so each client needs its
  // own thread to hold its place while the main thread makes its checks. `clients` is completely
  // filled before the first thread starts, so no later growth can disturb the references taken
  // here.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      WsClient& c = *clients[i];
      bool counted = false;
      while (!stop) {
        const auto m = c.read();
        RealtimeUpdate u;
        if (m.ec || !wire::decode_update(m.data, u)) return;
        if (!counted) {
          counted = true;
          ++ready;
        }
        // `stop` is tested again because the read above can block for a while; the thread then
        // leaves without asking for another update. A write error ends the loop as well.
        if (stop || c.write_text(std::to_string(u.sequence))) break;
      }
      c.close();
    });
  }
  while (ready < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  WsClient fifth(port());
  EXPECT_EQ(fifth.handshake(), 429u);
  EXPECT_EQ(status()["clients"], 4);
  // A request that is no upgrade at all is refused as such before any reservation is looked at.
  EXPECT_EQ(http::testing::request(port(), "GET", "/api/realtime/ws").status, 400u);

  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(wait_for_clients(0));
  EXPECT_EQ(status()["clients"], 0);
  // The places given back by the four clients can be taken again, and the count starts from 1, not
  // 5.
  WsClient again(port());
  EXPECT_EQ(again.handshake(), 101u);
  EXPECT_EQ(status()["clients"], 1);
}

TEST_F(StreamTest, DamagedTableEndsOpenSessions) {
  WsClient c(port());
  ASSERT_EQ(c.handshake(), 101u);
  const RealtimeUpdate u = decode(c.read());
  // The temporary Access is destroyed at the end of this statement, which frees the mutex. The
  // acknowledgement then makes the session lock the table for its next update, and that lock is
  // refused.
  table.lock()->mark_damaged();
  ASSERT_FALSE(c.write_text(std::to_string(u.sequence)));
  expect_closed(c);
  EXPECT_EQ(http::testing::request(port(), "GET", "/api/realtime/status").status, 503u);
}

// Puts each origin to the WebSocket route and to the three plain HTTP routes and expects the same
// verdict. The comparison is character by character: capitals in the scheme or a trailing slash
// are enough for a 403. The accepted port is 8787 although the test service listens on a port of
// its own.
TEST_F(StreamTest, OriginRules) {
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    bool ok;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"own origin", "http://127.0.0.1:8787", true},
      {"own alias", "http://localhost:8787", true},
      {"other port", "http://127.0.0.1:8788", false},
      {"null", "null", false},
      {"scheme in capitals", "HTTP://127.0.0.1:8787", false},
      {"trailing slash", "http://127.0.0.1:8787/", false},
      {"empty", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WsClient c(port());
    // Just three cases open a session, so the limit of four cannot be reached even if earlier
    // sessions are still ending.
    EXPECT_EQ(c.handshake(k.origin), k.ok ? 101u : 403u);
    http::testing::Headers h;
    // A missing header and an empty one are different cases: the first is accepted, the second
    // refused.
    if (k.origin) h.emplace_back("origin", *k.origin);
    for (const char* path : {"/api/realtime/status", "/api/realtime/snapshot"}) {
      const auto r = http::testing::request(port(), "GET", path, h);
      EXPECT_EQ(r.status, k.ok ? 200u : 403u) << path;
      if (!k.ok) {
        EXPECT_EQ(r.body, "");
      }
    }
    h.emplace_back("content-type", "application/json");
    // With an accepted origin the request gets as far as its body, and "[]" is answered with 400.
    // A 403 for the others shows that the origin is judged before the body.
    EXPECT_EQ(http::testing::request(port(), "POST", "/api/realtime/ingest", h, "[]").status, k.ok ? 400u : 403u);
  }
}

TEST_F(StreamTest, InvalidUpgradesAreRefusedByTheWebSocketLayer) {
  // Holds neither a version header nor the closing blank line, so each case can append what it
  // needs. The case with the long key writes its own headers, with 25 key characters in place of
  // 24.
  const std::string upgrade =
      "Host: 127.0.0.1:8787\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"plain GET", "GET /api/realtime/ws HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"no version", "GET /api/realtime/ws HTTP/1.1\r\n" + upgrade + "\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"version 12", "GET /api/realtime/ws HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 12\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required\r\n"},
      {"key too long",
       "GET /api/realtime/ws HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==A\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      // An invalid upgrade is refused before the origin is looked at.
      {"foreign origin, no version",
       "GET /api/realtime/ws HTTP/1.1\r\n" + upgrade + "Origin: http://evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = http::testing::raw_exchange(port(), c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    // A refused upgrade must not leave a place taken.
    EXPECT_TRUE(wait_for_clients(0));
  }
}

// The realtime routes let a handler see up to 16,777,216 body bytes (the ingest handler then applies its own
// 2 MiB limit and answers 413 with an empty body); one byte more is refused by the frame before the handler runs.
TEST_F(StreamTest, RealtimeRoutesReadSixteenMebibytes) {
  const http::testing::Headers binary{{"content-type", "application/octet-stream"}};
  const auto at_limit =
      http::testing::request(port(), "POST", "/api/realtime/ingest", binary, std::string(16'777'216, '\0'));
  EXPECT_EQ(at_limit.status, 413u);
  EXPECT_EQ(at_limit.body, "") << "refused by the handler";
  const auto over =
      http::testing::request(port(), "POST", "/api/realtime/ingest", binary, std::string(16'777'217, '\0'));
  EXPECT_EQ(over.status, 413u);
  // Both sizes answer 413, so the status alone could not show which side refused; a body that is
  // not empty means the handler never ran.
  EXPECT_NE(over.body, "") << "refused by the frame";
}

TEST_F(StreamTest, IngestOverHttp) {
  std::string body;
  wire::encode_observations({obs("A", 1), obs("B", 1)}, body);
  const auto ok = http::testing::request(port(), "POST", "/api/realtime/ingest",
                                         {{"content-type", "application/octet-stream"}}, body);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(ok.body)["accepted"], 2);
  EXPECT_FALSE(ok.has("x-content-type-options")) << "realtime replies carry no security headers";

  // One byte over the handler's own limit, yet far below what the frame lets through, so the empty
  // 413 comes from the handler.
  const auto big = http::testing::request(port(), "POST", "/api/realtime/ingest",
                                          {{"content-type", "application/octet-stream"}},
                                          std::string(kIngestBodyLimit + 1, '\0'));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "");
  EXPECT_EQ(http::testing::request(port(), "POST", "/api/realtime/status").status, 405u);

  const auto snap = nlohmann::json::parse(http::testing::request(port(), "GET", "/api/realtime/snapshot").body);
  // Still only A and B: the oversized request in between has added nothing.
  EXPECT_EQ(snap["targets"].size(), 2u);
  EXPECT_EQ(snap["snapshot"], true);
}

}  // namespace
}  // namespace vantor::realtime
