/*
 * Checks MQTT settings text, and keeps one broker connection going on a background thread through
 * libmosquitto. start() launches run(), which repeats attempt() with a retry pause until stop()
 * sets a flag under mu_, wakes the pause and joins the thread. Every attempt builds a new handle,
 * drives it with mosquitto_loop and turns callbacks into events: Connecting, then Ready once any
 * subscription is granted, then Lost if it fails. handle_ is set only while an attempt runs, so
 * publish() and drained() return false between attempts.
 */
#include "mqtt/client.h"

#include <arpa/inet.h>
#include <mosquitto.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/random.h"
#include "platform/platform.h"

namespace vantor::mqtt {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// UTF-8 well-formedness is left to the JSON reader that delivered the text; here only control characters.
bool has_control(std::string_view text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xE7 would be negative there and
  // count as below 0x20.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

void init_library() {
  // A function-local static is initialised once per process, and threads constructing clients at
  // the same time wait for it.
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

std::string refused_text(int connack) {
  std::string_view reason;
  switch (connack) {
    case 1: reason = "协议版本不被接受"; break;
    case 2: reason = "客户端标识被拒绝"; break;
    case 3: reason = "服务器暂不可用"; break;
    case 4: reason = "用户名或密码错误"; break;
    case 5: reason = "未获授权，请检查用户名和密码"; break;
    // Other codes are shown by number, so a result of 7 still gives the operator something to look
    // up.
    default: return "MQTT 服务器拒绝连接：代码 " + std::to_string(connack);
  }
  return "MQTT 服务器拒绝连接：" + std::string(reason);
}

// The operator's text for a libmosquitto result; `err` is errno as it was right after the call.
std::string failure_text(int rc, int err, bool connected) {
  const std::string_view prefix = connected ? "与 MQTT 服务器的连接已断开" : "无法连接 MQTT 服务器";
  switch (rc) {
    case MOSQ_ERR_EAI: return "无法解析 MQTT 服务器地址";
    case MOSQ_ERR_TLS: return std::string(prefix) + "：TLS 握手或证书验证失败";
    case MOSQ_ERR_ERRNO:
      // With errno at zero there is no system error to describe, so the bare prefix is returned.
      if (err != 0)
        return std::string(prefix) + "：" + platform::os_error_display(std::error_code(err, std::system_category()));
      return std::string(prefix);
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN: return std::string(prefix);
    case MOSQ_ERR_PROTOCOL: return std::string(prefix) + "：协议错误";
    default: return std::string(prefix) + "：" + mosquitto_strerror(rc);
  }
}

}  // namespace

// Accepts exactly scheme, host and port. The scheme match is case-sensitive, and a missing port is
// an error because no default is filled in.
std::optional<BrokerAddress> parse_broker_url(std::string_view url) {
  BrokerAddress out;
  if (url.starts_with("mqtt://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("mqtts://")) {
    url.remove_prefix(8);
    out.tls = true;
  } else {
    return std::nullopt;
  }
  // Searching from the right keeps the colons of an IPv6 address in the host: "[::1]:1" splits
  // into "[::1]" and "1".
  const auto colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = url.substr(0, colon);
  const std::string_view port = url.substr(colon + 1);
  // Five digits cap the value at 99999, so the sum below cannot overflow before the range check
  // rejects, say, 65536.
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    // The host is stored without its brackets, as inet_pton expects it: "[::1]" becomes "::1".
    host = host.substr(1, host.size() - 2);
    std::array<unsigned char, 16> b{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), b.data()) != 1) return std::nullopt;
  } else {
    // front() is defined here because a colon at position 0 was rejected above. An IPv6 address
    // without brackets fails below, since ':' is not a name character.
    if (host.size() > 253 || host.front() == '-' || host.front() == '.') return std::nullopt;
    for (char c : host)
      if (!is_name_char(c)) return std::nullopt;
  }
  out.host = std::string(host);
  return out;
}

