/*
 * Drives the ingest, status and snapshot handlers as plain function calls, with no socket between,
 * and compares status and body. A batch is built by one of the two encoders at the top, passed to
 * handle_ingest, and its effect read back from the table's sequence, the reply's metrics or a
 * later snapshot. The ingest fixture lays two states over one table, so a request through either
 * shows in the same counters. The other tests build their own table, some with a chosen epoch or
 * clock, and the last two cover session reservations and acknowledgement text.
 */
#include "realtime/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "realtime/wire.h"

namespace vantor::realtime {
namespace {

// Receiver, source epoch and position are fixed, so two observations of one target differ in
// sequence and heading alone.
Observation obs(std::string target, std::uint64_t seq, float heading = 90.0f) {
  return {std::move(target), "sim", 1, seq, 116.0, 39.0, 50.0f, heading};
}

// The count of a short list is the first byte of the result; the tests below that forge or zero a
// count depend on this.
std::string binary_batch(const std::vector<Observation>& list) {
  std::string out;
  wire::encode_observations(list, out);
  return out;
}

std::string json_batch(const std::vector<Observation>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& o = list[i];
    if (i) out += ",";
    // A braced list of pairs that start with a string becomes a JSON object in this library, so
    // dump() writes one object per observation.
    out += nlohmann::json{{"target_id", o.target_id}, {"receiver_id", o.receiver_id},
                          {"source_epoch", o.source_epoch}, {"sequence", o.sequence},
                          {"longitude", o.longitude}, {"latitude", o.latitude},
                          {"altitude_m", o.altitude_m}, {"heading_deg", o.heading_deg}}
               .dump();
  }
  return out + "]";
}

const std::string kInvalidBatchBody = R"({"error":"invalid synthetic batch; maximum 4096 observations"})";
const std::string kDisabledBody =
    R"({"error":"synthetic input disabled; start with --simulation-api for isolated tests"})";

// The table is declared before the two states built on it, so it is constructed first and
// destroyed last.
class IngestTest : public ::testing::Test {
 protected:
  TargetTable table{1};
  RealtimeState on{table, true};
  RealtimeState off{table, false};

