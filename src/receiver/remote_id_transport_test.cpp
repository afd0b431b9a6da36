// "remote-id" through real sockets: several lines per UDP datagram, lines cut anywhere over TCP, the counters, the
// target table, and the details route over real HTTP.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "common/json.h"
#include "remote_id_testing.h"
#include "test_harness.h"

namespace vantor::receiver {
namespace {

using namespace testing;
namespace rt = rid::testing;

// Each test has its own harness and client io_context. The client makes only blocking calls, so io
// is never run; the receiver works on the harness's threads, so the socket tests poll its counters
// first.
class RemoteIdTransport : public ::testing::Test {
 protected:
  // Applies the format on an ephemeral port and returns the port the receiver bound.
  unsigned short listen(Transport transport) {
    // Port 0 lets the system choose a free port, so parallel runs do not collide. This bypasses
    // the config route, which refuses an enabled tcp-listen with port 0.
    h.apply({true, transport, Format::RemoteId, "", 115200, "127.0.0.1", 0, "", std::string(kDefaultTopic), "", "", ""});
    // The chosen port is known only after the bind, so the endpoint is read after this wait.
    // ASSERT would not compile here, because it returns without a value.
    EXPECT_TRUE(h.wait_state(transport == Transport::Udp ? kStateUdpListening : kStateTcpListening));
    const std::string endpoint = h.status().endpoint;
    return static_cast<unsigned short>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  }
  std::optional<realtime::TrackedTarget> target(const std::string& id) {
    const auto update = h.table.lock()->build_update(std::nullopt, 0);
    for (const auto& t : update->targets)
      if (t.observation.target_id == id) return t;
    return std::nullopt;
  }

