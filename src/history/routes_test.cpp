// The history routes on the real HTTP service: pages, track, replay, refusals, guard and the blocking thread.
#include "history/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "history/api.h"
#include "http/testing.h"
#include "realtime/wire.h"
#include "test_support.h"

namespace vantor::history {
namespace {

using http::testing::request;
using testing::kDay0;

// Runs the routes on a real service with a one-thread pool and a temporary database. Member order
// matters: api refers to root and pool, and service uses api, so service is declared last and is
// destroyed first.
class HistoryRoutesTest : public ::testing::Test {
 protected:
  // The hook inside api needs the service's io_context, which exists only once service is built,
  // so the pointer is filled in here. Until then the hook would count a call as off the pool.
  HistoryRoutesTest() { service_io = &service.io(); }

  // `count` positions of `id`, one a second from `t0`.
  void record(const std::string& id, std::uint64_t t0, std::uint64_t count, const Registration& registered = {}) {
    // Writes straight to the database without a recorder, and the connection closes on return,
    // before the routes read.
    auto db = HistoryDb::open(root.file());
    ASSERT_TRUE(db.ok());
    PendingPositions p;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t t = t0 + i * 1000;
      // The values follow from the index so that tests can predict them: position 1 has longitude
      // 116.0001 and altitude 101, and the altitude runs from 100 to 106 before it starts over.
      p[{id, t / 1000}] = {t, 116.0 + static_cast<double>(i) * 1e-4, 39.5, 100.0f + static_cast<float>(i % 7), 90};
    }
    ASSERT_TRUE(db->write(p, registered).ok());
  }
  http::testing::ClientResponse get(const std::string& target, const http::testing::Headers& headers = {}) {
    return request(service.port(), "GET", target, headers);
  }
  static std::string window(std::uint64_t from, std::uint64_t to) {
    return "from=" + std::to_string(from) + "&to=" + std::to_string(to);
  }

  testing::DataRoot root;
  BlockingPool pool{1};
  std::atomic<int> blocking_calls{0};
  std::atomic<int> off_pool_calls{0};
  std::atomic<boost::asio::io_context*> service_io{nullptr};
  // Called inside every blocking call. It counts those that run outside the pool or on the network
  // thread, so a test can require that count to be zero.
  HistoryApi api{root.file(), pool, [this] {
                   ++blocking_calls;
                   auto* io = service_io.load();
                   if (!pool.get_executor().running_in_this_thread() || !io ||
                       io->get_executor().running_in_this_thread())
                     ++off_pool_calls;
                 }};
  http::testing::TestService service{http::ServiceParts{nullptr, {}, history_routes(api), &pool}};
};

TEST_F(HistoryRoutesTest, EncountersComeNewestFirstInPagesOfFifty) {
  const std::uint64_t t0 = kDay0 + 3600000;
  // The targets start 10 s apart and have three positions each, so drone-51 is the newest, first
  // seen at t0 + 510000 and last at t0 + 512000.
  for (int i = 0; i < 52; ++i) record("drone-" + std::to_string(i), t0 + static_cast<std::uint64_t>(i) * 10000, 3);
  record("other", t0 - 7200000, 2);  // outside the window below

  auto first = get("/api/history/encounters?" + window(t0, t0 + 3600000));
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("cache-control"), "no-store");
  auto j = nlohmann::json::parse(first.body);
  EXPECT_EQ(j["total"], 52);
  ASSERT_EQ(j["encounters"].size(), kEncounterPageSize);
  EXPECT_EQ(j["encounters"][0]["targetId"], "drone-51");
  EXPECT_EQ(j["encounters"][0]["positions"], 3);
  EXPECT_EQ(j["encounters"][0]["firstMs"], t0 + 510000);
  EXPECT_EQ(j["encounters"][0]["lastMs"], t0 + 512000);
  // Three positions reach altitudes 100, 101 and 102.
  EXPECT_EQ(j["encounters"][0]["minAltitudeM"], 100.0);
  EXPECT_EQ(j["encounters"][0]["maxAltitudeM"], 102.0);
  // record() was given no registration, which is reported as null and not as false.
  EXPECT_TRUE(j["encounters"][0]["registered"].is_null());

