// The receiver's transports with real sockets and a real pseudo-terminal: UDP datagrams, TCP senders with their
// limits and idle timeout, serial ports through socat, the supervisor's retry and the counters across applies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <future>

#include "http/test_sender.h"
#include "platform/serial.h"
#include "realtime/wire.h"
#include "test_harness.h"

// Configurations here spell out the fields of the serial, UDP and TCP transports; the MQTT fields keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern char** environ;

namespace vantor::receiver {
namespace {

using namespace testing;
using asio::ip::tcp;
using asio::ip::udp;
using std::chrono::seconds;
using realtime::wire::encode_observation_frame;

std::string obs_json(const std::string& target, std::uint64_t seq) {
  return R"({"target_id":")" + target + R"(","receiver_id":"rx1","source_epoch":1,"sequence":)" +
         std::to_string(seq) + R"(,"longitude":116.4,"latitude":39.9,"altitude_m":120,"heading_deg":45})";
}


// A port that was free a moment ago (the receiver binds it next).
template <typename Protocol>
unsigned short free_port() {
  asio::io_context ioc;
  typename Protocol::socket s(ioc, typename Protocol::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

ReceiverConfig listen_config(Transport t, Format f, unsigned short port) {
  return {true, t, f, "", 115200, "127.0.0.1", port};
}

using Sender = http::testing::TcpSender;

void send_datagram(unsigned short port, std::string_view bytes) {
  asio::io_context ioc;
  udp::socket s(ioc, udp::v4());
  s.send_to(asio::buffer(bytes.data(), bytes.size()), {asio::ip::make_address("127.0.0.1"), port});
}

TEST(ReceiverUdp, OneDatagramIsOneFrame) {
  Harness h;
  const auto port = free_port<udp>();
  h.apply(listen_config(Transport::Udp, Format::JsonLines, port));
  ASSERT_TRUE(h.wait_state(kStateUdpListening));
  EXPECT_EQ(h.status().endpoint, "127.0.0.1:" + std::to_string(port));

  send_datagram(port, "[" + obs_json("a", 1) + "," + obs_json("b", 1) + "]");
  send_datagram(port, obs_json("c", 1) + "\n" + obs_json("d", 1) + "\n");  // two lines: one malformed frame
  send_datagram(port, obs_json("e", 1) + "\r\n");
  ASSERT_TRUE(eventually([&] { return h.status().decoded_frames + h.status().rejected_frames == 3; }));
  const auto s = h.status();
  EXPECT_EQ(s.decoded_frames, 2u);
  EXPECT_EQ(s.rejected_frames, 1u);
  EXPECT_EQ(s.accepted_observations, 3u);
  EXPECT_EQ(h.table_accepted(), 3u);
  EXPECT_EQ(s.state, kStateUdpListening);
}

TEST(ReceiverUdp, PostcardDatagramsHaveNoLengthPrefix) {
  Harness h;
  const auto port = free_port<udp>();
  h.apply(listen_config(Transport::Udp, Format::Postcard, port));
  ASSERT_TRUE(h.wait_state(kStateUdpListening));
  send_datagram(port, encode_observation_frame({{"a", "rx", 1, 1, 1.0, 2.0, 3.0f, 4.0f}}).substr(4));
  // A prefix is not part of a datagram.
  send_datagram(port, encode_observation_frame({{"b", "rx", 1, 1, 1.0, 2.0, 3.0f, 4.0f}}));
  ASSERT_TRUE(eventually([&] { return h.status().decoded_frames + h.status().rejected_frames == 2; }));
  EXPECT_EQ(h.status().decoded_frames, 1u);
  EXPECT_EQ(h.status().rejected_frames, 1u);
}

TEST(ReceiverTcp, RawCountsCapturesAndWrapsAt4096) {
  Harness h;
  const auto port = free_port<tcp>();
  h.apply(listen_config(Transport::TcpListen, Format::Raw, port));
  ASSERT_TRUE(h.wait_state(kStateTcpListening));
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  Sender s(port);
  s.send(bytes);
  ASSERT_TRUE(eventually([&] { return h.status().received_bytes == 5000; }));
  const auto st = h.status();
  EXPECT_EQ(st.capture, bytes.substr(5000 - 4096));
  EXPECT_EQ(st.decoded_frames, 0u);
  EXPECT_EQ(st.rejected_frames, 0u);
  EXPECT_EQ(h.receiver->status(kStatusCaptureTail).capture, bytes.substr(5000 - 64));
}

TEST(ReceiverTcp, JsonLinesOverAConnection) {
  Harness h;
  const auto port = free_port<tcp>();
  h.apply(listen_config(Transport::TcpListen, Format::JsonLines, port));
  ASSERT_TRUE(h.wait_state(kStateTcpListening));
  const std::string a = obs_json("a", 1);
  Sender s(port);
  s.send(a + std::string(65536 - a.size(), ' ') + "\n");      // 65536 bytes: decoded
  s.send(obs_json("b", 1) + std::string(65537 - a.size(), ' ') + "\n");  // 65537 bytes: refused
  s.send(std::string(70000, 'x'));                             // no line feed: refused once, then discarded
  s.send("yyy\n" + obs_json("c", 1) + "\n");
  s.send(obs_json("d", 1));  // no line feed before the end: refused
  s.close();
  ASSERT_TRUE(eventually([&] { return h.status().rejected_frames == 3; }));
  const auto st = h.status();
  EXPECT_EQ(st.decoded_frames, 2u);
  EXPECT_EQ(st.accepted_observations, 2u);
}

TEST(ReceiverTcp, PostcardLengthRule) {
  Harness h;
  const auto port = free_port<tcp>();
  h.apply(listen_config(Transport::TcpListen, Format::Postcard, port));
  ASSERT_TRUE(h.wait_state(kStateTcpListening));
  {
    // 2,097,152 bytes is the largest frame: one observation and ignored padding.
    std::string body;
    realtime::wire::encode_observations({{"big", "rx", 1, 1, 1.0, 2.0, 3.0f, 4.0f}}, body);
    body.resize(0x200000, '\0');
    Sender s(port);
    s.send(std::string("\x00\x20\x00\x00", 4) + body +
           encode_observation_frame({{"next", "rx", 1, 1, 1.0, 2.0, 3.0f, 4.0f}}));
    ASSERT_TRUE(eventually([&] { return h.status().decoded_frames == 2; }));
  }
  // A zero length prefix refuses one frame and closes that connection; the listener stays.
  Sender zero(port);
  zero.send(std::string("\x00\x00\x00\x00", 4) +
            encode_observation_frame({{"late", "rx", 1, 1, 1.0, 2.0, 3.0f, 4.0f}}));
  EXPECT_TRUE(zero.closed_by_peer());
  ASSERT_TRUE(eventually([&] { return h.status().rejected_frames == 1; }));
  Sender over(port);
  over.send(std::string("\x00\x20\x00\x01", 4));
  EXPECT_TRUE(over.closed_by_peer());
  ASSERT_TRUE(eventually([&] { return h.status().rejected_frames == 2; }));
  const auto st = h.status();
  EXPECT_EQ(st.decoded_frames, 2u);
  EXPECT_EQ(st.state, kStateTcpListening);
  EXPECT_EQ(st.last_error, std::nullopt);  // a connection's end is not the session's
}

TEST(ReceiverTcp, TheNinthSenderIsClosedAtOnce) {
  Harness h;
  const auto port = free_port<tcp>();
  h.apply(listen_config(Transport::TcpListen, Format::JsonLines, port));
  ASSERT_TRUE(h.wait_state(kStateTcpListening));
  std::vector<std::unique_ptr<Sender>> senders;
  for (int i = 0; i < 8; ++i) {
    senders.push_back(std::make_unique<Sender>(port));
    senders.back()->send(obs_json("t" + std::to_string(i), 1) + "\n");
    // Served: its line was decoded.
    ASSERT_TRUE(eventually([&] { return h.status().decoded_frames == static_cast<unsigned>(i + 1); }));
  }
  Sender ninth(port);
  ninth.try_send(obs_json("ninth", 1) + "\n");
  EXPECT_TRUE(ninth.closed_by_peer());
  // One of the eight leaves; a new sender is served again.
  senders.front()->close();
  ASSERT_TRUE(eventually([&] {
    Sender next(port);
    next.send(obs_json("next", 1) + "\n");
    return eventually([&] { return h.table_accepted() == 9; }, std::chrono::milliseconds(500));
  }));
  EXPECT_EQ(h.status().rejected_frames, 0u);
  for (std::size_t i = 1; i < senders.size(); ++i) senders[i]->send(obs_json("again", 2) + "\n");
  ASSERT_TRUE(eventually([&] { return h.status().decoded_frames == 9 + 7; }));
}

TEST(ReceiverTcp, AnIdleSenderIsClosedAfter30Seconds) {
  Harness h;
  const auto port = free_port<tcp>();
  h.apply(listen_config(Transport::TcpListen, Format::Postcard, port));
  ASSERT_TRUE(h.wait_state(kStateTcpListening));
  // A length prefix of 2,097,152 followed by silence: 4 bytes buffered until the idle timeout.
  Sender s(port);
  const auto start = std::chrono::steady_clock::now();
  s.send(std::string("\x00\x20\x00\x00", 4));
  bool closed = false;
  for (int i = 0; i < 4 && !closed; ++i) closed = s.closed_by_peer();  // up to 80 s of 20 s reads
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(30) - std::chrono::milliseconds(50));
  EXPECT_EQ(h.status().state, kStateTcpListening);
  EXPECT_EQ(h.status().rejected_frames, 0u);  // a timeout is no end of stream: nothing counted
}

TEST(ReceiverSupervisor, ABusyAddressIsRetriedEveryTwoSeconds) {
  Harness h;
  asio::io_context ioc;
  auto blocker = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = blocker->local_endpoint().port();
  h.apply(listen_config(Transport::TcpListen, Format::Raw, port));
  ASSERT_TRUE(h.wait_state(kStateDisconnected));
  EXPECT_EQ(h.status().last_error, "Address already in use (os error 98)");
  // Freed: a later attempt binds it ("connecting" lasts only as long as a failing bind, too short to poll for).
  blocker.reset();
  ASSERT_TRUE(h.wait_state(kStateTcpListening));
  EXPECT_EQ(h.status().last_error, "Address already in use (os error 98)");  // kept until the next session ends
}

TEST(ReceiverSupervisor, CountersResetOnEnabledApplyAndKeptOnDisabled) {
  Harness h;
  const auto port = free_port<udp>();
  const auto config = listen_config(Transport::Udp, Format::JsonLines, port);
  h.apply(config);
  ASSERT_TRUE(h.wait_state(kStateUdpListening));
  send_datagram(port, obs_json("a", 1));
  send_datagram(port, "nonsense");
  ASSERT_TRUE(eventually([&] { return h.status().rejected_frames == 1 && h.status().decoded_frames == 1; }));

  auto disabled = config;
  disabled.enabled = false;
  h.apply(disabled);
  auto s = h.status();
  EXPECT_EQ(s.state, kStateStopped);
  EXPECT_EQ(s.received_bytes, obs_json("a", 1).size() + 8);
  EXPECT_EQ(s.decoded_frames, 1u);
  EXPECT_EQ(s.rejected_frames, 1u);
  EXPECT_EQ(s.endpoint, "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(s.capture.empty());
  // The socket is closed: the port can be bound again.
  {
    asio::io_context ioc;
    udp::socket again(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  h.apply(config);
  s = h.status();
  EXPECT_EQ(s.received_bytes, 0u);
  EXPECT_EQ(s.decoded_frames, 0u);
  EXPECT_EQ(s.rejected_frames, 0u);
  EXPECT_EQ(s.accepted_observations, 0u);
  EXPECT_EQ(s.capture, "");
  EXPECT_EQ(s.last_data_ms, std::nullopt);
  ASSERT_TRUE(h.wait_state(kStateUdpListening));
}

TEST(ReceiverSupervisor, ApplyClosesEveryConnectionOfTheOldTask) {
  Harness h;
  const auto port = free_port<tcp>();
  h.apply(listen_config(Transport::TcpListen, Format::JsonLines, port));
  ASSERT_TRUE(h.wait_state(kStateTcpListening));
  Sender s(port);
  s.send(obs_json("a", 1) + "\n");
  ASSERT_TRUE(eventually([&] { return h.status().decoded_frames == 1; }));
  h.apply(listen_config(Transport::Udp, Format::JsonLines, free_port<udp>()));
  EXPECT_TRUE(s.closed_by_peer());
  ASSERT_TRUE(h.wait_state(kStateUdpListening));
}

// A save still writing its file when stop() runs must not start a receiver afterwards: stop() is final.
TEST(ReceiverSupervisor, StopIsFinalEvenForASaveInFlight) {
  std::promise<void> saving, release;
  auto released = release.get_future().share();
  Harness h([&](ReceiverEnv& env) {
    env.save_config = [&, released, real = env.save_config](const fs::path& root, const ReceiverConfig& c) {
      saving.set_value();
      released.wait();
      return real(root, c);
    };
  });
  const auto port = free_port<udp>();
  const auto config = listen_config(Transport::Udp, Format::JsonLines, port);
  auto save = asio::co_spawn(h.ioc, h.receiver->save_and_apply(config), asio::use_future);
  saving.get_future().wait();
  h.run(h.receiver->stop());
  release.set_value();
  EXPECT_TRUE(save.get().saved);
  EXPECT_EQ(h.receiver->config(), ReceiverConfig{});
  h.apply(config);  // a plain apply after stop() does nothing either
  EXPECT_EQ(h.receiver->config(), ReceiverConfig{});
  EXPECT_FALSE(h.wait_state(kStateUdpListening, std::chrono::seconds(2)));
  // No socket of a late task holds the port.
  asio::io_context ioc;
  EXPECT_NO_THROW(udp::socket(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), port)));
}

// --- Serial ports through socat pseudo-terminals ---------------------------------------------------------------

// socat joining two pseudo-terminals: the receiver opens DIR/<device>, the test writes to DIR/feed.
class PtyPair {
 public:
  PtyPair(const fs::path& dir, const std::string& device) : dir_(dir), device_(device) { start(); }
  ~PtyPair() { stop(); }

  void start() {
    fs::remove(dir_ / device_);
    fs::remove(dir_ / "feed");
    const std::string a = "PTY,rawer,link=" + (dir_ / device_).string();
    const std::string b = "PTY,rawer,link=" + (dir_ / "feed").string();
    const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
    ASSERT_EQ(::posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / device_) && fs::exists(dir_ / "feed"); }));
    // The feed end stays open for the pair's life: socat ends when one side's last opener goes.
    feed_ = ::open((dir_ / "feed").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(feed_, 0);
  }
  void stop() {
    if (feed_ >= 0) ::close(feed_);
    feed_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(feed_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  fs::path dir_;
  std::string device_;
  pid_t pid_ = -1;
  int feed_ = -1;
};

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir("serial");
    ::setenv("VANTOR_SERIAL_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VANTOR_SERIAL_DIR");
    fs::remove_all(dir);
  }
  static ReceiverConfig serial(std::string port, Format format, std::uint32_t baud = 115200) {
    return {true, Transport::Serial, format, std::move(port), baud, "127.0.0.1", 8788};
  }
  fs::path dir;
};

TEST_F(SerialTest, JsonLinesFromAPseudoTerminal) {
  PtyPair pty(dir, "ttyUSB0");  // COM33
  Harness h;
  h.apply(serial("COM33", Format::JsonLines, 250000));  // not in the standard rate table
  ASSERT_TRUE(h.wait_state(kStateSerialOpen));
  EXPECT_EQ(h.status().endpoint, "COM33");
  pty.write(obs_json("a", 1) + "\n[" + obs_json("b", 1) + "," + obs_json("c", 1) + "]\n[]\n");
  ASSERT_TRUE(eventually([&] { return h.status().decoded_frames == 2 && h.status().rejected_frames == 1; }));
  EXPECT_EQ(h.status().accepted_observations, 3u);
}

TEST_F(SerialTest, OpenFailuresCarryTheSystemText) {
  Harness h;
  h.apply(serial("COM40", Format::Raw));  // ttyUSB7: not there
  ASSERT_TRUE(h.wait_state(kStateDisconnected));
  EXPECT_EQ(h.status().last_error, "No such file or directory (os error 2)");
  EXPECT_EQ(h.status().endpoint, "");

  // A port held by another opener is busy.
  PtyPair pty(dir, "ttyACM0");  // COM65
  auto held = platform::open_serial_port("COM65", 9600);
  ASSERT_TRUE(std::holds_alternative<platform::UniqueFd>(held));
  h.apply(serial("COM65", Format::Raw));
  ASSERT_TRUE(h.wait_state(kStateDisconnected));
  EXPECT_EQ(h.status().last_error, "Device or resource busy (os error 16)");
}

TEST_F(SerialTest, AVanishedDeviceIsReopenedWhenItReturns) {
  auto pty = std::make_unique<PtyPair>(dir, "ttyS2");  // COM3
  Harness h;
  h.apply(serial("COM3", Format::Raw));
  ASSERT_TRUE(h.wait_state(kStateSerialOpen));
  pty->write("before");
  ASSERT_TRUE(eventually([&] { return h.status().received_bytes == 6; }));

  pty.reset();  // the device disappears
  ASSERT_TRUE(h.wait_state(kStateDisconnected));
  const auto gone = h.status();
  ASSERT_TRUE(gone.last_error);
  EXPECT_TRUE(*gone.last_error == "Input/output error (os error 5)" ||
              *gone.last_error == "No such file or directory (os error 2)")
      << *gone.last_error;

  pty = std::make_unique<PtyPair>(dir, "ttyS2");  // and comes back
  ASSERT_TRUE(h.wait_state(kStateSerialOpen));
  pty->write("after");
  ASSERT_TRUE(eventually([&] { return h.status().received_bytes == 11; }));
  EXPECT_EQ(h.status().capture, "beforeafter");  // counters and capture kept across retries
}

TEST_F(SerialTest, PostcardLengthErrorEndsTheSession) {
  PtyPair pty(dir, "ttyUSB1");  // COM34
  Harness h;
  h.apply(serial("COM34", Format::Postcard));
  ASSERT_TRUE(h.wait_state(kStateSerialOpen));
  pty.write(std::string("\x00\x00\x00\x00", 4));
  ASSERT_TRUE(h.wait_state(kStateDisconnected));
  EXPECT_EQ(h.status().last_error, std::string(kFrameLengthError));
  EXPECT_EQ(h.status().rejected_frames, 1u);
}

TEST_F(SerialTest, PortsAreListedWithoutOpeningThem) {
  PtyPair usb(dir, "ttyUSB0");  // COM33
  PtyPair uart(dir, "ttyS3");   // COM4
  std::ofstream(dir / "ttyACM0") << "not a device";
  fs::create_symlink(dir / "missing", dir / "ttyACM1");
  fs::create_symlink("/dev/null", dir / "ttyACM2");  // a character device, but no terminal
  fs::create_symlink("/dev/tty", dir / "ttyACM3");   // a terminal, but no port behind it
  // Listing opens no device: an open raises DTR/RTS, which resets boards with an auto-reset circuit.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const char* node : {"ttyUSB0", "ttyS3"})
    ASSERT_GE(::inotify_add_watch(watch, fs::canonical(dir / node).c_str(), IN_OPEN), 0) << node;
  EXPECT_EQ(platform::list_serial_ports(), (std::vector<std::string>{"COM4", "COM33"}));
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a device was opened";
  ::close(watch);
}

TEST(SerialNames, TheComRule) {
  struct Case {
    std::string com;
    std::optional<std::string> node;
  };
  const Case cases[] = {{"COM1", "ttyS0"},     {"COM32", "ttyS31"},   {"COM33", "ttyUSB0"}, {"COM64", "ttyUSB31"},
                        {"COM65", "ttyACM0"},  {"COM96", "ttyACM31"}, {"COM+7", "ttyS6"},   {"COM007", "ttyS6"},
                        {"COM97", std::nullopt}, {"COM0", std::nullopt}, {"COM65535", std::nullopt},
                        {"LPT1", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.com);
    EXPECT_EQ(platform::serial_device_name(c.com), c.node);
  }
}

}  // namespace
}  // namespace vantor::receiver
