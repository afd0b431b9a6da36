// Online fetches against a local HTTPS server with its own certificate: the request, caching, every acceptance
// rule, the pause and the permits.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/testing.h"
#include "maps/maps.h"
#include "permits.h"
#include "test_support.h"
#include "online_station.h"
#include "state.h"

namespace vantor::maps {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::testing::ClientResponse;
using testing::ServerReply;
using testing::TlsTileServer;
using test::png;
using namespace test::online;

// Follows one tile from the online server to the cache file. The route's order is zoom, column,
// row, so 3/2/5 must become TILEMATRIX=3, TILECOL=2 and TILEROW=5, and the key's space, slash,
// ampersand and equals sign must arrive percent-encoded.
TEST(Online, RequestIsExactAndTheTileIsCached) {
  OnlineStation s;
  auto r = s.get("/api/maps/tile/img_w/3/2/5");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("x-map-source"), "tianditu");
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.header("cache-control"), "public, max-age=300");
  EXPECT_EQ(r.body, png(256));
  ASSERT_EQ(s.server.targets(),
            std::vector<std::string>{"/img_w/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=img&STYLE=default"
                                     "&TILEMATRIXSET=w&FORMAT=tiles&TILEMATRIX=3&TILEROW=5&TILECOL=2"
                                     "&tk=k%20ey%2F%26%3D"});

  // The cache file is written in the background after the reply, so the pool has to finish before
  // the file is looked for.
  s.drain();
  EXPECT_TRUE(fs::is_regular_file(s.root.maps() / "cache/img_w/3/2/5.tile"));
  s.clock += 10'000;  // past the memory cache's expiry: the cache file answers
  r = s.get("/api/maps/tile/img_w/3/2/5");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("x-map-source"), "offline-or-cache");
  EXPECT_EQ(r.body, png(256));
  // Still the one request from before: the second answer did not go online.
  EXPECT_EQ(s.server.requests(), 1u);

  s.get("/api/maps/tile/cia_w/0/0/0");
  EXPECT_EQ(s.server.targets().back(),
            "/cia_w/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=cia&STYLE=default&TILEMATRIXSET=w"
            "&FORMAT=tiles&TILEMATRIX=0&TILEROW=0&TILECOL=0&tk=k%20ey%2F%26%3D");

  const auto st = s.status();
  EXPECT_EQ(st["keyConfigured"], true);
  EXPECT_EQ(st["mode"], "online-preferred");
  EXPECT_EQ(st["retryAfterMs"], 0);
  // The img_w and cia_w tiles came from the server; the answer from the cache file counts as
  // offline.
  EXPECT_EQ(st["servedOnline"], 2);
  EXPECT_EQ(st["servedOffline"], 1);
  EXPECT_EQ(s.on_network_thread.load(), 0) << "blocking work ran on a network thread";
}