// Walks the filter level by level between slashes. A wildcard must fill its whole level, and '#'
// must also be the last one, so "a/#" passes while "a+/b" and "a/#/b" fail. Empty levels are
// allowed, as in "a//b".
bool is_topic_filter(std::string_view filter) {
  if (filter.empty() || filter.size() > kMaxTopicBytes) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = filter.find('/', start);
    const std::string_view level = filter.substr(start, slash == std::string_view::npos ? filter.npos : slash - start);
    const bool last = slash == std::string_view::npos;
    if (level.find('\0') != std::string_view::npos) return false;
    if (level.find_first_of("+#") != std::string_view::npos) {
      if (level.size() != 1) return false;
      if (level == "#" && !last) return false;
    }
    if (last) return true;
    // After a trailing slash start equals the size, which substr accepts; the final level is then
    // empty and ends the loop.
    start = slash + 1;
  }
}

bool is_client_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientIdBytes) return false;
  // is_name_char admits '.', for host names, so the dot has to be excluded again here.
  for (char c : id)
    if (!(is_name_char(c) || c == '_') || c == '.') return false;
  return true;
}

// Empty text passes; attempt() treats an empty username as a connection without credentials.
bool is_credential(std::string_view text) { return text.size() <= kMaxCredentialBytes && !has_control(text); }

// Six random bytes become twelve hex digits after the seven-character prefix, 19 characters that
// is_client_id accepts.
std::string new_client_id() {
  std::array<unsigned char, 6> b{};
  fill_random(b.data(), b.size());
  std::string id = "vantor-";
  for (unsigned char x : b) {
    std::array<char, 3> hex{};
    std::snprintf(hex.data(), hex.size(), "%02x", x);
    id += hex.data();
  }
  return id;
}

// The state of one connection attempt, the userdata of its libmosquitto handle. Client thread only.
struct Client::Attempt {
  Client* client = nullptr;
  bool connected = false;  // the broker acknowledged the connection
  // Set when the subscription is granted, or at once if there is none. It lets messages through
  // and ends the connect deadline.
  bool ready = false;
  std::optional<std::string> lost;  // set once the attempt is over, with the operator's text
  // Written by mosquitto_subscribe and compared with the id in the broker's acknowledgement.
  int subscribe_mid = -1;
};

Client::Client(Settings settings, Handlers handlers) : settings_(std::move(settings)), handlers_(std::move(handlers)) {
  init_library();
}

Client::~Client() { stop(); }

