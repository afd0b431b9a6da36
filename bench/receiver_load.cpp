// End-to-end load on the receiver: a station made of the receiver, its routes, the target table and its expiry task
// runs in a child process (two runtime threads, as on a two-core station); this process configures it over HTTP,
// feeds it as fast as it can and reads its counters, CPU time and resident memory.
//
//   receiver_load tcp    [--seconds N] [--senders K]   postcard frames of 100 observations of 10,000 moving
//                                                      targets over K TCP connections, beside a plain loopback
//                                                      reader of the same bytes
//   receiver_load udp    [--seconds N] [--batch B]     json-lines datagrams of B observations (default 10)
//   receiver_load serial [--seconds N]                 json-lines through a socat pseudo-terminal pair
//   --rss-every S  prints the station's resident memory every S seconds during the run
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.h"
#include "http/testing.h"
#include "realtime/expiry.h"
#include "realtime/wire.h"
#include "receiver/receiver.h"
#include "receiver/routes.h"

// POSIX leaves this declaration to the program. start_socat passes it on so that socat inherits
// this process's environment.
extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using vantor::realtime::Observation;

using vantor::bench::cpu_seconds;
using vantor::bench::rss_kib;

namespace {

// One round of all targets makes 10,000 / 100 = 100 frames. The target count must stay a multiple
// of the frame size, because PostcardRound always writes full frames.
constexpr std::size_t kTargets = 10000;
constexpr std::size_t kFrameObservations = 100;

// `senders` changes the load in tcp mode only and `batch` in udp mode only; `rss_every` 0 prints
// no memory samples during the run.
struct Options {
  std::string mode = "tcp";
  int seconds = 10;
  int senders = 1;
  std::size_t batch = 10;
  int rss_every = 0;
};



// The station under load. Never returns.
[[noreturn]] void run_station(int port_pipe) {
  vantor::realtime::TargetTable table;
  vantor::BlockingPool pool(2);
  asio::io_context ioc(2);
  // Named after the child's own process id, so the parent can rebuild the path from fork()'s
  // result and remove it after the kill.
  const fs::path root = fs::temp_directory_path() / ("receiver-load-" + std::to_string(getpid()));
  fs::create_directories(root);
  vantor::receiver::Receiver receiver(ioc.get_executor(), table, pool, vantor::receiver::default_env(root));
  vantor::realtime::spawn_expiry_task(ioc.get_executor(), table);
  vantor::http::testing::TestService http({nullptr, {}, vantor::receiver::receiver_routes(receiver)}, 1);
  // Keeps both run() calls from returning while no work is queued.
  auto guard = asio::make_work_guard(ioc);
  // This thread and the run() call below are the two runtime threads.
  std::thread second([&] { ioc.run(); });
  const unsigned short port = http.port();
  // Written only once the HTTP service exists. The parent blocks on the other end of the pipe, so
  // its first request can't come too early.
  if (write(port_pipe, &port, sizeof port) != sizeof port) _exit(1);
  ioc.run();
  _exit(0);
}

// The numbers are running totals, so a rate needs the difference of two snapshots.
struct Counters {
  std::uint64_t bytes = 0, decoded = 0, rejected = 0, accepted = 0;
  std::string state, error;
};

// The braces fill Counters by position, so the order here must follow the order of its fields. A
// null lastError becomes an empty string.
Counters counters(unsigned short port) {
  const auto r = vantor::http::testing::request(port, "GET", "/api/receiver/status");
  const auto j = nlohmann::json::parse(r.body);
  return {j["receivedBytes"], j["decodedFrames"], j["rejectedFrames"], j["acceptedObservations"], j["state"],
          j["lastError"].is_null() ? "" : j["lastError"].get<std::string>()};
}

// Posts the configuration, then polls the status until the receiver reports `state`, so that
// feeders start against an open port. A refusal ends the program. The polling sleeps 10 ms up to
// 1000 times, about 10 s plus the requests, and then returns whatever the state is.
void configure(unsigned short port, const nlohmann::json& config, const std::string& state) {
  const auto r = vantor::http::testing::request(port, "POST", "/api/receiver/config",
                                                {{"content-type", "application/json"}}, config.dump());
  if (r.status != 200) {
    std::fprintf(stderr, "configuration refused: %u %s\n", r.status, r.body.c_str());
    std::exit(1);
  }
  for (int i = 0; i < 1000 && counters(port).state != state; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Observation `i` of sender `k` at step `step`: each target moves along a small circle.
Observation moving(std::size_t target, int k, std::uint64_t step) {
  // An angle in radians that grows by 0.1 per step and starts again after 3600 steps.
  const double angle = static_cast<double>(step % 3600) / 10.0;
  // The circles are centred on a grid 100 targets wide with 0.01 degree spacing: target 1234 has
  // column 34 and row 12, so its centre is 116.34, 39.12. The heading works out as the step modulo
  // 360, so step 450 gives 90. The step is also the sequence number, so a later step is a newer
  // observation.
  return {"T" + std::to_string(target), "rx" + std::to_string(k), 1, step,
          116.0 + 0.001 * std::cos(angle) + static_cast<double>(target % 100) * 0.01,
          39.0 + 0.001 * std::sin(angle) + static_cast<double>(target / 100) * 0.01, 120.0f,
          static_cast<float>(std::fmod(angle * 10.0, 360.0))};
}

// One step of the whole picture as postcard frames (every target once, 100 per frame), encoded once and then
// updated in place for each new step: the sequence is written as a fixed nine-byte varint (values from 2^56 up)
// and the position as raw doubles, so a sender spends its time sending rather than encoding.
class PostcardRound {
 public:
  // Encodes step 0 for all targets and notes where each sequence field begins, so that step() can
  // patch the bytes without walking the format.
  explicit PostcardRound(int k) {
    for (std::size_t first = 0; first < kTargets; first += kFrameObservations) {
      const std::size_t frame_start = bytes_.size();
      // Room for the length prefix, which is known only after the frame's content has been
      // written.
      bytes_.append(4, '\0');
      vantor::realtime::wire::Writer w(bytes_);
      w.varint(kFrameObservations);
      for (std::size_t t = first; t < first + kFrameObservations; ++t) {
        const Observation o = moving(t, k, 0);
        w.string(o.target_id);
        w.string(o.receiver_id);
        w.varint(o.source_epoch);
        // Must come right before the sequence is written, as bytes_.size() is then its offset. An
        // offset stays valid while the string grows, where a pointer would not.
        fields_.push_back({bytes_.size(), t});
        w.varint(kSequenceBase);
        w.f64(o.longitude);
        w.f64(o.latitude);
        w.f32(o.altitude_m);
        w.f32(o.heading_deg);
      }
      // The length leaves out the prefix's own four bytes and is stored most significant byte
      // first: 4660 (0x1234) becomes 00 00 12 34.
      const auto n = static_cast<std::uint32_t>(bytes_.size() - frame_start - 4);
      const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                              static_cast<char>(n)};
      bytes_.replace(frame_start, 4, prefix, 4);
    }
    k_ = k;
  }

  // Returns a reference to the internal buffer, which the next call overwrites, so a round must be
  // sent before the next one is made. Altitude and heading keep their bytes from step 0.
  const std::string& step(std::uint64_t step) {
    for (const auto& f : fields_) {
      std::uint64_t v = kSequenceBase + step;
      // Seven bits per byte, lowest first, with the high bit set on the first eight bytes to say
      // that more follow. Step 1 gives 81, then seven times 80, then 01. The width stays nine
      // bytes while the value is below 2^63, so nothing after it shifts.
      for (int i = 0; i < 9; ++i, v >>= 7) bytes_[f.offset + i] = static_cast<char>((v & 0x7F) | (i < 8 ? 0x80 : 0));
      const Observation o = moving(f.target, k_, step);
      // The two doubles follow the nine varint bytes directly, at +9 and +17. memcpy is used
      // because these offsets need not be aligned; it writes the host's byte order.
      std::memcpy(&bytes_[f.offset + 9], &o.longitude, 8);
      std::memcpy(&bytes_[f.offset + 17], &o.latitude, 8);
    }
    return bytes_;
  }

 private:
  static constexpr std::uint64_t kSequenceBase = std::uint64_t{1} << 56;  // nine varint bytes
  struct Field {
    std::size_t offset;  // of the sequence varint
    std::size_t target;
  };
  std::string bytes_;
  std::vector<Field> fields_;
  int k_ = 0;
};

// Sends postcard rounds to `port` until `stop`.
void tcp_sender(unsigned short port, int k, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& sent) {
  // The context is never run: connect and write are synchronous calls, and the socket only needs
  // it to be constructed.
  asio::io_context ioc;
  tcp::socket s(ioc);
  // Throws if nothing is listening, so callers open the port before they start this thread.
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  PostcardRound round(k);
  for (std::uint64_t step = 1; !stop; ++step) {
    const std::string& bytes = round.step(step);
    boost::system::error_code ec;
    // Blocks until the whole round is handed to the kernel, so a slow reader paces the sender
    // through TCP flow control. `stop` is looked at only between rounds, which means a round is
    // never cut short by it.
    asio::write(s, asio::buffer(bytes), ec);
    if (ec) break;
    sent += bytes.size();
  }
}

// A plain loopback reader with the station's threading (one runtime, two threads): accepts `senders` connections
// and reads 8192 bytes at a time from each, discarding them.
std::uint64_t raw_reader_run(const Options& o) {
  asio::io_context ioc(2);
  // Listening starts here, so the sender threads below can connect before accept() is called; the
  // kernel queues their connections.
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0}, sent{0};
  std::vector<std::thread> senders;
  for (int k = 0; k < o.senders; ++k) senders.emplace_back([&, k] { tcp_sender(port, k, stop, sent); });
  // Each pending read holds a shared pointer to its Reader, which keeps socket and buffer alive.
  // On an error no new read is started, the last pointer goes and the Reader is freed.
  struct Reader : std::enable_shared_from_this<Reader> {
    tcp::socket socket;
    std::atomic<std::uint64_t>& received;
    char buf[8192];
    Reader(tcp::socket s, std::atomic<std::uint64_t>& r) : socket(std::move(s)), received(r) {}
    void read() {
      socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        if (ec) return;
        self->received += n;
        self->read();
      });
    }
  };
  // The first reads are queued before run() is called, so the context has work and the threads
  // don't return at once. The strand keeps the handlers of one connection from overlapping on the
  // two threads.
  for (int k = 0; k < o.senders; ++k)
    std::make_shared<Reader>(acceptor.accept(asio::make_strand(ioc)), received)->read();
  std::thread second([&] { ioc.run(); });
  std::thread first([&] { ioc.run(); });
  const auto start = Clock::now();
  // Bytes that arrived before the clock started are subtracted.
  const std::uint64_t at_start = received.load();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const std::uint64_t got = received.load() - at_start;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Senders are joined while the readers still drain the sockets. Stopping the context first could
  // leave a sender blocked in its write for good.
  stop = true;
  for (auto& t : senders) t.join();
  ioc.stop();
  first.join();
  second.join();
  // The result is in bytes per second, not a byte total.
  return static_cast<std::uint64_t>(static_cast<double>(got) / wall);
}