// A tile served once is answered from memory, without blocking work, until 10000 ms after it was stored; a
// refusal is never remembered.
TEST(Online, HotTilesFromMemoryForTenSecondsRefusalsNever) {
  OnlineStation s(with_key(std::nullopt));
  const auto file = s.root.put("offline/img_w/2/1/1.png", png(64, 'o'));
  const std::uint64_t stored = s.clock.load();
  EXPECT_EQ(s.get("/api/maps/tile/img_w/2/1/1").body, png(64, 'o'));
  // With the file gone, a correct answer can come from memory alone.
  fs::remove(file);
  const int before = s.blocking_calls.load();
  // One millisecond before expiry. The hit must not renew the entry, or the 404 at 10000 below
  // would not come.
  s.clock = stored + 9999;
  auto r = s.get("/api/maps/tile/img_w/2/1/1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("x-map-source"), "offline");
  EXPECT_EQ(r.body, png(64, 'o'));
  EXPECT_EQ(s.blocking_calls.load(), before) << "a hot tile went to the blocking pool";
  s.clock = stored + 10000;
  EXPECT_EQ(s.get("/api/maps/tile/img_w/2/1/1").status, 404u);

  // Refused by the local read rule (a link), then a real file: the file is served at once.
  fs::create_directories(s.root.maps() / "offline/img_w/2/1");
  fs::create_symlink(s.root.put("elsewhere.png", png(64, 'l')), file);
  // The clock does not move from here on, so if this refusal were remembered, the real file put in
  // its place would not be seen.
  EXPECT_EQ(s.get("/api/maps/tile/img_w/2/1/1").status, 404u);
  fs::remove(file);
  s.root.put("offline/img_w/2/1/1.png", png(64, 'n'));
  EXPECT_EQ(s.get("/api/maps/tile/img_w/2/1/1").body, png(64, 'n'));
  // The two refusals above, after expiry and for the link; the tiles that were served do not
  // count.
  EXPECT_EQ(s.status()["missingTiles"], 2);
}

// Cache writes hold at most one thread of a pool of two: while one write waits (here for the cache size's lock), more
// online tiles are answered and their writes wait for the slot, and other blocking work still finds a thread.
TEST(Online, CacheWritesHoldAtMostOnePoolThread) {
  StationOptions o;
  o.pool_threads = 2;
  OnlineStation s(o);
  // Holding this lock blocks the first cache write on its pool thread, which leaves one thread for
  // everything else.
  std::unique_lock held(s.maps.state().cache_size->mu);
  const auto in_time = [](std::future<ClientResponse>& f) {
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  std::vector<std::future<ClientResponse>> replies;
  bool answered = true;
  for (const char* target : {"/api/maps/tile/img_w/2/0/0", "/api/maps/tile/img_w/2/1/0", "/api/maps/tile/img_w/2/2/0",
                             "/api/maps/status"}) {
    replies.push_back(std::async(std::launch::async, [&s, target] { return s.get(target); }));
    // Each reply is awaited before the next request starts, so the requests run in order. After
    // one has timed out the rest are not waited for.
    answered = answered && in_time(replies.back());
  }
  // This must not end the test: the lock has to be released below before the replies are
  // collected, as a stuck request could otherwise never finish.
  EXPECT_TRUE(answered) << "blocking work waited behind cache writes";
  held.unlock();
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200u);
  EXPECT_TRUE(eventually([&] {
    for (int x = 0; x < 3; ++x)
      if (!fs::is_regular_file(s.root.maps() / ("cache/img_w/2/" + std::to_string(x) + "/0.tile"))) return false;
    return true;
  }));
}

// Covers both ways the size is checked. Column 0 arrives chunked, so its bytes are counted as they
// come; column 1 is not chunked. Both comparisons use "greater than", so exactly 2097152 bytes
// pass.
TEST(Online, AcceptedAtTheLimitOf2097152Bytes) {
  OnlineStation s;
  s.set_reply([](const std::string& t) {
    const bool chunked = t.find("TILECOL=0") != std::string::npos;
    return answer(200, png(2097152), chunked);
  });
  for (const char* target : {"/api/maps/tile/img_w/1/0/0", "/api/maps/tile/img_w/1/1/0"}) {
    SCOPED_TRACE(target);
    const auto r = s.get(target);
    EXPECT_EQ(r.header("x-map-source"), "tianditu");
    EXPECT_EQ(r.body.size(), 2097152u);
  }
}

// Runs each kind of failure through the same steps: the offline file answers, the online pause
// begins, nothing is written to the cache, and fetching resumes when the pause ends.
TEST(Online, EachFailureFallsBackOfflineAndPauses) {
  struct Case {
    const char* name;
    ServerReply reply;
    bool refused = false;
    bool untrusted = false;
  };
  ServerReply oversized_length = answer(200, png(100));
  // The body is only 100 bytes, so the declared length alone must cause the refusal.
  oversized_length.content_length = 2097153;
  ServerReply closed;
  closed.close = true;
  const Case cases[] = {
      {"status 500", answer(500, png())},
      {"status 404 with a tile body", answer(404, png())},
      {"status 302", answer(302, png())},
      {"content-length 2097153", oversized_length},
      {"body of 2097153 bytes", answer(200, png(2097153))},
      {"chunked body of 2097153 bytes", answer(200, png(2097153), true)},
      {"not an image", answer(200, "<html>quota exceeded</html>")},
      {"empty body", answer(200, "")},
      {"closed without an answer", closed},
      {"refused connection", answer(200, ""), true},
      {"untrusted certificate", answer(200, png()), false, true},
  };
  // Each case gets its own station, so that counters, pause and files do not carry over from the
  // case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> base;
    if (c.refused) {
      // A port that was just free: nothing listens there.
      asio::io_context io;
      // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
      // before the station makes its request.
      asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
      base = "https://127.0.0.1:" + std::to_string(a.local_endpoint().port());
    }
    StationOptions options;
    options.base = base;
    options.trust_server = !c.untrusted;
    OnlineStation s(options);
    s.set_reply([&](const std::string&) { return c.reply; });
    s.root.put("offline/img_w/2/1/1.png", png(64, 'o'));
    const std::uint64_t failed_at = s.clock.load();
    // With a refused connection or a rejected certificate the transfer fails before an HTTP
    // request is sent, so the server counts none.
    const std::size_t reached = c.refused || c.untrusted ? 0 : 1;  // requests the server saw

    auto r = s.get("/api/maps/tile/img_w/2/1/1");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("x-map-source"), "offline");
    EXPECT_EQ(r.body, png(64, 'o'));
    // Exactly one where the server was reached: a failed fetch is not tried again.
    EXPECT_EQ(s.server.requests(), reached);
    auto st = s.status();
    EXPECT_EQ(st["mode"], "offline");
    // The reported value is the clock time at which the pause ends, not the time left.
    EXPECT_EQ(st["retryAfterMs"], failed_at + 30000);
    EXPECT_EQ(st["servedOnline"], 0);
    // Lets a wrongly queued cache write finish, so that the check for the missing folder means
    // something.
    s.drain();
    EXPECT_FALSE(fs::exists(s.root.maps() / "cache"));

    // While paused, no request goes out; a tile nobody has is missing.
    s.set_reply([](const std::string&) { return answer(200, png()); });
    // The last millisecond of the pause. The server would now answer properly, so a 404 for a tile
    // without an offline file shows that it was not asked.
    s.clock += 29999;
    EXPECT_EQ(s.get("/api/maps/tile/img_w/2/2/1").status, 404u);
    EXPECT_EQ(s.server.requests(), reached);
    EXPECT_EQ(s.status()["mode"], "offline");

    // Once the pause is over, online fetching resumes.
    s.clock += 1;
    EXPECT_EQ(s.status()["mode"], "online-preferred");
    // In the two excluded cases the address or the certificate is still bad, so a new fetch would
    // fail again.
    if (!c.refused && !c.untrusted) {
      r = s.get("/api/maps/tile/img_w/2/2/1");
      EXPECT_EQ(r.header("x-map-source"), "tianditu");
    }
  }
}