  // lock() gives an empty result for a damaged table, so this must not be called after
  // mark_damaged().
  std::uint64_t sequence() { return table.lock()->metrics().sequence; }
};

// Several rows break two checks at once, and the reply tells which one ran first: origin,
// simulation switch, content type, size, decoding, then the batch rules. A 400 without a body
// means the batch could not be decoded; with kInvalidBatchBody it was decoded but refused.
TEST_F(IngestTest, StatusCodesAndCheckOrder) {
  const std::string ok_bin = binary_batch({obs("A", 1)});
  // One byte over the limit. Its leading zero would decode as an empty batch, so without the size
  // check the answer would be 400 instead of 413.
  const std::string big(kIngestBodyLimit + 1, '\0');
  struct Case {
    const char* name;
    bool simulation;
    bool origin_ok;
    // Empty when the request carries no such header.
    std::optional<std::string_view> content_type;
    std::string body;
    EndpointReply expected;
  };
  const Case cases[] = {
      {"origin before switch", false, false, "application/json", "[]", {403, ""}},
      {"switch off", false, true, "application/json", "[]", {403, kDisabledBody}},
      {"switch before content type", false, true, std::nullopt, "", {403, kDisabledBody}},
      {"no content type", true, true, std::nullopt, ok_bin, {415, ""}},
      {"content type in capitals", true, true, "Application/JSON", "[]", {415, ""}},
      {"text/json", true, true, "text/json", "[]", {415, ""}},
      {"content type not visible ASCII", true, true, "application/json\x01", "[]", {415, ""}},
      {"content type before size", true, true, "text/plain", big, {415, ""}},
      {"body over 2 MiB", true, true, "application/octet-stream", big, {413, ""}},
      {"undecodable JSON", true, true, "application/json", "[{]", {400, ""}},
      {"single object is not an array", true, true, "application/json",
       R"({"target_id":"T","receiver_id":"r","source_epoch":0,"sequence":0,"longitude":1,"latitude":2,)"
       R"("altitude_m":3,"heading_deg":4})",
       {400, ""}},
      {"binary count beyond content", true, true, "application/octet-stream",
       [] {
         std::string b = binary_batch({obs("A", 1), obs("B", 1)});
         // Two observations were encoded, so a count of 3 sends the decoder past the end of the
         // content.
         b[0] = 3;
         return b;
       }(),
       {400, ""}},
      {"empty JSON batch", true, true, "application/json", "[]", {400, kInvalidBatchBody}},
      {"empty binary batch", true, true, "application/octet-stream", std::string(1, '\0'), {400, kInvalidBatchBody}},
      {"one invalid heading refuses the batch", true, true, "application/json",
       json_batch({obs("A", 1), obs("B", 1, 360.0f), obs("C", 1)}), {400, kInvalidBatchBody}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EndpointReply r = handle_ingest(c.simulation ? on : off, c.origin_ok, c.content_type, c.body);
    EXPECT_EQ(r, c.expected);
    // Each accepted observation of a new target raises the sequence by one, so 0 also proves that
    // the valid A and C beside the bad heading of B were not applied.
    EXPECT_EQ(sequence(), 0u) << "a refused request changes nothing";
  }
}

// At roughly 140 bytes an object, 4097 observations stay far below 2 MiB, so it is the count that
// refuses them.
TEST_F(IngestTest, BatchSizeLimits) {
  std::vector<Observation> list;
  // Distinct targets, so that none is stale and the accepted count can reach the full 4096. Had
  // the refused batch been applied in part, the second would report fewer.
  for (int i = 0; i < 4097; ++i) list.push_back(obs("t" + std::to_string(i), 1));
  EXPECT_EQ(handle_ingest(on, true, "application/json", json_batch(list)), (EndpointReply{400, kInvalidBatchBody}));
  list.pop_back();
  const EndpointReply r = handle_ingest(on, true, "application/json; charset=utf-8", json_batch(list));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(r.body)["accepted"], 4096);
}

// The body may be 2,097,152 bytes long (bytes after the last observation are ignored); one more is 413.
TEST_F(IngestTest, BodyOfTwoMebibytesIsRead) {
  std::string body = binary_batch({obs("A", 1)});
  body.resize(2'097'152, 'x');
  EXPECT_EQ(handle_ingest(on, true, "application/octet-stream", body).status, 200u);
  EXPECT_EQ(sequence(), 1u);
  // Sequence 2 is newer than the stored 1 and would be accepted if the body were read, so an
  // unchanged table shows that size alone refused it.
  body = binary_batch({obs("A", 2)});
  body.resize(2'097'153, 'x');
  EXPECT_EQ(handle_ingest(on, true, "application/octet-stream", body), (EndpointReply{413, ""}));
  EXPECT_EQ(sequence(), 1u);
}

TEST_F(IngestTest, RepeatedBatchIsStaleAndMetricsFollow) {
  const std::string body = binary_batch({obs("A", 1), obs("B", 1), obs("C", 1)});
  // Spaces around the media type and a parameter after it are tolerated.
  const EndpointReply first = handle_ingest(on, true, " application/octet-stream ; x=y", body);
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.body,
            R"({"accepted":3,"metrics":{"active_targets":3,"accepted":3,"stale":0,"rejected":0,"expired":0,)"
            R"("capacity":10000,"sequence":3}})");
  // The same sequences again are not newer than the stored ones: the request succeeds, yet all
  // three observations count as stale.
  const EndpointReply second = handle_ingest(on, true, "application/octet-stream", body + "ignored tail");
  ASSERT_EQ(second.status, 200u);
  const auto j = nlohmann::json::parse(second.body);
  // This count covers the one batch, while the metrics are running totals.
  EXPECT_EQ(j["accepted"], 0);
  EXPECT_EQ(j["metrics"]["stale"], 3);
}

TEST_F(IngestTest, DamagedTableAnswers503) {
  table.lock()->mark_damaged();
  EXPECT_EQ(handle_ingest(on, true, "application/octet-stream", binary_batch({obs("A", 1)})),
            (EndpointReply{503, ""}));
  EXPECT_EQ(handle_status(on, true), (EndpointReply{503, ""}));
  EXPECT_EQ(handle_snapshot(on, true), (EndpointReply{503, ""}));
  EXPECT_EQ(handle_status(on, false), (EndpointReply{403, ""})) << "the origin check comes first";
}