// Returns one object without a line end: the udp feeder joins several with commas into an array,
// the serial feeder adds a newline to each.
std::string json_line(std::size_t target, int k, std::uint64_t step) {
  const Observation o = moving(target, k, step);
  char buf[256];
  std::snprintf(buf, sizeof buf,
                R"({"target_id":"%s","receiver_id":"%s","source_epoch":1,"sequence":%llu,"longitude":%.7f,)"
                R"("latitude":%.7f,"altitude_m":%.1f,"heading_deg":%.1f})",
                o.target_id.c_str(), o.receiver_id.c_str(), static_cast<unsigned long long>(o.sequence),
                o.longitude, o.latitude, static_cast<double>(o.altitude_m), static_cast<double>(o.heading_deg));
  return buf;
}

// A pid of -1 means socat was not started; the clean-up in main tests for it.
struct Socat {
  pid_t pid = -1;
  int feed = -1;
};

// Starts socat with two connected pseudo-terminals: what is written to `feed` can be read from
// `ttyUSB0`. `dir` must already exist, since socat puts the two links there.
Socat start_socat(const fs::path& dir) {
  const std::string a = "PTY,rawer,link=" + (dir / "ttyUSB0").string();
  const std::string b = "PTY,rawer,link=" + (dir / "feed").string();
  const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
  Socat s;
  if (posix_spawnp(&s.pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::exit(1);
  // The spawn returns before socat has made its links, so this waits for both, for 500 sleeps of
  // 10 ms or about 5 s.
  for (int i = 0; i < 500 && !(fs::exists(dir / "ttyUSB0") && fs::exists(dir / "feed")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
  s.feed = open((dir / "feed").c_str(), O_RDWR | O_NOCTTY);
  return s;
}

}  // namespace

// Forks the station, configures it, starts the feeders for the chosen mode, and takes counters,
// CPU time and memory around a timed window. Feeders are stopped before the station is killed, and
// tcp mode then repeats the load against the plain reader.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) o.seconds = std::atoi(argv[++i]);
    else if (a == "--senders" && i + 1 < argc) o.senders = std::atoi(argv[++i]);
    else if (a == "--batch" && i + 1 < argc) o.batch = static_cast<std::size_t>(std::atoi(argv[++i]));
    else if (a == "--rss-every" && i + 1 < argc) o.rss_every = std::atoi(argv[++i]);
    else if (a == "tcp" || a == "udp" || a == "serial") o.mode = a;
    else {
      std::fprintf(stderr, "usage: receiver_load tcp|udp|serial [--seconds N] [--senders K] [--batch B] [--rss-every S]\n");
      return 2;
    }
  }
  const fs::path serial_dir = fs::temp_directory_path() / ("receiver-load-serial-" + std::to_string(getpid()));
  if (o.mode == "serial") {
    fs::create_directories(serial_dir);
    // Has to be set before fork(), as the child gets a copy of the environment at that moment.
    setenv("VANTOR_SERIAL_DIR", serial_dir.c_str(), 1);
  }

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t child = fork();  // before any thread exists
  if (child < 0) return 1;
  if (child == 0) run_station(pipe_fds[1]);
  unsigned short http_port = 0;
  // Blocks until the station has written its port; a short read means it ended before that.
  if (read(pipe_fds[0], &http_port, sizeof http_port) != sizeof http_port) return 1;

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent_bytes{0}, sent_datagrams{0}, sent_observations{0};
  std::vector<std::thread> feeders;
  Socat socat;
  // Binding to port 0 lets the system pick an unused port. The acceptor closes when the lambda
  // returns, which leaves the number for the station to bind.
  const unsigned short data_port = [] {
    asio::io_context ioc;
    return tcp::acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0}).local_endpoint().port();
  }();

  if (o.mode == "tcp") {
    configure(http_port, {{"enabled", true}, {"transport", "tcp-listen"}, {"format", "postcard"}, {"port", data_port}},
              "tcp-listening");
    for (int k = 0; k < o.senders; ++k)
      feeders.emplace_back([&, k] { tcp_sender(data_port, k, stop, sent_bytes); });
  } else if (o.mode == "udp") {
    configure(http_port, {{"enabled", true}, {"transport", "udp"}, {"format", "json-lines"}, {"port", data_port}},
              "udp-listening");
    feeders.emplace_back([&] {
      asio::io_context ioc;
      udp::socket s(ioc, udp::v4());
      const udp::endpoint to(asio::ip::make_address("127.0.0.1"), data_port);
      std::uint64_t step = 1;
      std::size_t target = 0;
      while (!stop) {
        // One datagram is a JSON array of `batch` objects, by default targets 0 to 9, then 10 to
        // 19 and so on.
        std::string d = "[";
        for (std::size_t i = 0; i < o.batch; ++i) {
          if (i) d += ',';
          d += json_line(target, 0, step);
          // The step rises only after target 9999, so each target's sequence goes up by one per
          // full pass.
          if (++target == kTargets) target = 0, ++step;
        }
        d += "]";
        boost::system::error_code ec;
        s.send_to(asio::buffer(d), to, 0, ec);
        // A failed send is left out of the counts, and the loop goes on with the next targets.
        if (ec) continue;
        ++sent_datagrams;
        sent_observations += o.batch;
        sent_bytes += d.size();
      }
    });
  } else {
    // Socat comes first because the terminal must exist before the station is told to open it.
    socat = start_socat(serial_dir);
    configure(http_port, {{"enabled", true}, {"transport", "serial"}, {"format", "json-lines"}, {"serialPort", "COM33"}},
              "serial-open");
    feeders.emplace_back([&] {
      std::uint64_t step = 1;
      std::size_t target = 0;
      std::string chunk;
      while (!stop) {
        chunk.clear();
        for (int i = 0; i < 50; ++i) {
          chunk += json_line(target, 0, step) + "\n";
          if (++target == kTargets) target = 0, ++step;
        }
        // write() may take only part of the chunk, so the remainder is offered again until it is
        // empty or `stop` is set.
        std::string_view rest = chunk;
        while (!rest.empty() && !stop) {
          const ssize_t n = write(socat.feed, rest.data(), rest.size());
          if (n <= 0) return;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        sent_bytes += chunk.size();
      }
    });
  }

  // Warm-up, then the measured window.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The totals at this point include the warm-up and are subtracted from the later snapshot.
  const Counters before = counters(http_port);
  const double cpu_before = cpu_seconds(child);
  const auto start = Clock::now();
  long rss_min = rss_kib(child), rss_max = rss_min;
  for (int s = 1; s <= o.seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss = rss_kib(child);
    rss_min = std::min(rss_min, rss);
    rss_max = std::max(rss_max, rss);
    if (o.rss_every > 0 && s % o.rss_every == 0) std::printf("  t=%3ds  station RSS %ld KiB\n", s, rss);
  }
  // The loop's sleeps and /proc reads take slightly more than the nominal seconds, so rates are
  // divided by the measured time.
  const Counters after = counters(http_port);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(child) - cpu_before;
  // Set only after the closing counters were read. The station is still running during the joins,
  // so a sender blocked in a write can finish its round.
  stop = true;
  for (auto& t : feeders) t.join();

  const double obs_rate = static_cast<double>(after.accepted - before.accepted) / wall;
  const double byte_rate = static_cast<double>(after.bytes - before.bytes) / wall;
  std::printf("mode %s, %d s, %d sender(s)\n", o.mode.c_str(), o.seconds, o.senders);
  std::printf("  observations applied/s  %.0f\n", obs_rate);
  std::printf("  bytes received/s        %.1f MB/s\n", byte_rate / 1e6);
  std::printf("  frames decoded/s        %.0f (rejected in window: %llu)\n",
              static_cast<double>(after.decoded - before.decoded) / wall,
              static_cast<unsigned long long>(after.rejected - before.rejected));
  // Two or more busy threads can exceed 100: 15 CPU seconds in a 10 s window print as 150 %.
  std::printf("  station CPU             %.0f %% of one core\n", 100.0 * cpu / wall);
  std::printf("  station RSS             %ld..%ld KiB during the window\n", rss_min, rss_max);
  if (o.mode == "udp") {
    // Lets the station work through datagrams still queued in its socket before the final count.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Counters end = counters(http_port);
    // The loss is taken over the whole run, not the window, with one datagram counted as one
    // frame, decoded or rejected. With 1000 sent and 990 seen, 10 are lost, or 1.0 %.
    const auto seen = end.decoded + end.rejected;
    std::printf("  datagrams/s applied     %.0f\n", static_cast<double>(after.decoded - before.decoded) / wall);
    std::printf("  datagrams sent %llu, counted %llu, lost %llu (%.1f %%)\n",
                static_cast<unsigned long long>(sent_datagrams.load()), static_cast<unsigned long long>(seen),
                static_cast<unsigned long long>(sent_datagrams.load() - seen),
                100.0 * static_cast<double>(sent_datagrams.load() - seen) / static_cast<double>(sent_datagrams.load()));
  }
  if (!after.error.empty()) std::printf("  lastError               %s\n", after.error.c_str());

  // The station's work guard keeps it running until it is killed; waitpid then collects the child
  // so that no zombie remains.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (socat.pid > 0) {
    close(socat.feed);
    kill(socat.pid, SIGTERM);
    waitpid(socat.pid, nullptr, 0);
    fs::remove_all(serial_dir);
  }
  // SIGKILL leaves the station no chance to remove its own directory, so the parent does it, using
  // the child's process id.
  fs::remove_all(fs::temp_directory_path() / ("receiver-load-" + std::to_string(child)));

  // The comparison runs after the station is gone, so the two don't compete for the processor.
  if (o.mode == "tcp") {
    const double raw = static_cast<double>(raw_reader_run(o));
    std::printf("  plain loopback reader   %.1f MB/s with the same senders; receiver/raw = %.0f %%\n", raw / 1e6,
                100.0 * byte_rate / raw);
  }
  return 0;
}