// Pins the default limits and then uses them, where the other tests run with wider ones. A
// transfer below 1024 bytes per second for 5 seconds is given up; with no offline file the tile
// ends as missing.
TEST(Online, TricklingServerFailsWithinTheLowSpeedLimit) {
  const FetchLimits station;
  EXPECT_EQ(station.connect_ms, 800);
  EXPECT_EQ(station.low_speed_bytes, 1024);
  EXPECT_EQ(station.low_speed_seconds, 5);
  EXPECT_EQ(station.total_ms, 15000);
  StationOptions options;
  options.station_limits = true;
  OnlineStation s(options);
  s.set_reply([](const std::string&) {
    ServerReply r;
    r.trickle = true;
    return r;
  });
  const auto r = s.get("/api/maps/tile/img_w/0/0/0");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(s.status()["mode"], "offline");
  EXPECT_EQ(s.status()["missingTiles"], 1);
}

// Running out of permits is not a server failure: the request falls back to the offline file, but
// the online pause must not start.
TEST(Online, FourPermitsThenOfflineWithoutPausing) {
  OnlineStation s;
  s.set_reply([](const std::string&) {
    ServerReply r = answer(200, png());
    r.hold = true;
    return r;
  });
  s.root.put("offline/img_w/3/7/7.png", png(64, 'o'));
  std::vector<std::future<ClientResponse>> waiting;
  for (int x = 0; x < 4; ++x)
    waiting.push_back(std::async(std::launch::async, [&s, x] {
      return s.get("/api/maps/tile/img_w/3/" + std::to_string(x) + "/0");
    }));
  // Wait until the server really holds four requests; otherwise the fifth could still find a free
  // permit and go online.
  ASSERT_TRUE(eventually([&] { return s.server.held() == 4; }));

  // A fifth request waits at most 100 ms for a permit, then takes the offline path; the pause is not touched.
  const auto r = s.get("/api/maps/tile/img_w/3/7/7");
  EXPECT_EQ(r.header("x-map-source"), "offline");
  EXPECT_EQ(s.server.requests(), 4u);
  EXPECT_EQ(s.status()["retryAfterMs"], 0);
  EXPECT_EQ(s.status()["mode"], "online-preferred");

  // The held replies must be released before the futures are read, since get would otherwise wait
  // for answers that do not come.
  s.server.release_held();
  for (auto& f : waiting) EXPECT_EQ(f.get().header("x-map-source"), "tianditu");
  // The fifth request was served offline and is not counted here.
  EXPECT_EQ(s.status()["servedOnline"], 4);
}