  j = nlohmann::json::parse(get("/api/history/encounters?" + window(t0, t0 + 3600000) + "&page=2").body);
  // Of 52 encounters the first page takes 50, leaving two here, and the oldest comes last.
  ASSERT_EQ(j["encounters"].size(), 2u);
  EXPECT_EQ(j["encounters"][1]["targetId"], "drone-0");

  // The window now starts at 0 and so includes "other", and the upper-case search text must match
  // its lower-case id.
  j = nlohmann::json::parse(get("/api/history/encounters?" + window(0, t0 + 3600000) + "&q=OTH").body);
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(j["encounters"][0]["targetId"], "other");
  // Shows that the hook ran at all, as the zero expected next would otherwise prove nothing.
  EXPECT_GT(blocking_calls.load(), 0);
  EXPECT_EQ(off_pool_calls.load(), 0);
}

TEST_F(HistoryRoutesTest, Refusals) {
  struct Case {
    std::string target;
    unsigned status;
    std::string_view message;
  };
  const std::uint64_t t0 = kDay0;
  // A window whose ends are equal is valid, so the cases using one get past the window check and
  // are refused for their page or missing id. The last two sit on either side of the replay limit:
  // exactly the limit is served, and one millisecond more is refused.
  const Case cases[] = {
      {"/api/history/encounters?" + window(t0 + 1, t0), 400, kWindowReversedMessage},
      {"/api/history/track?id=A&" + window(t0 + 1, t0), 400, kWindowReversedMessage},
      {"/api/history/replay?" + window(t0 + 1, t0), 400, kWindowReversedMessage},
      {"/api/history/encounters?from=" + std::to_string(t0), 400, kWindowInvalidMessage},
      {"/api/history/encounters?from=-1&to=5", 400, kWindowInvalidMessage},
      {"/api/history/encounters?" + window(t0, t0) + "&page=0", 400, kPageInvalidMessage},
      {"/api/history/track?" + window(t0, t0), 400, kTrackIdMessage},
      {"/api/history/replay?" + window(t0, t0 + kReplayWindowLimitMs + 1), 400, kReplayWindowMessage},
      {"/api/history/replay?" + window(t0, t0 + kReplayWindowLimitMs), 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    // The accepted case has no message, and its body is not JSON to be parsed.
    if (!c.message.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.message);
    }
  }
  // These queries have a valid window, so the refusal comes from the foreign Origin header. The
  // guard answers before any query is run.
  for (const char* path : {"/api/history/encounters", "/api/history/track", "/api/history/replay"}) {
    auto r = get(std::string(path) + "?" + window(t0, t0), {{"origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 403u) << path;
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(HistoryRoutesTest, TrackIsAGeoJsonLineStringOfAtMostOneHundredThousandPositions) {
  const std::uint64_t t0 = kDay0;
  // One position more than a track may hold, so that both sides of the limit can be tested with
  // the same data.
  record("long", t0, kTrackLimit + 1);
  struct Case {
    std::uint64_t to;
    std::size_t positions;
    bool truncated;
  };
  // Position i lies at t0 + i * 1000. A window ending at index kTrackLimit - 1 holds exactly the
  // limit and is complete, while one second more brings in the extra position, which is cut off
  // and reported as truncated.
  for (const Case c : {Case{t0 + (kTrackLimit - 1) * 1000, kTrackLimit, false},
                       Case{t0 + kTrackLimit * 1000, kTrackLimit, true}}) {
    SCOPED_TRACE(c.to);
    auto r = get("/api/history/track?id=long&" + window(t0, c.to));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/geo+json");
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["type"], "Feature");
    EXPECT_EQ(j["geometry"]["type"], "LineString");
    ASSERT_EQ(j["geometry"]["coordinates"].size(), c.positions);
    ASSERT_EQ(j["properties"]["times"].size(), c.positions);
    EXPECT_EQ(j["properties"]["truncated"], c.truncated);
    EXPECT_EQ(j["properties"]["times"][1], t0 + 1000);
    // Coordinates are ordered longitude, latitude, altitude, so elements 0 and 2 of the second
    // position are 116.0001 and 101.
    EXPECT_DOUBLE_EQ(j["geometry"]["coordinates"][1][0].get<double>(), 116.0001);
    EXPECT_DOUBLE_EQ(j["geometry"]["coordinates"][1][2].get<double>(), 101.0);
  }
  // An id without positions still gets a feature, with an empty line.
  auto none = nlohmann::json::parse(get("/api/history/track?id=nobody&" + window(t0, t0 + 5000)).body);
  EXPECT_TRUE(none["geometry"]["coordinates"].empty());
}

// Runs `command` and returns its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  // If the command cannot be started the result is empty, which fails the caller's comparison.
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    // Appends the count that was read, as the last block is usually short and the buffer has no
    // terminator.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST_F(HistoryRoutesTest, TrackExportsReadBackByRealReaders) {
  // The extra 250 ms shows that exports give whole seconds: the position received at 1250 ms reads
  // back as 00:00:01.000Z.
  const std::uint64_t t0 = kDay0 + 250;
  record("EXP-1", t0, 3);
  const std::string query = "?id=EXP-1&" + window(kDay0, kDay0 + 10000);

  auto geo = get("/api/history/export/track.geojson" + query);
  ASSERT_EQ(geo.status, 200u);
  EXPECT_EQ(geo.header("content-disposition"), R"(attachment; filename="track-EXP-1.geojson")");
  EXPECT_EQ(nlohmann::json::parse(geo.body)["geometry"]["coordinates"].size(), 3u);

  auto csv = get("/api/history/export/track.csv" + query);
  ASSERT_EQ(csv.status, 200u);
  EXPECT_EQ(csv.header("content-disposition"), R"(attachment; filename="track-EXP-1.csv")");
  const auto csv_file = root.path() / "track.csv";
  // The temporary stream is closed at the end of this statement, so Python finds the complete
  // file. Binary mode keeps the line ends as they were sent.
  std::ofstream(csv_file, std::ios::binary) << csv.body;
  // Python's csv module finds the columns by their header names, so the header line is tested
  // along with the values of the second row.
  EXPECT_EQ(output_of("/usr/bin/python3 -c \"import csv,sys; rows=list(csv.DictReader(open(sys.argv[1], newline='')));"
                      " print(len(rows), rows[1]['time_utc'], rows[1]['longitude'], rows[1]['altitude_m'])\" " +
                      csv_file.string()),
            "3 2026-05-01T00:00:01.000Z 116.0001000 101.0\n");

  auto kml = get("/api/history/export/track.kml" + query);
  ASSERT_EQ(kml.status, 200u);
  EXPECT_EQ(kml.header("content-type"), "application/vnd.google-earth.kml+xml");
  const auto kml_file = root.path() / "track.kml";
  std::ofstream(kml_file, std::ios::binary) << kml.body;
  // Tags are looked up in the KML namespace, so a document without it would fail. The coordinates
  // are split at white space, giving three tuples, and the first begin time belongs to the first
  // position.
  EXPECT_EQ(output_of("/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E; n='{http://www.opengis.net/kml/2.2}';"
                      " r=E.parse(sys.argv[1]).getroot(); c=r.find('.//'+n+'coordinates').text.split();"
                      " print(len(c), c[0], r.find('.//'+n+'begin').text)\" " +
                      kml_file.string()),
            "3 116.0000000,39.5000000,100.0 2026-05-01T00:00:00.000Z\n");

  // Exports obey the same window check and origin guard as the page routes.
  EXPECT_EQ(get("/api/history/export/track.kml?" + window(kDay0 + 1, kDay0)).status, 400u);
  EXPECT_EQ(get("/api/history/export/track.csv" + query, {{"origin", "http://evil.example"}}).status, 403u);
}

TEST_F(HistoryRoutesTest, EncountersWorkbookHoldsWhatTheListSelectsReadBackByOpenpyxl) {
  // The three targets inside the window cover the three registration states: true, false and, with
  // no entry given, unknown.
  record("REG-1", kDay0 + 1000, 3, {{"REG-1", true}});
  record("UNREG-1", kDay0 + 5000, 2, {{"UNREG-1", false}});
  record("UNKNOWN-1", kDay0 + 9000, 1);
  record("LATER", kDay0 + 7200000, 1, {{"LATER", false}});  // outside the window below
  const auto xlsx_file = root.path() / "encounters.xlsx";
  const std::string reader =
      "/usr/bin/python3 -c \"import json, sys, openpyxl; ws = openpyxl.load_workbook(sys.argv[1]).active;"
      " print(json.dumps([[c.value for c in row] for row in ws.iter_rows()]))\" " + xlsx_file.string();
  // Fetches the workbook for the fixed one-minute window plus `query`, overwrites the file and
  // returns its cells as JSON, one array per row with the header first.
  auto rows_of = [&](const std::string& query) {
    auto r = get("/api/history/export/encounters.xlsx?" + window(kDay0, kDay0 + 60000) + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(r.header("content-disposition"), R"(attachment; filename="encounters.xlsx")");
    std::ofstream(xlsx_file, std::ios::binary) << r.body;
    return nlohmann::json::parse(output_of(reader));
  };
  auto rows = rows_of("");
  // One header row and three encounters, newest first, so UNKNOWN-1 is in row 1 and REG-1 in row
  // 3.
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"j(["目标编号", "首次出现 (UTC)", "最后出现 (UTC)", "位置数", "最低高度 (m)",)j"
                                           R"j( "最高高度 (m)", "登记状态"])j"));
  // A single sighting has equal first and last times and equal altitudes, and an unknown
  // registration is shown as a dash.
  EXPECT_EQ(rows[1], nlohmann::json::parse(R"j(["UNKNOWN-1", "2026-05-01T00:00:09.000Z", "2026-05-01T00:00:09.000Z",)j"
                                           R"j( 1, 100, 100, "—"])j"));
  EXPECT_EQ(rows[3], nlohmann::json::parse(R"j(["REG-1", "2026-05-01T00:00:01.000Z", "2026-05-01T00:00:03.000Z",)j"
                                           R"j( 3, 100, 102, "已登记"])j"));
  rows = rows_of("&unregistered=1");
  // Only UNREG-1 remains under the header: the filter takes encounters known to be unregistered
  // and leaves out the unknown one.
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1][0], "UNREG-1");
  EXPECT_EQ(rows[1][6], "未登记");

  EXPECT_EQ(get("/api/history/export/encounters.xlsx?" + window(kDay0 + 1, kDay0)).status, 400u);
  EXPECT_EQ(get("/api/history/export/encounters.xlsx?" + window(kDay0, kDay0), {{"origin", "http://evil.example"}})
                .status,
            403u);
  EXPECT_EQ(off_pool_calls.load(), 0);
}