TEST(StatusEndpoint, Body) {
  TargetTable table(1);
  RealtimeState state(table, false);
  auto r1 = SessionReservation::take(state);
  ASSERT_TRUE(r1);
  // With no history_status set, the body ends at ackTimeoutMs. The one client is r1, which has to
  // stay alive until here.
  EXPECT_EQ(handle_status(state, true).body,
            R"({"mode":"receiver-input","metrics":{"active_targets":0,"accepted":0,"stale":0,"rejected":0,)"
            R"("expired":0,"capacity":10000,"sequence":0},"clients":1,"maxClients":4,"ttlMs":30000,)"
            R"("pushIntervalMs":20,"ackTimeoutMs":1000})");
  RealtimeState sim(table, true);
  EXPECT_EQ(nlohmann::json::parse(handle_status(sim, true).body)["mode"], "synthetic-input-enabled");
  EXPECT_EQ(handle_status(state, false), (EndpointReply{403, ""}));
  // The history recorder's state is the last member once a recorder reports it.
  sim.history_status = [] { return std::string("paused: database or disk is full"); };
  // The closing brace is part of the match, which proves that no member follows the history.
  EXPECT_NE(handle_status(sim, true).body.find(R"("ackTimeoutMs":1000,"history":"paused: database or disk is full"})"),
            std::string::npos);
}

TEST(SnapshotEndpoint, AlwaysASnapshot) {
  // The table goes on reading this clock after construction, so the clock is declared first and
  // outlives it.
  ManualClock clock(1'700'000'000'123);
  TargetTable table(9, clock);
  RealtimeState state(table, true);
  ASSERT_EQ(handle_ingest(state, true, "application/octet-stream", binary_batch({obs("A", 1)})).status, 200u);
  const auto j = nlohmann::json::parse(handle_snapshot(state, true).body);
  EXPECT_EQ(j["snapshot"], true);
  EXPECT_EQ(j["epoch"], 9);
  EXPECT_EQ(j["removed"], nlohmann::json::array());
  EXPECT_EQ(j["targets"][0]["observation"]["target_id"], "A");
  EXPECT_EQ(j["targets"][0]["received_at_ms"], 1'700'000'000'123u);  // ingest and snapshot read the table's clock
  clock.advance(5);
  EXPECT_EQ(nlohmann::json::parse(handle_snapshot(state, true).body)["server_time_ms"], 1'700'000'000'128u);
  EXPECT_EQ(handle_snapshot(state, false), (EndpointReply{403, ""}));
}

TEST(Sessions, AtMostFourReservations) {
  TargetTable table(1);
  RealtimeState state(table, false);
  // Declared after the state, so the reservations are released while the state that counts them
  // still exists.
  std::vector<SessionReservation> held;
  for (int i = 0; i < 4; ++i) {
    auto r = SessionReservation::take(state);
    ASSERT_TRUE(r);
    // The moved-from reservation gives nothing back when r goes out of scope, otherwise the count
    // would not reach 4.
    held.push_back(std::move(*r));
  }
  EXPECT_FALSE(SessionReservation::take(state));
  EXPECT_EQ(state.sessions(), 4u);
  held.pop_back();
  EXPECT_EQ(state.sessions(), 3u);
  EXPECT_TRUE(SessionReservation::take(state));
  EXPECT_EQ(state.sessions(), 3u) << "a temporary reservation is released at once";
}

// One spelling matches each sequence: no sign, space, newline or leading zero, and neither an
// older number (299) nor a longer one (3000).
TEST(Acknowledgement, ExactDecimalOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"300", true}, {"0300", false}, {" 300", false}, {"300\n", false},
                        {"+300", false}, {"299", false}, {"", false},   {"3000", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ack_for(c.text, 300), c.ok) << '"' << c.text << '"';
  EXPECT_TRUE(is_ack_for("0", 0));
  // The largest 64-bit value, which an implementation using signed numbers would not hold.
  EXPECT_TRUE(is_ack_for("18446744073709551615", std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace
}  // namespace vantor::realtime
