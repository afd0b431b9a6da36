/*
 * Runs a blocking HTTPS server on the loopback address for tests, with a certificate made at
 * startup and replies chosen by the handler from the request target. One thread accepts, and each
 * connection gets its own thread that serves requests in turn. A mutex guards the recorded
 * targets, flags, descriptors and thread list, while the condition variable wakes held and
 * trickling replies. Destruction sets the stop flag, shuts the sockets down to unblock their
 * threads, then joins the accept thread before the connection threads.
 */
#include "tls_tile_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <stdexcept>

namespace vantor::maps::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied before the caller frees it.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A P-256 key and a self-signed certificate for the IP address 127.0.0.1, valid for a day.
std::pair<std::string, std::string> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("certificate generation failed");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients that verify an IP address match it against this extension, so the common name alone
  // would not do.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signed last, since the signature covers every field set above.
  X509_sign(cert, key, EVP_sha256());

  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  auto out = std::pair{bio_text(cert_bio), bio_text(key_bio)};
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

TlsTileServer::TlsTileServer(Handler handler)
    : handler_(std::move(handler)), tls_(asio::ssl::context::tls_server), acceptor_(ioc_) {
  auto [cert, key] = make_certificate();
  cert_pem_ = cert;
  tls_.use_certificate_chain(asio::buffer(cert));
  tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  // Port 0 lets the kernel pick a free port, which is read back after listening.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Started last, when the TLS context, the acceptor and the port are ready for use.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

TlsTileServer::~TlsTileServer() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown ends blocking reads and writes but leaves the descriptor open, so the connection's
    // thread still closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Wakes the blocking accept.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    // The accept thread is gone, so the list can no longer grow. The joins happen outside the lock
    // because each ending connection takes it in finish().
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

std::vector<std::string> TlsTileServer::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::size_t TlsTileServer::requests() const {
  std::lock_guard lock(mu_);
  return targets_.size();
}

std::size_t TlsTileServer::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// The flag stays set, so replies held after this call do not wait either.
void TlsTileServer::release_held() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void TlsTileServer::accept_loop() {
  for (;;) {
    tcp::socket socket(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    // Held from the stop check to the registration: a connection is either listed before the
    // destructor walks the descriptors or dropped here.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    open_fds_.push_back(socket.native_handle());
    connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
  }
}

void TlsTileServer::serve(tcp::socket socket) {
  const int fd = socket.native_handle();
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
  boost::system::error_code ec;
  auto finish = [&] {
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
  };
  stream.handshake(asio::ssl::stream_base::server, ec);
  std::string buffer;
  while (!ec) {
    // May read beyond the blank line; `n` ends just after it, and the surplus stays in the buffer
    // as the start of the next request.
    const std::size_t n = asio::read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
    if (ec) break;
    const std::string head = buffer.substr(0, n);
    buffer.erase(0, n);
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from position 4:
    // "/a".
    const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    // Called without the lock and from several connection threads, so the handler must cope with
    // concurrent calls.
    const ServerReply reply = handler_(target);
    if (reply.hold) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.wait(lock, [&] { return released_ || stopping_; });
      --held_;
    }
    // Tested after the hold, so a reply with both flags waits first and then drops the connection
    // unanswered.
    if (reply.close) break;
    if (reply.trickle) {
      asio::write(stream, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")), ec);
      std::unique_lock lock(mu_);
      while (!ec && !stopping_) {
        // Unlocked around the write, which can block; holding the mutex would stall the other
        // connections and the destructor.
        lock.unlock();
        asio::write(stream, asio::buffer("\x89", 1), ec);
        lock.lock();
        cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopping_; });
      }
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out += "Content-Type: image/png\r\n";
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      constexpr std::size_t kChunk = 64 * 1024;
      // A body of 150000 bytes goes out as chunks of 65536, 65536 and 18928, with sizes written in
      // hex as 10000, 10000 and 49f0.
      for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
        const std::string chunk = reply.body.substr(at, kChunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n\r\n";
      out += reply.body;
    }
    asio::write(stream, asio::buffer(out), ec);
    // An announced length that differs from the body leaves the connection unusable.
    if (reply.content_length) break;
  }
  // The descriptor is unlisted while still open. Once closed, its number could be reused, and the
  // destructor would shut down an unrelated socket.
  finish();
  boost::system::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace vantor::maps::testing
