/*
 * Runs an HttpService inside the test process on a loopback port the system picks, and gives tests
 * blocking clients to drive it. The service works on its own io_context and threads, while each
 * client call opens a fresh connection on a private io_context, so a test thread can simply wait
 * for the answer. Shutdown needs the service's threads still running, which is why the destructor
 * drains first and only then stops and joins them.
 */
#include "http/testing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <future>

namespace vantor::http::testing {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

TestService::TestService(ServiceParts parts, int threads) {
  // A pool supplied by the caller is kept; only a null pointer is replaced by the member.
  if (!parts.blocking) parts.blocking = &blocking_;
  // Port 0 makes the system choose a free port, so several services can listen at once.
  asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  service_ = std::make_unique<HttpService>(ioc_, std::move(acceptor), std::move(parts));
  service_->start();
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

void TestService::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Blocks until the coroutine has finished on one of threads_, so calling this from such a thread
  // could deadlock. An exception from the coroutine is rethrown here.
  asio::co_spawn(ioc_, service_->shutdown(), asio::use_future).get();
}

TestService::~TestService() {
  shutdown();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

void inject_accept_fault(HttpService& service, std::function<void()> fault) {
  std::promise<void> done;
  // The assignment runs on the accept strand, serialised with the other work there. Capturing by
  // reference is sound because the wait below keeps this frame alive until the handler has set the
  // promise.
  asio::post(service.accept_strand_, [&] {
    service.accept_fault_ = std::move(fault);
    done.set_value();
  });
  done.get_future().get();
}

std::string ClientResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

ClientResponse request(unsigned short port, const std::string& method, const std::string& target,
                       const Headers& headers, const std::string& body) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool host_given = false;
  for (auto& [name, value] : headers) {
    // An empty value sends the request with no Host header at all. Only the lower-case spelling
    // counts: under any other, set() below replaces the caller's value with the default.
    if (name == "host") {
      host_given = true;
      if (value.empty()) continue;
    }
    req.insert(name, value);
  }
  if (!host_given) req.set(bhttp::field::host, kStationHost);
  req.body() = body;
  // Derives the length header from the body. A GET without a body skips this and keeps exactly the
  // headers the loop inserted.
  if (!body.empty() || method == "POST" || method == "PATCH") req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // 4 GiB, because Beast's default limit would make the read of a large download fail.
  parser.body_limit(1ull << 32);
  // A HEAD response may announce a length but carries no body; without this the read would wait
  // for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(socket, buffer, parser);
  ClientResponse out;
  auto& res = parser.get();
  out.status = res.result_int();
  for (auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(std::move(name), std::string(f.value()));
  }
  out.body = std::move(res.body());
  return out;
}

// Sends the bytes unaltered, so malformed requests are possible, and collects the reply until the
// peer closes, recv fails or it times out; the result does not tell which. The timeout applies to
// each recv, not to the whole exchange: 1500 ms becomes 1 s and 500000 µs, and 0 waits without
// limit.
std::string raw_exchange(unsigned short port, const std::string& bytes, int timeout_ms) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace vantor::http::testing