// Does nothing on a second call or after stop(), so a client runs at most one thread in its
// lifetime.
void Client::start() {
  std::lock_guard lock(mu_);
  if (stopping_ || started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void Client::stop() {
  {
    // The lock is released before the join below, because the client thread takes mu_ in
    // stopping() and wait_retry() and would otherwise deadlock with it.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A handler may call stop() on the client thread itself, which cannot join itself; the flag
  // alone then ends the loop, and the destructor on another thread joins later.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Client::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool Client::drained() const { return handle_ && !mosquitto_want_write(handle_); }

// Sends at QoS 0 without the retain flag. True means libmosquitto accepted the message, not that
// the broker received it.
bool Client::publish(const std::string& topic, std::string_view payload) {
  if (!handle_) return false;
  return mosquitto_publish(handle_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                           false) == MOSQ_ERR_SUCCESS;
}

bool Client::wait_retry() {
  std::unique_lock lock(mu_);
  // The predicate is checked under mu_ before sleeping, so a stop() that came earlier is not
  // missed, and a spurious wake does not shorten the delay.
  wake_.wait_for(lock, kRetryDelay, [this] { return stopping_; });
  return !stopping_;
}

void Client::run() {
  while (!stopping()) {
    attempt();
    if (!wait_retry()) return;
  }
}

void Client::attempt() {
  handlers_.event({Event::Kind::Connecting, {}});
  // Lives on this stack frame and is the callbacks' userdata, so the handle must be destroyed
  // before this function returns.
  Attempt a;
  a.client = this;
  mosquitto* m = mosquitto_new(settings_.client_id.c_str(), true, &a);
  if (!m) {
    handlers_.event({Event::Kind::Lost, "无法创建 MQTT 客户端"});
    return;
  }
  handle_ = m;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A password is sent only along with a username; an empty one is passed as null, meaning
  // username alone.
  if (!settings_.username.empty())
    mosquitto_username_pw_set(m, settings_.username.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  if (settings_.broker.tls) mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  // The callbacks run inside mosquitto_loop on this thread, so they touch the attempt without
  // locking and report failure by setting lost, which the loop below checks.
  mosquitto_connect_callback_set(m, [](mosquitto* h, void* user, int rc) {
    auto& at = *static_cast<Attempt*>(user);
    if (rc != 0) {
      at.lost = refused_text(rc);
      return;
    }
    at.connected = true;
    const auto& filter = at.client->settings_.subscription;
    if (filter.empty()) {
      at.ready = true;
      at.client->handlers_.event({Event::Kind::Ready, {}});
    } else if (mosquitto_subscribe(h, &at.subscribe_mid, filter.c_str(), 0) != MOSQ_ERR_SUCCESS) {
      at.lost = "MQTT 订阅请求发送失败";
    }
  });
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void* user, int mid, int count, const int* granted) {
    auto& at = *static_cast<Attempt*>(user);
    if (mid != at.subscribe_mid || at.ready) return;
    // Granted QoS values are 0 to 2; a broker signals refusal with 0x80, which is 128 and so above
    // 2.
    if (count < 1 || granted[0] > 2) {
      at.lost = "MQTT 服务器拒绝订阅该主题";
      return;
    }
    at.ready = true;
    at.client->handlers_.event({Event::Kind::Ready, {}});
  });
  mosquitto_message_callback_set(m, [](mosquitto*, void* user, const mosquitto_message* msg) {
    auto& at = *static_cast<Attempt*>(user);
    // Messages that arrive before the subscription is acknowledged are dropped, so the handler
    // sees none ahead of Ready.
    if (!at.ready || !at.client->handlers_.message) return;
    // The view points into libmosquitto's message, which is freed after the callback, so a handler
    // must copy what it keeps.
    const std::string_view payload(static_cast<const char*>(msg->payload),
                                   msg->payloadlen > 0 ? static_cast<std::size_t>(msg->payloadlen) : 0);
    at.client->handlers_.message(msg->topic ? std::string_view(msg->topic) : std::string_view(), payload);
  });

  // Cleared so that a value left by an earlier call is not reported as the cause of this failure.
  errno = 0;
  int rc = mosquitto_connect_async(m, settings_.broker.host.c_str(), settings_.broker.port,
                                   static_cast<int>(kKeepAlive.count()));
  if (rc != MOSQ_ERR_SUCCESS) a.lost = failure_text(rc, errno, false);
  // One deadline covers connecting, the broker's acknowledgement and the subscription; it no
  // longer applies once ready is set.
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (!a.lost && !stopping()) {
    errno = 0;
    rc = mosquitto_loop(m, static_cast<int>(kTurn.count()), 1);
    if (a.lost) break;  // refused by the broker: its reason is the better text
    if (rc != MOSQ_ERR_SUCCESS) {
      a.lost = failure_text(rc, errno, a.connected);
      break;
    }
    if (a.ready) {
      if (handlers_.ready_turn) handlers_.ready_turn(*this);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      a.lost = "连接 MQTT 服务器超时";
    }
  }
  if (a.connected && !a.lost) {
    // Stopping: a polite DISCONNECT, sent without waiting for more than one turn.
    mosquitto_disconnect(m);
    mosquitto_loop(m, 0, 1);
  }
  // Cleared before the handle is destroyed, so a Lost handler that calls publish() gets false
  // instead of using a dead handle. A stop without failure emits no Lost.
  handle_ = nullptr;
  mosquitto_destroy(m);
  if (a.lost) handlers_.event({Event::Kind::Lost, std::move(*a.lost)});
}

}  // namespace vantor::mqtt
