// The mqtt module (this header is its entry; what it owns and its threads are below). It keeps no settings file
// (the receiver and the forwarder own theirs) and never touches the target table, Asio or a network thread.
//
// The station's MQTT client (libmosquitto, MQTT 3.1.1), shared by the receiver's MQTT transport and the forwarder;
// and the checks of the settings both take: broker address, topic filter, client id, credentials. Free of Asio.
//
// Threads: each Client owns one thread of its own (the client thread), started by start() and joined by stop().
// The libmosquitto handle lives on that thread only: it connects, reads, writes and reconnects there, and every
// handler runs there. A handler must not block for long (it delays the connection's keep-alive) and must not call
// stop(). start() and stop() are called by the owner, never from a handler; stop() may wait for one connection
// attempt's name lookup, so call it from a thread that may block (the blocking pool, a shutdown path).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct mosquitto;

namespace vantor::mqtt {

inline constexpr std::string_view kDefaultTopic = "vantor/+/observations";
inline constexpr std::size_t kMaxTopicBytes = 1024;       // below the protocol's 65535: a settings field
inline constexpr std::size_t kMaxClientIdBytes = 64;
inline constexpr std::size_t kMaxCredentialBytes = 256;  // username or password
inline constexpr std::chrono::seconds kRetryDelay{2};     // between the end of a connection and the next attempt
inline constexpr std::chrono::seconds kConnectTimeout{10};  // from the attempt to the broker's acknowledgement
inline constexpr std::chrono::seconds kKeepAlive{30};
inline constexpr std::chrono::milliseconds kTurn{50};  // longest wait of the client thread between turns

struct BrokerAddress {
  std::string host;  // a DNS name, an IPv4 address, or an IPv6 address without brackets
  std::uint16_t port = 0;
  bool tls = false;  // "mqtts": TLS, verified against the operating system's certificate authorities

  bool operator==(const BrokerAddress&) const = default;
};

// "mqtt://host:port" or "mqtts://host:port": the scheme in lower case, a host (a name of letters, digits, '-', '.',
// an IPv4 address or a bracketed IPv6 address), a port 1–65535, nothing else (no user, path or query).
std::optional<BrokerAddress> parse_broker_url(std::string_view url);
// A subscription filter: 1–kMaxTopicBytes of UTF-8 without NUL, '+' alone in its level, '#' alone in the last.
bool is_topic_filter(std::string_view filter);
// 1–kMaxClientIdBytes of ASCII letters, digits, '-' and '_'.
bool is_client_id(std::string_view id);
// At most kMaxCredentialBytes of UTF-8 without control characters.
bool is_credential(std::string_view text);
// "vantor-" and 12 random lower-case hex digits.
std::string new_client_id();

struct Settings {
  BrokerAddress broker;
  std::string client_id;
  std::string username;      // empty: none sent
  std::string password;      // sent only with a username
  std::string subscription;  // a topic filter subscribed to at QoS 0 on every connection; empty: none
};

// What happened to the connection, in the order it happens: Connecting, then Ready (connected and, with a
// subscription, subscribed) or Lost, then after kRetryDelay the next Connecting.
struct Event {
  enum class Kind { Connecting, Ready, Lost };
  Kind kind;
  std::string error;  // Lost: what the operator is shown, in Chinese; never holds a credential
};

class Client {
 public:
  struct Handlers {
    std::function<void(const Event&)> event;
    std::function<void(std::string_view topic, std::string_view payload)> message;
    // Every turn of the client thread (at most kTurn apart) while the connection is Ready; may call publish().
    std::function<void(Client&)> ready_turn;
  };

  Client(Settings settings, Handlers handlers);
  ~Client();  // stop()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the client thread; at most once, and never after stop().
  void start();
  // Ends the connection and joins the client thread. Final and idempotent.
  void stop();

  // Client thread, inside ready_turn: whether everything published so far has been handed to the socket, so a
  // publish now goes out without queueing in the library.
  bool drained() const;
  // Client thread, inside ready_turn: publishes at QoS 0, not retained. False when the library refused it.
  bool publish(const std::string& topic, std::string_view payload);

 private:
  struct Attempt;
  void run();
  void attempt();
  bool wait_retry();

  const Settings settings_;  // constant after construction
  const Handlers handlers_;  // constant after construction
  mosquitto* handle_ = nullptr;  // client thread only: the handle of the current attempt

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  bool started_ = false;   // guarded by mu_
  bool stopping();

  std::thread thread_;  // last: joined before the members it uses go
};

}  // namespace vantor::mqtt
