// Test support: a real `mosquitto` broker of the test's own, on a free loopback port, with a configuration file the
// test writes (anonymous or password access, no persistence). Never the system's broker service.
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

// The broker process; `start` again after `stop` serves the same port (a broker restart).
class TestBroker {
 public:
  // With a username, only that user with that password may connect.
  explicit TestBroker(std::string username = {}, std::string password = {})
      : dir_(std::filesystem::temp_directory_path() /
             ("vantor-broker-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))),
        port_(free_port()) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\npersistence false\nlog_dest none\n";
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
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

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
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir_;
  std::uint16_t port_;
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
