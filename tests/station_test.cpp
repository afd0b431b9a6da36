// The built executable: command line, start-up order, single-instance lock, banner, Ctrl+C and exit status.
// These tests use the station's fixed port 8787 and run one at a time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "http/test_sender.h"
#include "http/testing.h"
#include "remote_id_testing.h"
#include "test_support.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the executable with its output captured in files.
class Process {
 public:
  Process(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out_dir)
      : out_(out_dir / "stdout"), err_(out_dir / "stderr") {
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the process to end (at most `limit`); nullopt when it is still running.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return exit_code_;
  }

  // Polls every millisecond, so that a caller acts within about a millisecond of the banner.
  bool wait_for_banner() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
      if (out().find('\n') != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
      (void)wait(0ms);
    }
    return false;
  }

  void interrupt() { ::kill(pid_, SIGINT); }
  void kill() {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  std::string out() const { return read_all(out_); }
  std::string err() const { return read_all(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

class Executable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("station-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Process> start(const std::vector<std::string>& args, const fs::path& exe = VANTOR_STATION_EXE,
                                 std::string out_name = "out") {
    fs::create_directories(dir_ / out_name);
    return std::make_unique<Process>(exe, args, dir_, dir_ / out_name);
  }

  // Runs the station on the data root "root", registers two records, stops it; returns their ids.
  std::vector<std::string> register_two_and_stop() {
    std::vector<std::string> ids;
    auto p = start({"--data-root", "root"}, VANTOR_STATION_EXE, "register");
    EXPECT_TRUE(p->wait_for_banner()) << p->err();
    for (const char* sn : {"SN-KEEP-0001", "SN-KEEP-0002"}) {
      const auto res = vantor::http::testing::request(8787, "POST", "/api/records", {},
                                                      std::string(R"({"serialNo":")") + sn + R"("})");
      EXPECT_EQ(res.status, 200u) << res.body;
      if (res.status == 200u) ids.push_back(res.body.substr(res.body.find(R"("id":")") + 6, 36));
    }
    p->interrupt();
    EXPECT_EQ(p->wait(), 0);
    return ids;
  }

  fs::path dir_;
};

// Every path under `dir`, sorted.
std::vector<std::string> paths_under(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kBanner = "Vantor Kivo 登记站：http://127.0.0.1:8787\n";

// Registers `count` records with two 4 MB photos of random bytes each (they do not compress), so that one export of
// them is far larger than what the sockets between station and client can hold. Returns the ids.
std::vector<std::string> register_large_records(int count) {
  std::mt19937 random(7);
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    auto photo = [&] {
      std::string bytes("\xFF\xD8\xFF", 3);
      while (bytes.size() < 4'000'000) bytes += static_cast<char>(random());
      return "data:image/jpeg;base64," + vantor::base64_encode(bytes);
    };
    const std::string body = R"({"serialNo":"SN-LARGE-)" + std::to_string(i) + R"(","photo1":")" + photo() +
                             R"(","photo2":")" + photo() + R"("})";
    const auto res = vantor::http::testing::request(8787, "POST", "/api/records",
                                                    {{"content-type", "application/json"}}, body);
    EXPECT_EQ(res.status, 200u) << res.body;
    const auto at = res.body.find(R"("id":")");
    if (at != std::string::npos) ids.push_back(res.body.substr(at + 6, 36));
  }
  return ids;
}

// A client that asks for the ZIP package of `ids` and reads only the start of the reply, with a tiny receive window.
struct UnreadDownload {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  explicit UnreadDownload(const std::vector<std::string>& ids) {
    socket.open(boost::asio::ip::tcp::v4());
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), 8787});
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    const std::string body = R"({"ids":[)" + list + "]}";
    const std::string head = "POST /api/export/archive HTTP/1.1\r\nhost: 127.0.0.1:8787\r\ncontent-type: "
                             "application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head + body));
    std::string start;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(start), "\r\n\r\n");
    EXPECT_TRUE(start.starts_with("HTTP/1.1 200 ")) << start.substr(0, 200);
  }
};

// An upload whose head has arrived and whose body stops after a few bytes; the station has begun reading it once
// this returns (a request on another connection has been answered since).
struct StalledUpload {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  const std::string body = R"({"serialNo":"SN-STALLED-1"})";
  StalledUpload() {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), 8787});
    const std::string head = "POST /api/records HTTP/1.1\r\nhost: 127.0.0.1:8787\r\ncontent-type: "
                             "application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head + body.substr(0, 5)));
    EXPECT_EQ(vantor::http::testing::request(8787, "GET", "/api/archive/status").status, 200u);
  }
  // Sends the rest of the body and returns the reply (everything until the station closes).
  std::string finish() {
    boost::asio::write(socket, boost::asio::buffer(body.substr(5)));
    std::string reply;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
    return reply;
  }
};

TEST_F(Executable, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "Error: \"用法: vantor-registry.exe [--data-root DIRECTORY] [--simulation-api]\"\n"},
      {{"--data-root", "root", "--simulation-api", "extra"},
       "Error: \"用法: vantor-registry.exe [--data-root DIRECTORY] [--simulation-api]\"\n"},
      {{"--data-root=root"}, "Error: \"用法: vantor-registry.exe [--data-root DIRECTORY] [--simulation-api]\"\n"},
      {{"--simulation-api", "--data-root"}, "Error: \"缺少数据目录\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto p = start(c.args);
    EXPECT_EQ(p->wait(), 1);
    EXPECT_EQ(p->out(), "");
    EXPECT_EQ(p->err(), c.err);
    EXPECT_FALSE(fs::exists(dir_ / "root"));
  }
}

TEST_F(Executable, StartsServesAndStopsInOrder) {
  auto p = start({"--data-root", "root", "--simulation-api"});
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  EXPECT_TRUE(fs::exists(dir_ / "root/registry/data/kivo.lock"));
  EXPECT_TRUE(fs::exists(dir_ / "root/registry/data/registry.sqlite"));
  auto res = vantor::http::testing::request(8787, "GET", "/api/records?page=1&pageSize=20");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(vantor::http::testing::request(8787, "GET", "/").status, 200u);

  p->interrupt();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->out(), kBanner);  // the banner is the only standard output
  EXPECT_EQ(p->err(), "");
  EXPECT_EQ(read_all(dir_ / "root/registry/data/kivo.lock"), "");  // never written
}

