// Test support: the real HTTP service on 127.0.0.1:0 in-process, and a small blocking client.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/service.h"

namespace vantor::http::testing {

class TestService {
 public:
  explicit TestService(ServiceParts parts, int threads = 2);
  ~TestService();  // graceful shutdown, then the io threads are joined

  unsigned short port() const { return service_->port(); }
  boost::asio::io_context& io() { return ioc_; }
  HttpService& service() { return *service_; }
  // Runs the graceful shutdown and waits for it (idempotent).
  void shutdown();

 private:
  BlockingPool blocking_{1};  // used when the parts name no pool of their own
  boost::asio::io_context ioc_;
  // Keeps the io threads running when nothing is pending (an accept loop that has ended), until destruction.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<HttpService> service_;
  std::vector<std::thread> threads_;
  bool shut_down_ = false;
};

// Makes `fault` run on the accept strand for every connection accepted from now on, before it is served; a throw
// from it ends the accept loop as any unexpected failure would. Call from outside the service's threads.
void inject_accept_fault(HttpService& service, std::function<void()> fault);

struct ClientResponse {
  unsigned status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const;  // first value or ""
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection. "host: 127.0.0.1:8787" is sent unless `headers` names a host (an empty
// value there means: send no host header at all).
ClientResponse request(unsigned short port, const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = {});

// Writes `bytes` on a new connection and returns everything read until the peer closes (or `timeout_ms`).
std::string raw_exchange(unsigned short port, const std::string& bytes, int timeout_ms = 3000);

}  // namespace vantor::http::testing