// A token made of blanks counts as no key, the wide space U+3000 included. The station then serves
// its offline files, and a tile without one is a 404 rather than an online request.
TEST(Online, NoKeyMeansNoRequest) {
  for (const char* token : {"", "   ", "\t \u3000"}) {
    SCOPED_TRACE(token);
    OnlineStation s(with_key(key_from_token(token)));
    s.root.put("offline/img_w/0/0/0.png", png());
    EXPECT_EQ(s.get("/api/maps/tile/img_w/0/0/0").header("x-map-source"), "offline");
    EXPECT_EQ(s.get("/api/maps/tile/img_w/1/0/0").status, 404u);
    EXPECT_EQ(s.server.requests(), 0u);
    const auto st = s.status();
    EXPECT_EQ(st["keyConfigured"], false);
    EXPECT_EQ(st["mode"], "offline");
  }
}

// The seed file lies in another layer's folder, so the limit has to apply to the cache as a whole.
// A full cache stops the writing of new files but not the online answers.
TEST(Online, FullCacheServesButDoesNotWrite) {
  OnlineStation s;
  fs::create_directories(s.root.maps() / "cache/vec_w");
  const auto seed = s.root.maps() / "cache/vec_w/seed.tile";
  { std::ofstream touch(seed); }
  // The file reports 512 MiB without taking that much disk space.
  fs::resize_file(seed, 536870912);  // sparse
  for (int i = 0; i < 2; ++i) {
    const auto r = s.get("/api/maps/tile/img_w/0/0/0");
    EXPECT_EQ(r.header("x-map-source"), "tianditu");
    s.drain();
    EXPECT_FALSE(fs::exists(s.root.maps() / "cache/img_w"));
    s.clock += 10'000;  // past the memory cache's expiry
  }
  // Neither memory, expired by the clock step, nor a cache file could answer the second round, so
  // it went online again.
  EXPECT_EQ(s.server.requests(), 2u);
}

TEST(PermitsTest, BoundedWaitAndHandOver) {
  asio::io_context io;
  Permits permits(4);
  std::vector<Permits::Permit> held;
  // Left empty at first, so a coroutine that never got as far as its result differs from one that
  // was refused a permit.
  std::optional<bool> short_wait, long_wait;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) held.push_back(std::move(*co_await permits.acquire(std::chrono::milliseconds(0))));
        // All four permits are held and none is released meanwhile, so this wait has to run its
        // full 100 ms and fail.
        short_wait = (co_await permits.acquire(std::chrono::milliseconds(100))).has_value();
        // A release hands the permit straight to a waiter.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              long_wait = (co_await permits.acquire(std::chrono::seconds(60))).has_value();
            },
            asio::detached);
        // Gives the new coroutine a turn, so that it is already waiting when the permit is
        // released on the next line.
        co_await asio::post(io, asio::use_awaitable);
        held.pop_back();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(short_wait, false);
  EXPECT_EQ(long_wait, true);
  EXPECT_EQ(permits.available(), 1u);  // three still held, the waiter's returned
  held.clear();
  EXPECT_EQ(permits.available(), 4u);
}

}  // namespace
}  // namespace vantor::maps
