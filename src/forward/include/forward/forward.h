// The forward module (this header is its entry): owns "forward-config.json", the forwarder and its batcher thread
// and MQTT client; routes in routes.h. Fed through the target table's hand-off; saves run on the blocking pool. It
// never forwards what came in over MQTT, never blocks the table's appliers and never keeps more than its byte bound.
//
// Forwarding: every observation the target table accepts from this station's own receiver is published to an MQTT
// broker, so that other stations subscribed there see it. Observations that came in over MQTT are never forwarded,
// so two stations forwarding to each other do not loop. Its settings live in "forward-config.json".
//
// Threads: `accepted` is called by whoever applies observations to the table, with the table's lock held; it only
// copies into a bounded hand-off and, when that is full, drops and counts: it never blocks or allocates. The batcher
// thread drains the hand-off every kBatchIntervalMs into postcard batches of at most kBatchObservations, queued up
// to kMaxQueuedBytes (the oldest batches beyond are dropped and counted). The MQTT client's thread publishes queued
// batches while the broker takes them. `start`, `save_and_apply` and `stop` block (file writes, thread joins): call
// them from the owner's thread or the blocking pool, never from a network thread. `config` and `status` may be
// called from any thread. The forwarder must outlive the table it is the sink of.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "realtime/hand_off.h"
#include "realtime/target_table.h"

namespace vantor::mqtt {
class Client;
}

namespace vantor::forward {

inline constexpr std::string_view kConfigFileName = "forward-config.json";
inline constexpr std::uintmax_t kConfigFileLimit = 8192;
inline constexpr std::size_t kMaxStationName = 32;
using realtime::kHandOffCapacity;  // observations waiting for the batcher thread
inline constexpr std::uint64_t kBatchIntervalMs = 100;
inline constexpr std::size_t kBatchObservations = 500;
inline constexpr std::size_t kMaxQueuedBytes = 2 * 1024 * 1024;

inline constexpr std::string_view kInvalidMessage =
    "转发设置无效：站点名称为 1–32 个字母、数字或连字符，服务器地址为 mqtt://主机:端口 或 mqtts://主机:端口";
inline constexpr std::string_view kSaveFailedMessage = "转发设置保存失败";
inline constexpr std::string_view kStartupInvalidMessage = "转发设置文件无效；原文件已保留，请重新设置转发";

// Field order is the order of every serialised form.
struct ForwardConfig {
  bool enabled = false;
  std::string brokerUrl;
  std::string stationName;
  std::string username;
  std::string password;  // kept in the file (owner only), never in a reply

  bool operator==(const ForwardConfig&) const = default;
};

// The file's and request bodies' form: an object whose keys are the field names, each optional. Nothing when the
// text is not such an object (syntax, unknown or repeated key, wrong type). `password_given`, when not null, is set
// to whether the object holds "password". Never throws.
std::optional<ForwardConfig> read_config(std::string_view json_text, bool* password_given = nullptr);
// The reply form: "passwordSet" in the place of "password".
nlohmann::ordered_json config_to_json(const ForwardConfig& c);
std::string config_file_text(const ForwardConfig& c);
// Nothing for a disabled configuration; otherwise kInvalidMessage when a field breaks its rule.
std::optional<std::string_view> validate(const ForwardConfig& c);
bool is_station_name(std::string_view name);
// "vantor/{stationName}/observations"
std::string topic_for(std::string_view station_name);

struct LoadedConfig {
  ForwardConfig config;
  std::optional<std::string> error;
};
// Blocking (file reads). Never writes the file.
LoadedConfig load(const std::filesystem::path& data_root);
// Atomic replace, owner read and write only. Blocking.
std::error_code save(const std::filesystem::path& data_root, const ForwardConfig& c);

inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateDisconnected = "disconnected";

struct ForwardStatus {
  std::string state{kStateDisabled};
  std::uint64_t published = 0;  // observations handed to the broker connection
  std::uint64_t dropped = 0;    // observations let go: hand-off full, queue over its limit, id too long
  std::uint64_t queued_bytes = 0;
  std::optional<std::string> last_error;
};
// {"state","published","dropped","queuedBytes","lastError"}
nlohmann::ordered_json status_to_json(const ForwardStatus& s);

class Forwarder final : public realtime::AcceptedSink {
 public:
  explicit Forwarder(std::filesystem::path data_root);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Starts the batcher thread and, when enabled, the client. Once.
  void start(const LoadedConfig& loaded);
  // Writes the file and, when that succeeded, applies the configuration: queued batches are let go and a new
  // client is started. Saves run one after the other; after stop() nothing is written. False: not saved.
  bool save_and_apply(const ForwardConfig& config);
  // Ends the client and the batcher thread and joins them. Final.
  void stop();

  ForwardConfig config() const;
  ForwardStatus status() const;

  void accepted(const realtime::Observation& o, std::uint64_t received_at_ms,
                realtime::Origin origin) noexcept override;

 private:
  void install(const ForwardConfig& config);  // REQUIRES: apply_mu_ held
  void run_batcher();
  void drain(std::vector<realtime::Observation>& batch, std::string& station);
  void enqueue(std::string payload, std::size_t observations);
  void publish_turn(mqtt::Client& client);

  const std::filesystem::path data_root_;

  realtime::HandOff hand_off_;  // pushed by the table's appliers, drained by the batcher thread
  std::atomic<bool> enabled_{false};
  std::atomic<std::uint64_t> dropped_{0};  // beyond the hand-off's own: queue over its limit, id too long
  std::atomic<std::uint64_t> published_{0};

  std::mutex apply_mu_;  // serialises start, save_and_apply and stop
  bool stopped_ = false;                // guarded by apply_mu_
  std::unique_ptr<mqtt::Client> client_;  // guarded by apply_mu_

  mutable std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_.
  ForwardConfig config_;
  std::string topic_;
  struct Batch {
    std::string payload;
    std::size_t observations;
  };
  std::deque<Batch> queue_;
  std::size_t queued_bytes_ = 0;
  std::string state_{kStateDisabled};
  std::optional<std::string> last_error_;
  bool stopping_ = false;

  std::thread batcher_;  // last: joined before the members it uses go
};

}  // namespace vantor::forward
