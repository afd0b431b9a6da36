// Test support: a real `mosquitto` broker of the test's own, on a free loopback port, with a configuration file the
// test writes (anonymous or password access, optionally TLS, no persistence). Never the system's broker service.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client.h"

extern char** environ;

namespace vantor::mqtt::testing {

// A loopback TCP port nothing listens on right now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::filesystem::path fresh_dir(std::string_view kind) {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("vantor-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A private certificate authority made with `openssl` in a folder of its own, and a server certificate it signed
// for the loopback address (subject alternative name IP 127.0.0.1). Removed with the object.
class TestCa {
 public:
  TestCa() : dir_(fresh_dir("ca")) {
    const std::string d = "'" + dir_.string() + "/";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run_or_throw("openssl req -x509" + key + " -keyout " + d + "ca.key' -out " + d + "ca.crt' -days 2 -subj '/CN=Vantor Test CA'");
    run_or_throw("openssl req" + key + " -keyout " + d + "server.key' -out " + d + "server.csr' -subj '/CN=127.0.0.1'");
    std::ofstream(dir_ / "server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n";
    run_or_throw("openssl x509 -req -in " + d + "server.csr' -CA " + d + "ca.crt' -CAkey " + d + "ca.key' -CAcreateserial -out " +
                 d + "server.crt' -days 2 -extfile " + d + "server.ext'");
    // Started as root, the broker reads its files as the unprivileged user it switches to.
    namespace fs = std::filesystem;
    fs::permissions(dir_ / "server.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
  }
  ~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::filesystem::path ca_file() const { return dir_ / "ca.crt"; }
  // The broker's listener lines for TLS with the server certificate.
  std::string listener_options() const {
    return "cafile " + (dir_ / "ca.crt").string() + "\ncertfile " + (dir_ / "server.crt").string() + "\nkeyfile " +
           (dir_ / "server.key").string() + "\n";
  }

 private:
  std::filesystem::path dir_;
};

// The broker process; `start` again after `stop` serves the same port (a broker restart).
class TestBroker {
 public:
  // With a username, only that user with that password may connect. `listener_options`: more lines for the
  // listener (TestCa::listener_options for TLS).
  explicit TestBroker(std::string username = {}, std::string password = {}, std::string listener_options = {})
      : dir_(fresh_dir("broker")), port_(free_port()), tls_(!listener_options.empty()) {
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n" << listener_options << "persistence false\nlog_dest none\n";
    if (username.empty()) {
      conf << "allow_anonymous true\n";
    } else {
      const auto passwd = dir_ / "passwd";
      const std::string cmd = "mosquitto_passwd -c -b '" + passwd.string() + "' '" + username + "' '" + password + "'";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
      conf << "allow_anonymous false\npassword_file " << passwd.string() << "\n";
    }
    conf.close();
    start();
  }
  ~TestBroker() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return (tls_ ? "mqtts://127.0.0.1:" : "mqtt://127.0.0.1:") + std::to_string(port_); }

  void start() {
    const std::string conf = (dir_ / "mosquitto.conf").string();
    for (const char* exe : {"mosquitto", "/usr/sbin/mosquitto"}) {
      std::vector<char*> argv{const_cast<char*>(exe), const_cast<char*>("-c"), const_cast<char*>(conf.c_str()),
                              nullptr};
      if (::posix_spawnp(&pid_, exe, nullptr, nullptr, argv.data(), environ) == 0) break;
      pid_ = -1;
    }
    if (pid_ <= 0) throw std::runtime_error("cannot start mosquitto");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts(port_)) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("mosquitto does not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_;
  bool tls_;
  pid_t pid_ = -1;
};

// Publishes what it is given, in order, once connected: the test's sensor or remote station.
class Publisher {
 public:
  explicit Publisher(const std::string& url, std::string username = {}, std::string password = {})
      : client_({*parse_broker_url(url), new_client_id(), std::move(username), std::move(password), {}},
                {[](const Event&) {}, {},
                 [this](Client& c) {
                   std::lock_guard lock(mu_);
                   while (!queue_.empty() && c.publish(queue_.front().first, queue_.front().second)) {
                     queue_.pop_front();
                     ++sent_;
                   }
                 }}) {
    client_.start();
  }
  void publish(std::string topic, std::string payload) {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(topic), std::move(payload));
  }
  std::size_t sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::size_t sent_ = 0;
  Client client_;  // last: stopped before the queue goes
};

}  // namespace vantor::mqtt::testing