// Splits a replay body into its updates, each preceded by its byte length as a varint. A length of
// 10 takes one byte, so the first update starts at offset 1 and the next length at offset 11.
std::vector<realtime::RealtimeUpdate> decode_replay(const std::string& body) {
  std::vector<realtime::RealtimeUpdate> out;
  std::size_t at = 0;
  while (at < body.size()) {
    realtime::wire::Reader r(std::string_view(body).substr(at));
    std::uint64_t size = 0;
    if (!r.varint_u64(size)) break;
    // The prefix varies in length, so the start of the update is worked out from what the reader
    // has left.
    at = body.size() - r.remaining();
    realtime::RealtimeUpdate u;
    EXPECT_TRUE(realtime::wire::decode_update(std::string_view(body).substr(at, size), u));
    out.push_back(std::move(u));
    at += size;
  }
  // Fails if a bad prefix ended the loop early or a length ran past the end of the body.
  EXPECT_EQ(at, body.size());
  return out;
}

TEST_F(HistoryRoutesTest, ReplayIsOneUpdatePerSecondInTimeOrder) {
  const std::uint64_t t0 = kDay0 + 500;
  record("A", t0, 5);            // seconds 0..4
  record("B", t0 + 2000, 1);     // second 2 only
  // The window touches seconds 0 to 40, which gives 41 updates, so an update's index is also its
  // second.
  auto r = get("/api/history/replay?" + window(kDay0, kDay0 + 40999));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  auto updates = decode_replay(r.body);
  ASSERT_EQ(updates.size(), 41u);
  // Only the opening update is a snapshot, and those after it carry changes.
  EXPECT_TRUE(updates[0].snapshot);
  EXPECT_FALSE(updates[1].snapshot);
  ASSERT_EQ(updates[2].targets.size(), 2u);
  // Both positions were received at 2500 ms but replay with the start of their second.
  for (const auto& t : updates[2].targets) EXPECT_EQ(t.received_at_ms, kDay0 + 2000);
  EXPECT_EQ(updates[4].targets.size(), 1u);
  // A second without sightings still has its update, which keeps the timeline even.
  EXPECT_TRUE(updates[5].targets.empty());
  // B was last seen at 2 s and A at 4 s: each is removed once, 30 s later.
  EXPECT_EQ(updates[32].removed, std::vector<std::string>{"B"});
  EXPECT_EQ(updates[34].removed, std::vector<std::string>{"A"});
  for (std::size_t i = 1; i < updates.size(); ++i) EXPECT_EQ(updates[i].sequence, updates[i - 1].sequence + 1);

  // A later part of the window opens with what the live table would hold then: the newest position of each target
  // seen in the 30 s before it, once, and expires them as the whole window does.
  struct Part {
    std::uint64_t from;
    std::vector<std::pair<std::string, std::uint64_t>> snapshot;  // target, time of its position
  };
  // At 3 s both targets are present, and at 20 s both are still held with their last positions. By
  // 33 s B has expired, as its limit was 32 s, and by 35 s A has gone too, at 34 s.
  for (const Part& part : {Part{kDay0 + 3000, {{"A", kDay0 + 3000}, {"B", kDay0 + 2000}}},
                           Part{kDay0 + 20000, {{"A", kDay0 + 4000}, {"B", kDay0 + 2000}}},
                           Part{kDay0 + 33000, {{"A", kDay0 + 4000}}}, Part{kDay0 + 35000, {}}}) {
    SCOPED_TRACE(part.from - kDay0);
    auto later = decode_replay(get("/api/history/replay?" + window(part.from, kDay0 + 40999)).body);
    // A part that starts at 3 s has 41 - 3 = 38 updates.
    ASSERT_EQ(later.size(), 41 - (part.from - kDay0) / 1000);
    EXPECT_TRUE(later[0].snapshot);
    std::vector<std::pair<std::string, std::uint64_t>> snapshot;
    for (const auto& t : later[0].targets) snapshot.emplace_back(t.observation.target_id, t.received_at_ms);
    // Sorted by target id so that the comparison does not depend on the order inside the snapshot.
    std::sort(snapshot.begin(), snapshot.end());
    EXPECT_EQ(snapshot, part.snapshot);
    // Lines both replays up at their ends: with 38 updates, index 0 here is compared with index 3
    // of the whole window.
    for (std::size_t i = 0; i < later.size(); ++i) EXPECT_EQ(later[i].removed, updates[i + 40 - later.size() + 1].removed);
  }
}