// Ctrl+C the moment the banner appears always runs the orderly shutdown: the signal is taken before the banner.
TEST_F(Executable, CtrlCRightAfterTheBannerStopsCleanly) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto p = start({"--data-root", "root"});
    ASSERT_TRUE(p->wait_for_banner()) << p->err();
    p->interrupt();
    ASSERT_EQ(p->wait(), 0) << p->err();
    EXPECT_EQ(p->err(), "");
  }
}

TEST_F(Executable, SecondStationFailsAtTheBindAndTouchesNothing) {
  auto first = start({"--data-root", "root"});
  ASSERT_TRUE(first->wait_for_banner());
  auto second = start({"--data-root", "other"}, VANTOR_STATION_EXE, "out2");
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(second->out(), "");
  EXPECT_EQ(second->err().rfind("Error: \"无法监听 8787，请关闭旧版或其他实例：Address already in use (os error 98)\"\n", 0), 0u)
      << second->err();
  EXPECT_FALSE(fs::exists(dir_ / "other"));
  first->interrupt();
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(Executable, LockHeldByAnotherProcess) {
  fs::create_directories(dir_ / "root/registry/data");
  const int fd = ::open((dir_ / "root/registry/data/kivo.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto p = start({"--data-root", "root"});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err(), "Error: \"该数据目录已被另一个 Kivo 实例使用\"\n");
  EXPECT_EQ(p->out(), "");
  EXPECT_FALSE(fs::exists(dir_ / "root/registry/data/registry.sqlite"));  // the database is not opened
  ::close(fd);

  // A lock file left behind by a process that died holds no lock: the next start succeeds.
  auto again = start({"--data-root", "root"}, VANTOR_STATION_EXE, "out2");
  ASSERT_TRUE(again->wait_for_banner()) << again->err();
  again->interrupt();
  EXPECT_EQ(again->wait(), 0);
}

TEST_F(Executable, DefaultAndEmptyDataRoots) {
  // Without arguments the data root is the executable's own folder.
  fs::create_directories(dir_ / "bin");
  fs::copy_file(VANTOR_STATION_EXE, dir_ / "bin/vantor-registry");
  auto p = start({}, dir_ / "bin/vantor-registry");
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  EXPECT_TRUE(fs::exists(dir_ / "bin/registry/data/kivo.lock"));
  p->interrupt();
  EXPECT_EQ(p->wait(), 0);

  // An empty value is the empty path: "registry/data" lands in the working directory.
  auto empty = start({"--data-root", ""}, VANTOR_STATION_EXE, "out2");
  ASSERT_TRUE(empty->wait_for_banner()) << empty->err();
  EXPECT_TRUE(fs::exists(dir_ / "registry/data/registry.sqlite"));
  empty->interrupt();
  EXPECT_EQ(empty->wait(), 0);
}

TEST_F(Executable, UnopenableStoreFailsWithTheStoreError) {
  fs::create_directories(dir_ / "root/registry/data/registry.sqlite");  // a folder where the database belongs
  auto p = start({"--data-root", "root"});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err().rfind("Error: Internal(\"", 0), 0u) << p->err();
  EXPECT_EQ(p->out(), "");
}

TEST_F(Executable, ReceiverStartsFromItsFileAndStopsWithTheStation) {
  fs::create_directories(dir_ / "root");
  const std::string config = R"({"enabled":true,"transport":"tcp-listen","format":"json-lines","port":8788})";
  std::ofstream(dir_ / "root/receiver-config.json") << config;
  auto p = start({"--data-root", "root"});
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  auto status = [] { return vantor::http::testing::request(8787, "GET", "/api/receiver/status").body; };
  // The file was applied at start-up: the listener opens without any request.
  for (int i = 0; i < 2000 && status().find("tcp-listening") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(status().find(R"("state":"tcp-listening","endpoint":"127.0.0.1:8788")"), std::string::npos) << status();
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sender(ioc);
    sender.connect({boost::asio::ip::make_address("127.0.0.1"), 8788});
    const std::string line = R"({"target_id":"t1","receiver_id":"r","source_epoch":1,"sequence":1,)"
                             R"("longitude":116.4,"latitude":39.9,"altitude_m":50,"heading_deg":90})" "\n";
    boost::asio::write(sender, boost::asio::buffer(line));
    for (int i = 0; i < 2000 && status().find(R"("decodedFrames":1)") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(status().find(R"("decodedFrames":1,"rejectedFrames":0,"acceptedObservations":1)"), std::string::npos);
    // Ctrl+C with a sender still connected: the receiver ends with the station, which exits as usual.
    p->interrupt();
    EXPECT_EQ(p->wait(), 0);
  }
  EXPECT_EQ(p->err(), "");
  EXPECT_EQ(read_all(dir_ / "root/receiver-config.json"), config);  // start-up never rewrites the file
}

TEST_F(Executable, AnUnusableReceiverFileLeavesTheReceiverOff) {
  fs::create_directories(dir_ / "root");
  std::ofstream(dir_ / "root/receiver-config.json") << R"({"enabled":true,"serialPort":"com3"})";
  auto p = start({"--data-root", "root"});
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  EXPECT_EQ(vantor::http::testing::request(8787, "GET", "/api/receiver/status").body,
            R"({"state":"stopped","endpoint":"","receivedBytes":0,"decodedFrames":0,"rejectedFrames":0,)"
            R"("acceptedObservations":0,"lastDataMs":null,)"
            R"("lastError":"接收配置无效；原文件已保留，请通过接收设置重新配置","captureHex":""})");
  p->interrupt();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(read_all(dir_ / "root/receiver-config.json"), R"({"enabled":true,"serialPort":"com3"})");
}

// The station's own port is never a receiver's, on any address (an IPv6 wildcard listener would answer [::1]:8787 in
// the station's place), and broadcast and multicast addresses are refused the same way, from the file and over HTTP.
TEST_F(Executable, ReceiverRefusesTheStationsPortAndNonUnicastAddresses) {
  fs::create_directories(dir_ / "root");
  const std::string file = R"({"enabled":true,"transport":"tcp-listen","bindIp":"::","port":8787})";
  std::ofstream(dir_ / "root/receiver-config.json") << file;
  auto p = start({"--data-root", "root"});
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  const auto status = vantor::http::testing::request(8787, "GET", "/api/receiver/status").body;
  EXPECT_NE(status.find(R"("state":"stopped")"), std::string::npos) << status;
  EXPECT_NE(status.find("接收配置无效；原文件已保留，请通过接收设置重新配置"), std::string::npos) << status;
  for (const char* listen : {R"("tcp-listen","bindIp":"::","port":8787)", R"("tcp-listen","bindIp":"0.0.0.0","port":8787)",
                             R"("udp","bindIp":"127.0.0.1","port":8787)", R"("udp","bindIp":"255.255.255.255","port":9000)",
                             R"("udp","bindIp":"224.0.0.1","port":9000)", R"("tcp-listen","bindIp":"ff02::1","port":9000)"}) {
    SCOPED_TRACE(listen);
    const auto res = vantor::http::testing::request(8787, "POST", "/api/receiver/config",
                                                    {{"content-type", "application/json"}},
                                                    std::string(R"({"enabled":true,"transport":)") + listen + "}");
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, R"({"error":"接收监听 IP 或端口无效"})");
  }
  EXPECT_EQ(read_all(dir_ / "root/receiver-config.json"), file);
  p->interrupt();
  EXPECT_EQ(p->wait(), 0);
}

// Eight slow senders (one byte, never a whole frame) cannot lock the receiver's TCP door: once the stalest has gone
// 5 s without a frame, a newcomer takes its slot, while the sender that keeps delivering frames is never closed.
TEST_F(Executable, SlowSendersGiveWayToNewcomersButAFeedKeepsItsSlot) {
  using vantor::http::testing::TcpSender;
  fs::create_directories(dir_ / "root");
  std::ofstream(dir_ / "root/receiver-config.json")
      << R"({"enabled":true,"transport":"tcp-listen","format":"json-lines","port":8788})";
  auto p = start({"--data-root", "root"});
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  const auto decoded = [] {
    const auto body = vantor::http::testing::request(8787, "GET", "/api/receiver/status").body;
    const auto at = body.find(R"("decodedFrames":)");
    return at == std::string::npos ? -1 : std::stoi(body.substr(at + 16));
  };
  for (int i = 0; i < 2000 && decoded() < 0; ++i) std::this_thread::sleep_for(10ms);
  int sequence = 0;
  const auto frame = [&](const std::string& target) {
    return R"({"target_id":")" + target + R"(","receiver_id":"r","source_epoch":1,"sequence":)" +
           std::to_string(++sequence) + R"(,"longitude":116.4,"latitude":39.9,"altitude_m":50,"heading_deg":90})" "\n";
  };
  // Whether `sender`'s frame was decoded: it holds a slot and is being read.
  const auto served = [&](TcpSender& sender, const std::string& target) {
    const int before = decoded();
    sender.send(frame(target));
    for (int i = 0; i < 500; ++i) {
      if (decoded() > before) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  for (int i = 0; i < 2000 && vantor::http::testing::request(8787, "GET", "/api/receiver/status").body.find(
                                  "tcp-listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);

  TcpSender feed(8788);
  ASSERT_TRUE(served(feed, "feed"));
  std::vector<std::unique_ptr<TcpSender>> slow;
  for (int i = 0; i < 7; ++i) {
    slow.push_back(std::make_unique<TcpSender>(8788));
    slow.back()->send("{");
  }
  const auto slow_since = std::chrono::steady_clock::now();
  // Every slot is taken and no sender has been silent for 5 s: the newcomer is closed at once.
  {
    TcpSender early(8788);
    EXPECT_TRUE(early.closed_by_peer());
  }
  // The feed keeps delivering while the slow senders pass 5 s without a frame.
  while (std::chrono::steady_clock::now() - slow_since < 5500ms) {
    ASSERT_TRUE(served(feed, "feed"));
    std::this_thread::sleep_for(500ms);
  }
  std::vector<std::unique_ptr<TcpSender>> newcomers;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    newcomers.push_back(std::make_unique<TcpSender>(8788));
    EXPECT_TRUE(served(*newcomers.back(), "new" + std::to_string(i)));
    EXPECT_TRUE(slow[i]->closed_by_peer());  // the stalest, in the order they came
    EXPECT_TRUE(served(feed, "feed"));
  }
  // Now every slot holds a sender that delivered a frame moments ago: the next newcomer is refused again.
  TcpSender late(8788);
  EXPECT_TRUE(late.closed_by_peer());
  EXPECT_TRUE(served(feed, "feed"));
  p->interrupt();
  EXPECT_EQ(p->wait(), 0);
}

// The map service's environment: an invalid base is a start failure; the key is used but never written out.
TEST_F(Executable, MapEnvironment) {
  ::setenv("VANTOR_TILE_BASE", "http://127.0.0.1:1", 1);
  auto bad = start({"--data-root", "root"});
  EXPECT_EQ(bad->wait(), 1);
  EXPECT_EQ(bad->err().rfind("Error: \"VANTOR_TILE_BASE", 0), 0u) << bad->err();
  EXPECT_FALSE(fs::exists(dir_ / "root"));

  // Nothing listens on port 1: the online fetch fails and the tile falls back to the (empty) offline sources.
  ::setenv("VANTOR_TILE_BASE", "https://127.0.0.1:1", 1);
  ::setenv("TIANDITU_TOKEN", "secret-map-key", 1);
  auto p = start({"--data-root", "root"}, VANTOR_STATION_EXE, "out2");
  ::unsetenv("VANTOR_TILE_BASE");
  ::unsetenv("TIANDITU_TOKEN");
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  EXPECT_EQ(vantor::http::testing::request(8787, "GET", "/api/maps/tile/img_w/0/0/0").status, 404u);
  const auto status = vantor::http::testing::request(8787, "GET", "/api/maps/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find("\"keyConfigured\":true"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("\"mode\":\"offline\""), std::string::npos) << status.body;
  EXPECT_EQ(status.body.find("secret-map-key"), std::string::npos);
  p->interrupt();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->err(), "");
  EXPECT_EQ(p->out(), kBanner);
}

// Ctrl+C with a stalled upload and a download nobody reads: requests being handled may still finish during the
// grace period, the download is cut off after it, and the station ends as usual with its database intact.
TEST_F(Executable, CtrlCGivesStuckClientsAGraceThenEnds) {
  auto p = start({"--data-root", "root"});
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  const auto ids = register_large_records(2);
  ASSERT_EQ(ids.size(), 2u);
  UnreadDownload download(ids);
  StalledUpload upload;
  p->interrupt();
  // The upload is still being handled: it completes and is answered after Ctrl+C.
  const std::string reply = upload.finish();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  // The download never moves; the station ends all the same (without the grace it would wait 120 s).
  EXPECT_EQ(p->wait(40s), 0) << p->err();
  EXPECT_EQ(p->err(), "");
  EXPECT_FALSE(fs::exists(dir_ / "root/registry/data/registry.sqlite-journal"));
  EXPECT_FALSE(fs::exists(dir_ / "root/registry/data/registry.sqlite-wal"));
  const int fd = ::open((dir_ / "root/registry/data/kivo.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // released
  ::close(fd);

  auto again = start({"--data-root", "root"}, VANTOR_STATION_EXE, "out2");
  ASSERT_TRUE(again->wait_for_banner()) << again->err();
  const auto listed = vantor::http::testing::request(8787, "GET", "/api/records?page=1&pageSize=20");
  EXPECT_NE(listed.body.find(R"("total":3)"), std::string::npos) << listed.body.substr(0, 200);
  again->interrupt();
  EXPECT_EQ(again->wait(), 0);
}

// A second Ctrl+C ends the grace period at once: the station does not wait the 10 s for stuck clients.
TEST_F(Executable, SecondCtrlCEndsTheGraceAtOnce) {
  auto p = start({"--data-root", "root"});
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  const auto ids = register_large_records(2);
  ASSERT_EQ(ids.size(), 2u);
  UnreadDownload download(ids);
  StalledUpload upload;
  p->interrupt();
  EXPECT_EQ(p->wait(500ms), std::nullopt);  // the first Ctrl+C waits for the stuck clients
  p->interrupt();
  EXPECT_EQ(p->wait(8s), 0) << p->err();
  EXPECT_EQ(p->err(), "");
  const int fd = ::open((dir_ / "root/registry/data/kivo.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// A status for a request whose connection the station closed without a reply.
constexpr unsigned kNoReply = 0;

unsigned status_or_no_reply(const std::string& method, const std::string& target, const std::string& body = {}) {
  try {
    return vantor::http::testing::request(8787, method, target, {{"content-type", "application/json"}}, body).status;
  } catch (const std::exception&) {
    return kNoReply;
  }
}

// Tile requests for a hostile MBTiles file (an endless view) are answered 404, leave the pool to the port list and
// to good tiles, and Ctrl+C ends the station with status 0 while they go on.
TEST_F(Executable, HostileMapFileNeitherStarvesNorHoldsTheStation) {
  vantor::maps::test::make_endless_mbtiles(dir_ / "root/maps/offline/img_w.mbtiles");
  fs::create_directories(dir_ / "root/maps/offline/vec_w/1/0");
  std::ofstream(dir_ / "root/maps/offline/vec_w/1/0/0.png", std::ios::binary) << vantor::maps::test::png(64);
  // Declared before the process: on a failure its end unblocks them, and the stream stops before they are waited for.
  std::atomic<bool> more{true};
  std::vector<std::future<unsigned>> hostile;
  std::future<unsigned> ports, good;
  std::future<void> stream;
  auto p = start({"--data-root", "root"});
  struct StopStream {
    std::atomic<bool>& more;
    ~StopStream() { more = false; }
  } stop_stream{more};
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  for (int i = 0; i < 8; ++i)
    hostile.push_back(std::async(std::launch::async, [] { return status_or_no_reply("GET", "/api/maps/tile/img_w/1/0/0"); }));
  stream = std::async(std::launch::async, [&] {  // keeps hostile lookups coming until Ctrl+C
    while (more) status_or_no_reply("GET", "/api/maps/tile/img_w/2/1/1");
  });
  ports = std::async(std::launch::async, [] { return status_or_no_reply("GET", "/api/receiver/ports"); });
  good = std::async(std::launch::async, [] { return status_or_no_reply("GET", "/api/maps/tile/vec_w/1/0/0"); });
  ASSERT_EQ(ports.wait_for(60s), std::future_status::ready) << "the port list waits behind the hostile lookups";
  EXPECT_EQ(ports.get(), 200u);
  ASSERT_EQ(good.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(good.get(), 200u);
  for (auto& h : hostile) {
    ASSERT_EQ(h.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(h.get(), 404u);
  }
  p->interrupt();
  EXPECT_EQ(p->wait(20s), 0) << p->err();
  more = false;
  stream.get();
  EXPECT_EQ(p->err(), "");
}

// Ctrl+C twice with registrations queued: every registration the station saved was answered, and every one it did
// not answer was not saved.
TEST_F(Executable, CtrlCAnswersEverySavedRegistration) {
  constexpr int kRegistrations = 10;
  std::mt19937 random(11);
  std::string photo("\xFF\xD8\xFF", 3);
  while (photo.size() < 2'000'000) photo += static_cast<char>(random());
  const std::string data_url = "data:image/jpeg;base64," + vantor::base64_encode(photo);
  std::atomic<int> answered{0};
  std::vector<std::future<unsigned>> replies;  // before the process: its end unblocks them on a failure
  auto p = start({"--data-root", "root"});
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  for (int i = 0; i < kRegistrations; ++i) {
    const std::string body = R"({"serialNo":"SN-QUEUED-)" + std::to_string(i) + R"(","photo1":")" + data_url +
                             R"(","photo2":")" + data_url + R"("})";
    replies.push_back(std::async(std::launch::async, [body, &answered] {
      const unsigned status = status_or_no_reply("POST", "/api/records", body);
      ++answered;
      return status;
    }));
  }
  for (int i = 0; i < 60'000 && answered.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  p->interrupt();
  std::this_thread::sleep_for(20ms);  // two signals, not one merged pending signal
  p->interrupt();
  ASSERT_EQ(p->wait(40s), 0) << p->err();
  std::vector<unsigned> statuses;
  for (auto& r : replies) statuses.push_back(r.get());

  auto again = start({"--data-root", "root"}, VANTOR_STATION_EXE, "out2");
  ASSERT_TRUE(again->wait_for_banner()) << again->err();
  const auto listed = vantor::http::testing::request(8787, "GET", "/api/records?page=1&pageSize=50");
  int saved = 0;
  for (int i = 0; i < kRegistrations; ++i) {
    const bool is_saved = listed.body.find("\"SN-QUEUED-" + std::to_string(i) + "\"") != std::string::npos;
    saved += is_saved;
    EXPECT_EQ(is_saved, statuses[i] == 200u) << "registration " << i << " answered " << statuses[i];
  }
  EXPECT_LT(saved, kRegistrations) << "Ctrl+C came too late to find registrations queued";
  again->interrupt();
  EXPECT_EQ(again->wait(), 0);
}

// A lost register next to an archive copy with records: the station refuses to start and touches neither copy; both
// ways on that the refusal names work.
TEST_F(Executable, LostRegisterRefusesToStartAndKeepsTheCopies) {
  const fs::path data = dir_ / "root/registry/data";
  const fs::path archive = dir_ / "root/档案库";
  ASSERT_EQ(register_two_and_stop().size(), 2u);
  ASSERT_TRUE(fs::exists(archive / "登记数据库.sqlite"));
  ASSERT_TRUE(fs::exists(archive / "登记数据库.previous.sqlite"));
  fs::remove(data / "registry.sqlite");
  const std::string copy = read_all(archive / "登记数据库.sqlite");
  const std::string previous = read_all(archive / "登记数据库.previous.sqlite");
  const auto files_before = paths_under(archive);

  const std::string expected =
      "Error: \"登记数据库 registry/data/registry.sqlite 不存在，但档案库中的数据库副本仍有档案：root/档案库/"
      "登记数据库.sqlite。请将该副本复制为 registry/data/registry.sqlite 后重新启动；若要建立新的登记库，请先将档案库"
      "文件夹移到别处\"\n";
  auto refused = start({"--data-root", "root"}, VANTOR_STATION_EXE, "out2");
  EXPECT_EQ(refused->wait(), 1);
  EXPECT_EQ(refused->err(), expected);
  EXPECT_EQ(refused->out(), "");
  EXPECT_FALSE(fs::exists(data / "registry.sqlite"));
  EXPECT_EQ(read_all(archive / "登记数据库.sqlite"), copy);
  EXPECT_EQ(read_all(archive / "登记数据库.previous.sqlite"), previous);
  EXPECT_EQ(paths_under(archive), files_before);

  // The previous copy alone is reason enough; the refusal then names it.
  fs::rename(archive / "登记数据库.sqlite", dir_ / "copy.sqlite");
  auto refused_previous = start({"--data-root", "root"}, VANTOR_STATION_EXE, "out3");
  EXPECT_EQ(refused_previous->wait(), 1);
  EXPECT_NE(refused_previous->err().find("root/档案库/登记数据库.previous.sqlite。"), std::string::npos)
      << refused_previous->err();
  EXPECT_FALSE(fs::exists(data / "registry.sqlite"));

  // Way on one: the copy back in place of the register.
  fs::copy_file(dir_ / "copy.sqlite", data / "registry.sqlite");
  fs::rename(dir_ / "copy.sqlite", archive / "登记数据库.sqlite");
  {
    auto p = start({"--data-root", "root"}, VANTOR_STATION_EXE, "out4");
    ASSERT_TRUE(p->wait_for_banner()) << p->err();
    const auto listed = vantor::http::testing::request(8787, "GET", "/api/records?page=1&pageSize=20");
    EXPECT_NE(listed.body.find(R"("total":2)"), std::string::npos) << listed.body;
    p->interrupt();
    EXPECT_EQ(p->wait(), 0);
  }
  // Way on two: the archive folder moved away, a new register.
  fs::remove(data / "registry.sqlite");
  fs::rename(archive, dir_ / "old-archive");
  auto fresh = start({"--data-root", "root"}, VANTOR_STATION_EXE, "out5");
  ASSERT_TRUE(fresh->wait_for_banner()) << fresh->err();
  EXPECT_NE(vantor::http::testing::request(8787, "GET", "/api/records?page=1&pageSize=20").body.find(R"("total":0)"),
            std::string::npos);
  fresh->interrupt();
  EXPECT_EQ(fresh->wait(), 0);
}

// A register written before the search index existed: the station adds the index on its first open, and every
// search answers as it did before (same records, order and total), for texts short enough to scan and long enough
// to go through the index. The export by query finds the same records and names its download by their count.
TEST_F(Executable, SearchesOfARegisterWithoutTheIndexAnswerAsBefore) {
  const fs::path db_file = dir_ / "root/registry/data/registry.sqlite";
  const std::vector<std::pair<std::string, std::string>> records = {
      {"Old-Reg-0001", "天空 Mavic"}, {"OLD-REG-0002", "mavic AIR"}, {"new-reg-0003", "无人机 100%"},
      {"XY-000004", "Air_2S \\\"x\\\""}, {"ZZ-0000005", "天空之城"}};
  const std::vector<std::string> queries = {"", "a", "天空", "mavic", "MAVIC AIR", "old-reg", "-reg-000",
                                            "100%", "r_2", "\\\"x", "天空之", "2026", "fpv", "no such"};
  auto answers = [&] {
    std::vector<std::string> out;
    for (const std::string& q : queries) {
      std::string target = "/api/records?page=1&pageSize=3&q=";
      for (const unsigned char c : q) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        target += '%';
        target += kHex[c >> 4];
        target += kHex[c & 15];
      }
      const auto res = vantor::http::testing::request(8787, "GET", target);
      EXPECT_EQ(res.status, 200u) << q << res.body;
      out.push_back(res.body);
    }
    return out;
  };
  auto indexed = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    int found = 0;
    sqlite3_exec(
        db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'records_search%'",
        [](void* n, int, char** v, char**) { return *static_cast<int*>(n) = std::atoi(v[0]), 0; }, &found, nullptr);
    sqlite3_close(db);
    return found;
  };

  std::vector<std::string> before;
  {
    auto p = start({"--data-root", "root"}, VANTOR_STATION_EXE, "first");
    ASSERT_TRUE(p->wait_for_banner()) << p->err();
    for (const auto& [sn, model] : records) {
      const auto res = vantor::http::testing::request(
          8787, "POST", "/api/records", {}, nlohmann::json{{"serialNo", sn}, {"modelName", model}}.dump());
      ASSERT_EQ(res.status, 200u) << res.body;
    }
    before = answers();
    p->interrupt();
    ASSERT_EQ(p->wait(), 0);
  }
  ASSERT_GT(indexed(), 0);
  {
    // The register as the earlier version left it: no index, no triggers.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db,
                                "DROP TRIGGER records_search_insert; DROP TRIGGER records_search_delete; "
                                "DROP TRIGGER records_search_update; DROP TABLE records_search;",
                                nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  ASSERT_EQ(indexed(), 0);
  // What the list's matching rule gives on that file, read without the station.
  std::vector<std::string> plain_totals;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT COUNT(*) FROM records WHERE (?1='' OR instr(lower(serial_no),lower(?1))>0 OR "
                                 "instr(lower(uas_code),lower(?1))>0 OR instr(lower(model_name),lower(?1))>0 OR "
                                 "instr(lower(owner_name),lower(?1))>0 OR instr(lower(created_at),lower(?1))>0)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    for (const std::string& q : queries) {
      sqlite3_reset(st);
      sqlite3_bind_text(st, 1, q.data(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
      plain_totals.push_back("\"total\":" + std::to_string(sqlite3_column_int(st, 0)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  auto p = start({"--data-root", "root"}, VANTOR_STATION_EXE, "second");
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  const std::vector<std::string> after = answers();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(after[i], before[i]) << "query \"" << queries[i] << "\"";
    EXPECT_NE(after[i].find(plain_totals[i]), std::string::npos) << queries[i] << " " << after[i];
  }
  EXPECT_NE(after[3].find(R"("total":2)"), std::string::npos) << after[3];  // "mavic": both cases
  const auto exported = vantor::http::testing::request(8787, "POST", "/api/export/excel", {}, R"({"query":"OLD-reg"})");
  EXPECT_EQ(exported.status, 200u);
  EXPECT_NE(exported.header("content-disposition").find("-2%E6%9D%A1.xlsx"), std::string::npos)
      << exported.header("content-disposition");
  p->interrupt();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_GT(indexed(), 0);
}

// A register that exists but holds no records (0 bytes, or only the schema) is lost just as a missing one is: the
// station refuses to start and the archive keeps its copy and cards. After every record was deleted through the
// station the copy is empty too, and the station starts.
TEST_F(Executable, EmptyRegisterRefusesToStartWhileTheArchiveHoldsRecords) {
  const fs::path data = dir_ / "root/registry/data";
  const fs::path archive = dir_ / "root/档案库";
  {
    auto p = start({"--data-root", "schema-only"});
    ASSERT_TRUE(p->wait_for_banner()) << p->err();
    p->interrupt();
    ASSERT_EQ(p->wait(), 0);
  }
  const std::string schema_only = read_all(dir_ / "schema-only/registry/data/registry.sqlite");
  ASSERT_FALSE(schema_only.empty());
  const std::vector<std::string> ids = register_two_and_stop();
  ASSERT_EQ(ids.size(), 2u);
  const std::string copy = read_all(archive / "登记数据库.sqlite");
  const auto files_before = paths_under(archive);
  ASSERT_GE(files_before.size(), 4u);  // both copies, the card folder and its cards

  const std::string expected =
      "Error: \"登记数据库 registry/data/registry.sqlite 中没有档案，但档案库中的数据库副本仍有档案：root/档案库/"
      "登记数据库.sqlite。请将该副本复制为 registry/data/registry.sqlite 后重新启动；若要建立新的登记库，请先将档案库"
      "文件夹移到别处\"\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"0-byte file", ""}, {"schema only", schema_only}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(data / "registry.sqlite", std::ios::binary | std::ios::trunc) << c.bytes;
    auto refused = start({"--data-root", "root"}, VANTOR_STATION_EXE, "refused" + std::to_string(run++));
    EXPECT_EQ(refused->wait(), 1);
    EXPECT_EQ(refused->err(), expected);
    EXPECT_EQ(refused->out(), "");
    EXPECT_EQ(read_all(archive / "登记数据库.sqlite"), copy);
    EXPECT_EQ(paths_under(archive), files_before);
    EXPECT_TRUE(read_all(data / "registry.sqlite") == c.bytes);
  }

  // Way on two: with the archive folder moved away, the empty register starts.
  fs::rename(archive, dir_ / "old-archive");
  {
    auto p = start({"--data-root", "root"}, VANTOR_STATION_EXE, "moved");
    ASSERT_TRUE(p->wait_for_banner()) << p->err();
    EXPECT_NE(vantor::http::testing::request(8787, "GET", "/api/records?page=1&pageSize=20").body.find(R"("total":0)"),
              std::string::npos);
    p->interrupt();
    ASSERT_EQ(p->wait(), 0);
  }
  fs::remove_all(archive);
  fs::rename(dir_ / "old-archive", archive);

  // Way on one: the copy over the empty register. Deleting every record through the station then empties the copy
  // too, and the station starts again with an empty register.
  fs::copy_file(archive / "登记数据库.sqlite", data / "registry.sqlite", fs::copy_options::overwrite_existing);
  for (const char* name : {"registry.sqlite-journal", "registry.sqlite-wal", "registry.sqlite-shm"}) fs::remove(data / name);
  {
    auto p = start({"--data-root", "root"}, VANTOR_STATION_EXE, "restored");
    ASSERT_TRUE(p->wait_for_banner()) << p->err();
    for (const auto& id : ids) EXPECT_EQ(vantor::http::testing::request(8787, "DELETE", "/api/records/" + id).status, 200u);
    p->interrupt();
    ASSERT_EQ(p->wait(), 0);
  }
  auto emptied = start({"--data-root", "root"}, VANTOR_STATION_EXE, "emptied");
  ASSERT_TRUE(emptied->wait_for_banner()) << emptied->err();
  EXPECT_NE(vantor::http::testing::request(8787, "GET", "/api/records?page=1&pageSize=20").body.find(R"("total":0)"),
            std::string::npos);
  emptied->interrupt();
  EXPECT_EQ(emptied->wait(), 0);
}

// Cards edited by hand while the station was stopped are put right at its start, also an edit that keeps the card's
// size and modification time; files the manifest still describes stay as they are (the database copy is not taken
// again). Without the manifest the start checks everything and takes a new copy.
TEST_F(Executable, StartUpRestoresCardsEditedWhileStoppedAndKeepsTheRest) {
  const fs::path archive = dir_ / "root/档案库";
  const std::vector<std::string> ids = register_two_and_stop();
  ASSERT_EQ(ids.size(), 2u);
  const fs::path edited = archive / "档案卡" / (ids[0] + ".html");
  const fs::path untouched = archive / "档案卡" / (ids[1] + ".html");
  const std::string card = read_all(edited);
  auto ino = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto copy_ino = ino(archive / "登记数据库.sqlite");
  const auto untouched_ino = ino(untouched);
  auto start_and_wait_in_step = [&](const std::string& out) {
    auto p = start({"--data-root", "root"}, VANTOR_STATION_EXE, out);
    EXPECT_TRUE(p->wait_for_banner()) << p->err();
    const auto status = vantor::http::testing::request(8787, "GET", "/api/archive/status");
    EXPECT_EQ(status.body, R"({"archiveStatus":"synced"})");
    p->interrupt();
    EXPECT_EQ(p->wait(), 0);
  };

  {
    // Same size, modification time restored: only the change time tells.
    struct stat before {};
    ASSERT_EQ(::stat(edited.c_str(), &before), 0);
    std::string bytes = card;
    bytes[bytes.size() / 2] ^= 0x20;
    std::ofstream(edited, std::ios::binary | std::ios::trunc) << bytes;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, edited.c_str(), times, 0), 0);
  }
  start_and_wait_in_step("edited");
  EXPECT_EQ(read_all(edited), card);
  EXPECT_EQ(ino(untouched), untouched_ino);
  EXPECT_EQ(ino(archive / "登记数据库.sqlite"), copy_ino);

  fs::remove(dir_ / "root/registry/data/archive-manifest.txt");
  start_and_wait_in_step("no-manifest");
  EXPECT_NE(ino(archive / "登记数据库.sqlite"), copy_ino);
  EXPECT_TRUE(fs::exists(dir_ / "root/registry/data/archive-manifest.txt"));
}

// The result of PRAGMA integrity_check on a database file opened read-only and its number of records; "missing" when
// there is no file.
std::pair<std::string, long long> check_copy(const fs::path& file) {
  if (!fs::exists(file)) return {"missing", 0};
  sqlite3* db = nullptr;
  std::string check = "unopened";
  long long records = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    auto text = [](void* out, int, char** values, char**) {
      *static_cast<std::string*>(out) = values[0] ? values[0] : "";
      return 0;
    };
    check.clear();
    if (sqlite3_exec(db, "PRAGMA integrity_check", text, &check, nullptr) != SQLITE_OK) check = sqlite3_errmsg(db);
    std::string count;
    if (sqlite3_exec(db, "SELECT count(*) FROM records", text, &count, nullptr) == SQLITE_OK) {
      records = std::stoll(count);
    }
  }
  sqlite3_close(db);
  return {check, records};
}

// Waits up to `limit` for a file named `name` to be renamed into `dir`, as reported by the watch `fd`
// (inotify, IN_MOVED_TO). Returns whether it came.
bool wait_for_rename_into(int fd, const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  alignas(struct inotify_event) char buf[1 << 14];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd pfd {fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      if (ev->len > 0 && name == ev->name) return true;
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  return false;
}

// Killed while the database copy is being brought up to date (the previous copy has just been moved to the staging
// name, and is being written): after every restart the station reports "synced", and the copy is a sound database
// holding every record of the register.
TEST_F(Executable, KilledWhileTheCopyIsUpdatedLeavesSoundCopies) {
  using vantor::http::testing::request;
  const fs::path archive = dir_ / "root/档案库";
  std::mt19937 random(25);
  auto body = [&](const std::string& sn) {
    std::string bytes("\xFF\xD8\xFF", 3);
    while (bytes.size() < 1'000'000) bytes += static_cast<char>(random());
    const std::string photo = "data:image/jpeg;base64," + vantor::base64_encode(bytes);
    return R"({"serialNo":")" + sn + R"(","photo1":")" + photo + R"(","photo2":")" + photo + R"("})";
  };
  auto total = [] {
    const auto listed = request(8787, "GET", "/api/records?page=1&pageSize=1");
    return nlohmann::json::parse(listed.body)["total"].get<long long>();
  };
  int serial = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto p = start({"--data-root", "root"}, VANTOR_STATION_EXE, "round-" + std::to_string(round));
    ASSERT_TRUE(p->wait_for_banner()) << p->err();
    EXPECT_EQ(request(8787, "GET", "/api/archive/status").body, R"({"archiveStatus":"synced"})");
    if (round > 0) {
      EXPECT_EQ(check_copy(archive / "登记数据库.sqlite"), std::make_pair(std::string("ok"), total()));
      EXPECT_EQ(check_copy(archive / "登记数据库.previous.sqlite").first, "ok");
      EXPECT_FALSE(fs::exists(archive / "登记数据库.tmp.sqlite"));
    }
    // The first two registrations after a start take a full backup; the third is the first to stage.
    for (int i = 0; i < 2; ++i) {
      const auto r = request(8787, "POST", "/api/records", {{"content-type", "application/json"}},
                             body("SN-KILLED-" + std::to_string(++serial)));
      ASSERT_EQ(r.status, 200u) << r.body;
    }
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, archive.c_str(), IN_MOVED_TO), 0);
    const std::string payload = body("SN-KILLED-" + std::to_string(++serial));
    auto reply = std::async(std::launch::async, [&payload] {
      return status_or_no_reply("POST", "/api/records", payload);
    });
    const bool staged = wait_for_rename_into(watch, "登记数据库.tmp.sqlite", 30s);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    p->kill();
    ::close(watch);
    (void)reply.get();
    EXPECT_TRUE(staged) << "the third registration after a start stages the previous copy";
    EXPECT_EQ(check_copy(archive / "登记数据库.sqlite").first, "ok");
  }
  // The killed stations' files are written back now, not during the timed test that comes next.
  ::sync();
}

// The history survives a kill: after SIGKILL and a restart it is readable and holds every second up to 2 s before.
TEST_F(Executable, HistoryIsCompleteUpToTwoSecondsBeforeAKill) {
  using vantor::http::testing::request;
  const auto now_ms = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  auto p = start({"--data-root", "root", "--simulation-api"});
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  const std::uint64_t began = now_ms();
  std::set<std::uint64_t> sent_seconds;  // of requests the station accepted
  std::uint64_t last_sent = 0;
  for (std::uint64_t sequence = 1; now_ms() < began + 4000; ++sequence) {
    const std::uint64_t sent = now_ms();
    const auto r = request(8787, "POST", "/api/realtime/ingest", {{"content-type", "application/json"}},
                           R"([{"target_id":"CRASH-1","receiver_id":"r","source_epoch":1,"sequence":)" +
                               std::to_string(sequence) +
                               R"(,"longitude":116.4,"latitude":39.9,"altitude_m":100,"heading_deg":0}])");
    ASSERT_EQ(r.status, 200u) << r.body;
    sent_seconds.insert(sent / 1000);
    last_sent = sent;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(request(8787, "GET", "/api/realtime/status").body.find(R"("history":"recording")"), std::string::npos);
  p->kill();

  auto again = start({"--data-root", "root"}, VANTOR_STATION_EXE, "restarted");
  ASSERT_TRUE(again->wait_for_banner()) << again->err();
  const auto track =
      request(8787, "GET", "/api/history/track?id=CRASH-1&from=0&to=" + std::to_string(now_ms() + 1000));
  ASSERT_EQ(track.status, 200u) << track.body;
  const auto times = nlohmann::json::parse(track.body)["properties"]["times"];
  ASSERT_FALSE(times.empty());
  EXPECT_GE(times.back().get<std::uint64_t>() + 2000, last_sent);
  std::set<std::uint64_t> stored;
  for (const auto& t : times) stored.insert(t.get<std::uint64_t>() / 1000);
  // A request sent in second s is accepted in s or, when the machine is slow, in a later second.
  for (const auto s : sent_seconds) {
    if (s * 1000 + 2000 >= last_sent) break;
    EXPECT_TRUE(stored.contains(s) || stored.contains(s + 1)) << "second " << s << " missing";
  }
  EXPECT_NE(request(8787, "GET", "/api/realtime/status").body.find(R"("history":"recording")"), std::string::npos);
  again->interrupt();
  EXPECT_EQ(again->wait(), 0);
  EXPECT_EQ(again->err(), "");
}

}  // namespace

// Remote-ID broadcasts over UDP, then over TCP after a configuration save, into the live picture and the details.
TEST_F(Executable, RemoteIdBroadcastsReachTheSnapshotAndTheDetails) {
  namespace rt = vantor::receiver::rid::testing;
  using boost::asio::ip::make_address;
  fs::create_directories(dir_ / "root");
  std::ofstream(dir_ / "root/receiver-config.json")
      << R"({"enabled":true,"transport":"udp","format":"remote-id","port":8788})";
  auto p = start({"--data-root", "root"});
  ASSERT_TRUE(p->wait_for_banner()) << p->err();
  auto get = [](const std::string& path) { return vantor::http::testing::request(8787, "GET", path).body; };
  auto wait_for = [&](const std::string& path, const std::string& text) {
    for (int i = 0; i < 2000 && get(path).find(text) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    return get(path).find(text) != std::string::npos;
  };
  // The snapshot's observation of `id`, or null.
  auto observation = [&](const std::string& id) {
    const auto snapshot = nlohmann::json::parse(get("/api/realtime/snapshot"));
    for (const auto& t : snapshot["targets"])
      if (t["observation"]["target_id"] == id) return t["observation"];
    return nlohmann::json();
  };
  ASSERT_TRUE(wait_for("/api/receiver/status", R"("state":"udp-listening")")) << get("/api/receiver/status");

  boost::asio::io_context ioc;
  boost::asio::ip::udp::socket udp(ioc, boost::asio::ip::udp::v4());
  const std::string datagram =
      rt::line("02:00:00:00:00:01", rt::bluetooth(rt::pack({rt::basic_id("1581A0123456789"),
                                                            rt::location_at(39.9042, 116.4074, 120, 275),
                                                            rt::system(39.9, 116.4), rt::operator_id("CHN-OP-1")})),
               R"("rssi":-61)") + "\n" +
      rt::line("02:00:00:00:00:02", rt::location_at(30, 120, 10, 10)) + "\n";  // no Basic ID yet
  udp.send_to(boost::asio::buffer(datagram), {make_address("127.0.0.1"), 8788});
  ASSERT_TRUE(wait_for("/api/receiver/status", R"("decodedFrames":2)")) << get("/api/receiver/status");
  EXPECT_NE(get("/api/receiver/status").find(R"("awaitingId":1)"), std::string::npos) << get("/api/receiver/status");
  auto o = observation("1581A0123456789");
  ASSERT_FALSE(o.is_null()) << get("/api/realtime/snapshot");
  EXPECT_NEAR(o["latitude"].get<double>(), 39.9042, 1e-7);
  EXPECT_NEAR(o["longitude"].get<double>(), 116.4074, 1e-7);
  EXPECT_EQ(o["altitude_m"], 120);
  EXPECT_EQ(o["heading_deg"], 275);
  EXPECT_EQ(o["receiver_id"], "RID");
  const auto details = nlohmann::json::parse(get("/api/realtime/targets/1581A0123456789"));
  EXPECT_EQ(details["idType"], "serial-number");
  EXPECT_EQ(details["serialValid"], true);
  EXPECT_EQ(details["operatorId"], "CHN-OP-1");
  EXPECT_EQ(details["rssi"], -61);
  EXPECT_EQ(details["source"], "02:00:00:00:00:01");
  EXPECT_EQ(vantor::http::testing::request(8787, "GET", "/api/realtime/targets/1581A0123456789",
                                           {{"origin", "http://evil.example"}}).status, 403u);
  EXPECT_EQ(vantor::http::testing::request(8787, "GET", "/api/realtime/targets/SN-UNKNOWN").status, 404u);

  const auto saved = vantor::http::testing::request(
      8787, "POST", "/api/receiver/config", {{"content-type", "application/json"}},
      R"({"enabled":true,"transport":"tcp-listen","format":"remote-id","port":8788})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  ASSERT_TRUE(wait_for("/api/receiver/status", R"("state":"tcp-listening")")) << get("/api/receiver/status");
  boost::asio::ip::tcp::socket tcp(ioc);
  tcp.connect({make_address("127.0.0.1"), 8788});
  const std::string lines =
      rt::line("AA:02", rt::wifi(rt::pack({rt::basic_id("SN-TCP-1", 2), rt::location_at(-33.5, 151.25, 40, 90)})),
               R"("receiver":"sniffer-1")") + "\n" +
      rt::line("AA:02", rt::location_at(-33.75, 151.5, 45, 180), R"("receiver":"sniffer-1")") + "\n";
  boost::asio::write(tcp, boost::asio::buffer(lines));
  ASSERT_TRUE(wait_for("/api/receiver/status", R"("decodedFrames":2)")) << get("/api/receiver/status");
  o = observation("SN-TCP-1");
  ASSERT_FALSE(o.is_null()) << get("/api/realtime/snapshot");
  EXPECT_NEAR(o["latitude"].get<double>(), -33.75, 1e-7);
  EXPECT_NEAR(o["longitude"].get<double>(), 151.5, 1e-7);
  EXPECT_EQ(o["heading_deg"], 180);
  EXPECT_EQ(o["receiver_id"], "sniffer-1");
  EXPECT_EQ(nlohmann::json::parse(get("/api/realtime/targets/SN-TCP-1"))["idType"], "caa-registration");
  p->interrupt();
  EXPECT_EQ(p->wait(), 0);
}
