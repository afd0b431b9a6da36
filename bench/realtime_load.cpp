// End-to-end load on the realtime routes: binary synthetic batches posted over HTTP while WebSocket clients
// acknowledge every update. Reports accepted observations per second, updates per second per client and the
// station's CPU use.
//
//   realtime_load [--seconds N] [--posters P] [--clients C] [--batch B]
//       starts a station (realtime routes, --simulation-api) in a child process on 127.0.0.1:0 and measures it;
//   realtime_load --port PORT [--pid PID] ...
//       loads a station that is already running with --simulation-api (CPU measured when PID is given).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.h"
#include "http/testing.h"
#include "realtime/expiry.h"
#include "realtime/routes.h"
#include "realtime/wire.h"
#include "ws_test_client.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace vantor::realtime;

using vantor::bench::cpu_seconds;

namespace {

struct Options {
  int seconds = 10;
  int posters = 1;
  int clients = 4;
  std::size_t batch = 4096;
  std::size_t targets = 10000;
  unsigned short port = 0;
  int pid = 0;
};

// Total user+system CPU time of a process, in seconds, from /proc.

// A binary batch whose sequence fields are written as fixed five-byte varints (decoders accept non-shortest
// forms), so that each round only patches those bytes instead of encoding the batch again.
struct BatchTemplate {
  std::string body;
  std::vector<std::size_t> sequence_offsets;

  BatchTemplate(int poster, std::size_t batch, std::size_t targets, std::size_t first) {
    wire::Writer w(body);
    w.varint(batch);
    const std::string receiver = "load-" + std::to_string(poster);
    for (std::size_t i = 0; i < batch; ++i) {
      const std::size_t t = (first + i) % targets;
      char id[48];
      std::snprintf(id, sizeof id, "1581F5FJD2284%07zu", t % 10000000);
      w.string(id);
      w.string(receiver);
      w.varint(1);
      sequence_offsets.push_back(body.size());
      body.append("\x80\x80\x80\x80\x00", 5);
      w.f64(116.0 + static_cast<double>(t) * 1e-5);
      w.f64(39.0 + static_cast<double>(t) * 1e-5);
      w.f32(120.0f);
      w.f32(static_cast<float>(t % 360));
    }
  }

  void set_sequence(std::uint64_t v) {  // v < 2^35
    for (std::size_t off : sequence_offsets) {
      for (int k = 0; k < 5; ++k) {
        const unsigned group = (v >> (7 * k)) & 0x7F;
        body[off + k] = static_cast<char>(k < 4 ? (group | 0x80) : group);
      }
    }
  }
};

void post_loop(const Options& o, int poster, std::atomic<bool>& stop, std::atomic<std::uint64_t>& accepted,
               std::atomic<std::uint64_t>& posted) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), o.port});
  // Enough batches to cover every target, used in turn.
  std::vector<BatchTemplate> batches;
  for (std::size_t first = 0; first < o.targets; first += o.batch)
    batches.emplace_back(poster, o.batch, o.targets, first + static_cast<std::size_t>(poster) * 977);
  boost::beast::flat_buffer buffer;
  std::uint64_t seq = 1;
  while (!stop) {
    BatchTemplate& batch = batches[seq % batches.size()];
    batch.set_sequence(++seq);
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/realtime/ingest", 11};
    req.set(bhttp::field::host, "127.0.0.1:8787");
    req.set(bhttp::field::content_type, "application/octet-stream");
    req.keep_alive(true);
    req.body() = batch.body;
    req.prepare_payload();
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    if (res.result_int() != 200) {
      std::fprintf(stderr, "ingest answered %u: %s\n", res.result_int(), res.body().c_str());
      std::exit(1);
    }
    accepted += nlohmann::json::parse(res.body())["accepted"].get<std::uint64_t>();
    posted += o.batch;
  }
}

struct ClientStats {
  std::atomic<std::uint64_t> updates{0};
  std::atomic<std::uint64_t> targets{0};
  std::atomic<std::uint64_t> bytes{0};
  std::string error;  // written by the client thread, read after it is joined
};

