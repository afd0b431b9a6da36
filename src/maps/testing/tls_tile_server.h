// Test support: an HTTPS server on 127.0.0.1:0 with its own freshly made certificate, standing in for the online
// map service. Each request is answered as the test's handler says, including ways of misbehaving.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantor::maps::testing {

struct ServerReply {
  unsigned status = 200;
  std::string body;
  bool chunked = false;                         // send the body in chunks without a content-length
  std::optional<std::uint64_t> content_length;  // announce this length instead of the body's
  bool hold = false;     // wait until release_held() before answering
  bool trickle = false;  // a 200 header, then one body byte every 500 ms until the client gives up
  bool close = false;    // close the connection without answering
};

class TlsTileServer {
 public:
  using Handler = std::function<ServerReply(const std::string& target)>;
  explicit TlsTileServer(Handler handler);
  ~TlsTileServer();

  unsigned short port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The server's self-signed certificate (PEM), to be trusted by the client under test.
  const std::string& certificate_pem() const { return cert_pem_; }

  std::vector<std::string> targets() const;  // every request target received, in order
  std::size_t requests() const;
  std::size_t held() const;  // requests waiting in a hold now
  void release_held();       // answers every held request, and later ones at once

 private:
  void accept_loop();
  void serve(boost::asio::ip::tcp::socket socket);

  Handler handler_;
  std::string cert_pem_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;  // guarded by mu_
  std::vector<std::thread> connections_;  // guarded by mu_
  std::vector<int> open_fds_;         // guarded by mu_
  std::size_t held_ = 0;              // guarded by mu_
  bool released_ = false;             // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
};

}  // namespace vantor::maps::testing