// History queries hold at most query_slots (here 1) of the pool's two threads: a second query waits for the first,
// while other blocking work still finds a thread.
TEST(HistoryRoutes, QueriesBeyondTheirCapWaitWhileOtherBlockingWorkRuns) {
  testing::DataRoot root;
  BlockingPool pool{2};
  std::atomic<int> queries{0};
  std::promise<void> first_started, second_started, release;
  // Waited on by the first query's hook, which keeps its pool thread and its slot occupied until
  // the test releases it.
  auto released = release.get_future().share();
  HistoryApi api{root.file(), pool,
                 [&] {
                   // The number tells the queries apart by the order in which they start,
                   // whichever request it was.
                   const int n = ++queries;
                   if (n == 1) {
                     first_started.set_value();
                     released.wait();
                   } else if (n == 2) {
                     second_started.set_value();
                   }
                 },
                 1};
  http::testing::TestService service{http::ServiceParts{nullptr, {}, history_routes(api), &pool}};
  const auto get = [&service](const std::string& target) { return request(service.port(), "GET", target); };
  // Each request blocks until its reply arrives, so it gets a thread of its own.
  auto first = std::async(std::launch::async, get, "/api/history/encounters?from=0&to=1000");
  // The second request is sent only once the first is known to hold the single slot.
  ASSERT_EQ(first_started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto second = std::async(std::launch::async, get, "/api/history/replay?from=0&to=1000");
  // Time for the second query to start, were it not held back.
  auto second_running = second_started.get_future();
  // A timeout is the wanted result here: the second query has not started although one pool thread
  // is idle.
  EXPECT_EQ(second_running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::promise<void> other_ran;
  // Posted directly to the pool without taking a slot, so it can run on the thread the waiting
  // query does not occupy.
  boost::asio::post(pool, [&] { other_ran.set_value(); });
  EXPECT_EQ(other_ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(queries.load(), 1);
  // Ending the first query frees its slot, which lets the second start, so both are answered with
  // 200 and neither is refused as busy.
  release.set_value();
  EXPECT_EQ(first.get().status, 200u);
  EXPECT_EQ(second.get().status, 200u);
  EXPECT_EQ(queries.load(), 2);
}

}  // namespace
}  // namespace vantor::history