void client_loop(const Options& o, std::atomic<bool>& stop, ClientStats& stats) {
  testing::WsClient c(o.port);
  if (c.handshake() != 101) {
    stats.error = "upgrade refused";
    return;
  }
  RealtimeUpdate u;
  while (!stop) {
    const auto m = c.read();
    if (m.ec || !wire::decode_update(m.data, u)) {
      stats.error = m.ec ? m.ec.message() : "undecodable update";
      return;
    }
    ++stats.updates;
    stats.targets += u.targets.size();
    stats.bytes += m.data.size();
    if (c.write_text(std::to_string(u.sequence))) {
      stats.error = "acknowledgement failed";
      return;
    }
  }
  c.close();
}

// The station for the default mode: the realtime routes and the expiry task on the real HTTP service.
[[noreturn]] void run_station(int port_fd, int stop_fd) {
  {
    TargetTable table;
    RealtimeState state(table, true);
    vantor::http::testing::TestService service(vantor::http::ServiceParts{nullptr, {}, realtime_routes(state)},
                                               static_cast<int>(std::thread::hardware_concurrency()));
    spawn_expiry_task(service.io().get_executor(), table);
    const unsigned short port = service.port();
    if (write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(2);
    char c;
    while (read(stop_fd, &c, 1) > 0) {
    }
    service.shutdown();
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (k == "--seconds") o.seconds = static_cast<int>(v);
    else if (k == "--posters") o.posters = static_cast<int>(v);
    else if (k == "--clients") o.clients = static_cast<int>(v);
    else if (k == "--batch") o.batch = static_cast<std::size_t>(v);
    else if (k == "--port") o.port = static_cast<unsigned short>(v);
    else if (k == "--pid") o.pid = static_cast<int>(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }

  int stop_pipe[2] = {-1, -1};
  pid_t child = 0;
  if (o.port == 0) {  // fork before any thread exists
    int port_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) return 1;
    child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      close(port_pipe[0]);
      close(stop_pipe[1]);
      run_station(port_pipe[1], stop_pipe[0]);
    }
    close(port_pipe[1]);
    close(stop_pipe[0]);
    if (read(port_pipe[0], &o.port, sizeof o.port) != sizeof o.port) return 1;
    close(port_pipe[0]);
    o.pid = child;
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> accepted{0}, posted{0};
  std::vector<ClientStats> stats(static_cast<std::size_t>(o.clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) threads.emplace_back([&, i] { client_loop(o, stop, stats[i]); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the sessions take their snapshots

  const double cpu0 = o.pid ? cpu_seconds(o.pid) : 0;
  std::vector<std::uint64_t> updates0, bytes0;
  for (const auto& s : stats) {
    updates0.push_back(s.updates);
    bytes0.push_back(s.bytes);
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (int p = 0; p < o.posters; ++p) threads.emplace_back([&, p] { post_loop(o, p, stop, accepted, posted); });
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu1 = o.pid ? cpu_seconds(o.pid) : 0;
  for (auto& t : threads) t.join();

  const auto status = vantor::http::testing::request(o.port, "GET", "/api/realtime/status");
  std::printf("duration %.2f s, %d poster(s), batch %zu, %d client(s), %u cores\n", wall, o.posters, o.batch,
              o.clients, std::thread::hardware_concurrency());
  std::printf("posted   %.0f observations/s\n", static_cast<double>(posted) / wall);
  std::printf("accepted %.0f observations/s\n", static_cast<double>(accepted) / wall);
  for (int i = 0; i < o.clients; ++i) {
    const ClientStats& s = stats[i];
    const double updates = static_cast<double>(s.updates - updates0[i]);
    std::printf("client %d: %.1f updates/s, %.0f targets/update, %.1f MB/s%s%s\n", i, updates / wall,
                s.updates ? static_cast<double>(s.targets.load()) / static_cast<double>(s.updates.load()) : 0.0,
                static_cast<double>(s.bytes - bytes0[i]) / wall / 1e6, s.error.empty() ? "" : ", ended: ",
                s.error.c_str());
  }
  if (o.pid) std::printf("station CPU %.0f%% of one core\n", 100.0 * (cpu1 - cpu0) / wall);
  std::printf("status %s\n", status.body.c_str());

  if (child > 0) {
    close(stop_pipe[1]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
  }
  return 0;
}