  Harness h;
  asio::io_context io;
};

TEST_F(RemoteIdTransport, UdpDatagramOfSeveralLines) {
  const auto port = listen(Transport::Udp);
  auto version3 = rt::location_at(1, 2, 3, 4);
  version3[0] = 0x13;
  // Five lines: the first location arrives before any id for mac-1, so it is decoded but counted
  // as awaiting one; the basic id adds no observation; the second location is accepted under that
  // id. The non-JSON line and the version3 message are rejected. The \r\n ending must work like
  // \n.
  const std::string datagram = rt::line("mac-1", rt::location_at(39.9, 116.4, 80, 200)) + "\n" +
                               rt::line("mac-1", rt::basic_id("1581A0123456789"), R"("rssi":-70)") + "\r\n" +
                               rt::line("mac-1", rt::location_at(39.91, 116.41, 90, 275)) + "\n" +
                               "not json\n" + rt::line("mac-1", version3) + "\n";
  asio::ip::udp::socket socket(io, asio::ip::udp::v4());
  socket.send_to(asio::buffer(datagram), {asio::ip::make_address("127.0.0.1"), port});
  // Polling may catch the datagram half processed, so the test waits until all five lines are
  // counted before it compares the separate counters.
  ASSERT_TRUE(eventually([&] { return h.status().decoded_frames + h.status().rejected_frames == 5; }));
  const auto s = h.status();
  EXPECT_EQ(s.decoded_frames, 3u);
  EXPECT_EQ(s.rejected_frames, 2u);
  EXPECT_EQ(s.accepted_observations, 1u);
  EXPECT_EQ(s.awaiting_id, 1u);
  EXPECT_EQ(s.received_bytes, datagram.size());
  const auto t = target("1581A0123456789");
  ASSERT_TRUE(t);
  // This is the second location. The first, at 39.9, is not replayed once the id is known, as the
  // single accepted observation shows.
  EXPECT_NEAR(t->observation.latitude, 39.91, 1e-9);
  EXPECT_NEAR(t->observation.longitude, 116.41, 1e-9);
  EXPECT_EQ(t->observation.altitude_m, 90.0f);
  EXPECT_EQ(t->observation.heading_deg, 275.0f);
  EXPECT_EQ(t->observation.receiver_id, "RID");
}

TEST_F(RemoteIdTransport, TcpLinesCutAcrossReadsAndEveryPayloadForm) {
  const auto port = listen(Transport::TcpListen);
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // The first two lines each carry an id and a location in one pack, so each gives an observation
  // at once. The third has only a location: it reaches SN-BT through the id that AA:01 sent
  // earlier, moving the latitude from 30 to 30.5.
  const std::string stream =
      rt::line("AA:01", rt::bluetooth(rt::pack({rt::basic_id("SN-BT"), rt::location_at(30, 120, 10, 0)}))) + "\n" +
      rt::line("AA:02", rt::wifi(rt::pack({rt::basic_id("SN-WIFI"), rt::location_at(31, 121, 20, 359)})),
               R"("receiver":"sniffer-2")") + "\n" +
      rt::line("AA:01", rt::bluetooth(rt::location_at(30.5, 120.5, 15, 180))) + "\n";
  // One byte, then the rest in two pieces: line framing does not depend on how the bytes arrive.
  asio::write(socket, asio::buffer(stream.substr(0, 1)));
  // TCP may join these writes again on the way; the checks below hold either way.
  asio::write(socket, asio::buffer(stream.substr(1, 100)));
  asio::write(socket, asio::buffer(stream.substr(101)));
  ASSERT_TRUE(eventually([&] { return h.status().decoded_frames == 3; }));
  EXPECT_EQ(h.status().rejected_frames, 0u);
  EXPECT_EQ(h.status().accepted_observations, 3u);
  const auto bt = target("SN-BT");
  ASSERT_TRUE(bt);
  EXPECT_NEAR(bt->observation.latitude, 30.5, 1e-9);
  EXPECT_EQ(bt->observation.heading_deg, 180.0f);
  const auto wifi = target("SN-WIFI");
  ASSERT_TRUE(wifi);
  // One byte cannot hold 359: a heading cut to eight bits would show up here as 103.
  EXPECT_EQ(wifi->observation.heading_deg, 359.0f);
  EXPECT_EQ(wifi->observation.receiver_id, "sniffer-2");
}

TEST_F(RemoteIdTransport, DetailsRouteAndTheStatusKey) {
  Served s(h);
  EXPECT_FALSE(s.status().contains("awaitingId"));  // only the "remote-id" format has the counter
  listen(Transport::Udp);
  EXPECT_EQ(s.status()["awaitingId"], 0);
  // Decoding runs on this thread without a socket, so the request below needs no polling. One pack
  // brings the id, position, operator and self-id.
  EXPECT_EQ(h.receiver->decode_frame(
                Format::RemoteId,
                rt::line("mac-9",
                         rt::pack({rt::basic_id("1581A0123456789"), rt::location_at(39.9, 116.4, 80, 90),
                                   rt::system(39.8, 116.3), rt::operator_id("CHN-OP-1"), rt::self_id("Demo")}),
                         R"("rssi":-58)")),
            Receiver::FrameResult::Decoded);

  const auto ok = s.get("/api/realtime/targets/1581A0123456789");
  ASSERT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.header("content-type"), "application/json");
  const auto j = nlohmann::json::parse(ok.body);
  EXPECT_EQ(j["idType"], "serial-number");
  EXPECT_EQ(j["serialValid"], true);
  EXPECT_EQ(j["operatorId"], "CHN-OP-1");
  EXPECT_NEAR(j["operatorLatitude"].get<double>(), 39.8, 1e-9);
  EXPECT_EQ(j["selfId"], "Demo");
  EXPECT_EQ(j["rssi"], -58);
  EXPECT_EQ(j["source"], "mac-9");
  EXPECT_TRUE(j["lastMessageMs"].is_number_unsigned());

  struct Case {
    const char* name;
    std::string path;
    http::testing::Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"station origin", "/api/realtime/targets/1581A0123456789", {{"origin", "http://localhost:8787"}}, 200},
      {"cross-site fetch is not refused by the realtime check", "/api/realtime/targets/1581A0123456789",
       {{"sec-fetch-site", "cross-site"}}, 200},
      {"foreign origin", "/api/realtime/targets/1581A0123456789", {{"origin", "http://evil.example"}}, 403},
      {"unknown target", "/api/realtime/targets/SN-NONE", {}, 404},
      {"not an id", "/api/realtime/targets/a%20b", {}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = s.get(c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    // The origin is checked before the target is looked up, so a foreign origin gets an empty 403
    // even for a target that exists.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, error_json(kNoRemoteIdDetailsMessage));
    }
  }
}

}  // namespace
}  // namespace vantor::receiver
