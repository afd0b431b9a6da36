/*
 * Keeps the forwarding settings and sends observations to an MQTT broker in batches. accepted()
 * filters observations into a hand-off buffer; a batcher thread empties it at intervals and queues
 * encoded frames; the MQTT client's turns publish from that queue. apply_mu_ serialises start,
 * reconfiguration and stop, while mu_ guards the settings, queue and state shared with the batcher
 * and the client's handlers; where both are held, apply_mu_ is taken first. After stop() neither
 * start() nor new settings take effect.
 */
#include "forward/forward.h"

#include <algorithm>
#include <fstream>

#include "common/json.h"
#include "mqtt/client.h"
#include "platform/files.h"
#include "realtime/wire.h"

namespace vantor::forward {

namespace fs = std::filesystem;
using nlohmann::json;

// Strict about what is there, lenient about what is not: an unknown key, a duplicate or a wrong
// type rejects the whole text, while a missing key keeps its default. password_given tells an
// empty password from an absent one and has meaning only when a config is returned.
std::optional<ForwardConfig> read_config(std::string_view json_text, bool* password_given) {
  if (password_given) *password_given = false;
  try {
    auto parsed = parse_json(json_text, {.reject_duplicate_keys = true});
    auto* value = std::get_if<json>(&parsed);
    if (!value || !value->is_object()) return std::nullopt;
    ForwardConfig c;
    for (const auto& [key, field] : value->items()) {
      if (key == "enabled") {
        if (!field.is_boolean()) return std::nullopt;
        c.enabled = field.get<bool>();
        continue;
      }
      std::string* target = key == "brokerUrl"     ? &c.brokerUrl
                            : key == "stationName" ? &c.stationName
                            : key == "username"    ? &c.username
                            : key == "password"    ? &c.password
                                                   : nullptr;
      if (!target || !field.is_string()) return std::nullopt;
      *target = field.get<std::string>();
      if (target == &c.password && password_given) *password_given = true;
    }
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The two forms differ in the password: the file text holds it, the other form says only whether
// one is set.
nlohmann::ordered_json config_json(const ForwardConfig& c, bool with_password) {
  nlohmann::ordered_json j;
  j["enabled"] = c.enabled;
  j["brokerUrl"] = c.brokerUrl;
  j["stationName"] = c.stationName;
  j["username"] = c.username;
  if (with_password) j["password"] = c.password;
  else j["passwordSet"] = !c.password.empty();
  return j;
}

}  // namespace

nlohmann::ordered_json config_to_json(const ForwardConfig& c) { return config_json(c, false); }
std::string config_file_text(const ForwardConfig& c) { return config_json(c, true).dump(2); }

// The name becomes one level of the MQTT topic, so the separator '/' and the wildcards '+' and '#'
// must stay out.
bool is_station_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxStationName) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

std::optional<std::string_view> validate(const ForwardConfig& c) {
  // Settings that are switched off may be incomplete, so they can be stored half filled in.
  if (!c.enabled) return std::nullopt;
  if (!mqtt::parse_broker_url(c.brokerUrl) || !is_station_name(c.stationName) || !mqtt::is_credential(c.username) ||
      !mqtt::is_credential(c.password))
    return kInvalidMessage;
  return std::nullopt;
}

std::string topic_for(std::string_view station_name) {
  return "vantor/" + std::string(station_name) + "/observations";
}

LoadedConfig load(const fs::path& data_root) {
  const fs::path path = data_root / kConfigFileName;
  std::error_code ec;
  // No file means defaults without an error, unlike a file that is present but unusable.
  if (!fs::exists(fs::status(path, ec)) || ec) return {};
  LoadedConfig invalid{{}, std::string(kStartupInvalidMessage)};
  const auto size = fs::file_size(path, ec);
  if (ec || size > kConfigFileLimit) return invalid;
  std::ifstream in(path, std::ios::binary);
  std::string text(kConfigFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eof and fail, which is expected; only bad means a read
  // error. A file that did not open gives no bytes, which then fail to parse.
  if (in.bad()) return invalid;
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto config = read_config(text);
  // validate() returns a message when something is wrong, so a value here means failure.
  if (!config || validate(*config)) return invalid;
  return {std::move(*config), std::nullopt};
}

std::error_code save(const fs::path& data_root, const ForwardConfig& c) {
  if (auto failure =
          platform::write_file_atomically(data_root / kConfigFileName, config_file_text(c), platform::kOwnerOnly))
    return {failure->err, std::system_category()};
  return {};
}

nlohmann::ordered_json status_to_json(const ForwardStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["published"] = s.published;
  j["dropped"] = s.dropped;
  j["queuedBytes"] = s.queued_bytes;
  j["lastError"] = s.last_error ? nlohmann::ordered_json(*s.last_error) : nlohmann::ordered_json(nullptr);
  return j;
}

Forwarder::Forwarder(fs::path data_root) : data_root_(std::move(data_root)) {}

Forwarder::~Forwarder() { stop(); }

// Does no more than filter and push; encoding and sending are left to the batcher and the client.
void Forwarder::accepted(const realtime::Observation& o, std::uint64_t received_at_ms,
                         realtime::Origin origin) noexcept {
  if (origin != realtime::Origin::Receiver || !enabled_.load(std::memory_order_relaxed)) return;
  hand_off_.push(o, received_at_ms);
}

void Forwarder::start(const LoadedConfig& loaded) {
  std::lock_guard apply(apply_mu_);
  if (stopped_ || batcher_.joinable()) return;
  batcher_ = std::thread([this] { run_batcher(); });
  install(loaded.config);
  // Set after install(), which clears last_error_ and would wipe the message.
  if (loaded.error) {
    std::lock_guard lock(mu_);
    last_error_ = *loaded.error;
  }
}

bool Forwarder::save_and_apply(const ForwardConfig& config) {
  std::lock_guard apply(apply_mu_);
  if (stopped_) return false;
  // Saving comes first, so a failed write leaves the running settings in force.
  if (save(data_root_, config)) return false;
  install(config);
  return true;
}

// Replaces the client and resets the state. The caller holds apply_mu_, and enabled settings must
// already have passed validate(), because the parsed broker URL is dereferenced without a check.
void Forwarder::install(const ForwardConfig& config) {
  // The old client goes first, since its handlers use the same queue and state. mu_ is not held
  // here because those handlers lock it.
  if (client_) client_->stop();
  client_.reset();
  {
    std::lock_guard lock(mu_);
    config_ = config;
    topic_ = topic_for(config.stationName);
    // Queued frames carry the old station's name in their receiver ids and must not go out under
    // the new topic.
    queue_.clear();
    queued_bytes_ = 0;
    state_ = config.enabled ? kStateConnecting : kStateDisabled;
    last_error_.reset();
  }
  enabled_.store(config.enabled, std::memory_order_relaxed);
  if (!config.enabled) return;
  mqtt::Client::Handlers handlers;
  handlers.event = [this](const mqtt::Event& e) {
    std::lock_guard lock(mu_);
    switch (e.kind) {
      case mqtt::Event::Kind::Connecting: state_ = kStateConnecting; break;
      case mqtt::Event::Kind::Ready: state_ = kStateConnected; break;
      // The error stays readable after a reconnect; the next install() clears it.
      case mqtt::Event::Kind::Lost:
        state_ = kStateDisconnected;
        last_error_ = e.error;
        break;
    }
  };
  handlers.ready_turn = [this](mqtt::Client& c) { publish_turn(c); };
  client_ = std::make_unique<mqtt::Client>(
      mqtt::Settings{*mqtt::parse_broker_url(config.brokerUrl), "vantor-fwd-" + config.stationName, config.username,
                     config.password, {}},
      std::move(handlers));
  client_->start();
}

void Forwarder::stop() {
  std::lock_guard apply(apply_mu_);
  stopped_ = true;
  enabled_.store(false, std::memory_order_relaxed);
  if (client_) client_->stop();
  {
    // Changed under mu_ so that the batcher cannot miss the wake-up between testing stopping_ and
    // going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining under apply_mu_ cannot deadlock, as the batcher takes only mu_.
  if (batcher_.joinable()) batcher_.join();
}

ForwardConfig Forwarder::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

ForwardStatus Forwarder::status() const {
  ForwardStatus s;
  s.published = published_.load(std::memory_order_relaxed);
  // Adds the losses in the hand-off buffer to those counted here: ids too long, frames evicted
  // from the queue and publishes refused.
  s.dropped = hand_off_.dropped() + dropped_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  s.state = state_;
  s.queued_bytes = queued_bytes_;
  s.last_error = last_error_;
  return s;
}

void Forwarder::publish_turn(mqtt::Client& client) {
  // One batch at a time, and only once the previous one is on its way: the library's own queue stays short, so the
  // bound on queued bytes holds.
  while (client.drained()) {
    Batch batch;
    std::string topic;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      // The batch leaves the queue under the lock and is published outside it, so enqueue() and
      // status() need not wait for the client.
      batch = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= batch.payload.size();
      topic = topic_;
    }
    // A refused batch is counted as dropped and not put back.
    if (!client.publish(topic, batch.payload)) {
      dropped_.fetch_add(batch.observations, std::memory_order_relaxed);
      return;
    }
    published_.fetch_add(batch.observations, std::memory_order_relaxed);
  }
}

void Forwarder::enqueue(std::string payload, std::size_t observations) {
  std::lock_guard lock(mu_);
  // The size is read before the payload is moved away.
  queued_bytes_ += payload.size();
  queue_.push_back({std::move(payload), observations});
  // Evicts from the front, so the oldest frames give way to new ones. A single frame above the
  // limit would evict itself too.
  while (queued_bytes_ > kMaxQueuedBytes && !queue_.empty()) {
    queued_bytes_ -= queue_.front().payload.size();
    dropped_.fetch_add(queue_.front().observations, std::memory_order_relaxed);
    queue_.pop_front();
  }
}

// Turns the buffered observations into frames. batch is empty on entry and on return; the caller
// keeps it so that its memory is reused.
void Forwarder::drain(std::vector<realtime::Observation>& batch, std::string& station) {
  const auto flush = [&] {
    if (batch.empty()) return;
    enqueue(realtime::wire::encode_observation_frame(batch), batch.size());
    batch.clear();
  };
  hand_off_.drain([&](const realtime::TrackedTarget& t) {
    // The receiver id names the station it was seen at; the id rule has no '/', so '_' (never in a station name)
    // separates the two.
    if (station.size() + 1 + t.observation.receiver_id.size() > realtime::kMaxIdBytes) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    realtime::Observation& o = batch.emplace_back(t.observation);
    // Station "north" and receiver "r1" give "north_r1", 5 + 1 + 2 = 8 bytes against the id limit
    // tested above.
    o.receiver_id = station + "_" + t.observation.receiver_id;
    if (batch.size() == kBatchObservations) flush();
  });
  // Sends the last, partly filled batch now instead of holding it for the next round.
  flush();
}

void Forwarder::run_batcher() {
  std::vector<realtime::Observation> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    // New observations do not wake the thread; it sleeps out the interval unless stop() notifies
    // it.
    wake_.wait_for(lock, std::chrono::milliseconds(kBatchIntervalMs), [this] { return stopping_; });
    if (stopping_) return;
    // Copied under the lock because install() may replace config_ during the drain.
    std::string station = config_.stationName;
    // drain() reaches enqueue(), which locks mu_ itself.
    lock.unlock();
    drain(batch, station);
    lock.lock();
  }
}

}  // namespace vantor::forward
