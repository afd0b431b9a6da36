// The receiver module (this header is its entry): owns "receiver-config.json", the receiver task that reads the
// configured serial port, UDP socket, TCP listener or MQTT subscription, and the decoding of its frames into the
// target table. Runs on the network threads (one coroutine per task); file saves and port listings (capped) run on
// the blocking pool, the MQTT client on its own thread. It never blocks a network thread, never opens a port
// only to list it, and never listens on the station's own port.
//
// The receiver: its configuration (file, reading rules, validation), the controller that runs one receiver task
// per configuration (serial port, UDP socket or TCP listener), the stream framings and frame decoding into the
// target table, and the status with its counters and capture ring. Free of Beast; routes.h serves it over HTTP.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "common/blocking.h"
#include "realtime/target_table.h"

namespace vantor::receiver {

enum class Transport { Serial, Udp, TcpListen, Mqtt };
enum class Format { Raw, JsonLines, Postcard, RemoteId };

std::string_view to_string(Transport t);  // "serial", "udp", "tcp-listen", "mqtt"
std::string_view to_string(Format f);     // "raw", "json-lines", "postcard", "remote-id"

inline constexpr std::string_view kDefaultTopic = "vantor/+/observations";

// Whether and how the station listens for telemetry. Field order is the order of every serialised form.
struct ReceiverConfig {
  bool enabled = false;
  Transport transport = Transport::Serial;
  Format format = Format::Raw;
  std::string serialPort;            // COM name, used by serial
  std::uint32_t baudRate = 115200;   // used by serial
  std::string bindIp = "127.0.0.1";  // used by udp and tcp-listen
  std::uint16_t port = 8788;         // used by udp and tcp-listen
  // Used by mqtt: the broker ("mqtt://host:port" or "mqtts://host:port"), the topic filter subscribed to, the
  // client id (chosen once, see load), and the credentials. The password is kept in the file, readable by its
  // owner only, and never leaves the station: replies carry "passwordSet" instead.
  std::string brokerUrl;
  std::string topic{kDefaultTopic};
  std::string clientId;
  std::string username;
  std::string password;

  bool operator==(const ReceiverConfig&) const = default;
};

inline constexpr std::string_view kConfigFileName = "receiver-config.json";
inline constexpr std::string_view kConfigTempName = "receiver-config.tmp";
inline constexpr std::uintmax_t kConfigFileLimit = 8192;  // larger files are not read
inline constexpr std::uint32_t kMinBaudRate = 1200;
inline constexpr std::uint32_t kMaxBaudRate = 4000000;
// The station's own HTTP port: refused as a receiver port on every address, so that no receiver listener can
// answer in the station's place (an IPv6 wildcard would take [::1]:8787).
inline constexpr std::uint16_t kStationPort = 8787;

inline constexpr std::string_view kSerialInvalidMessage = "请选择有效 COM 串口及波特率（1200–4000000）";
inline constexpr std::string_view kListenInvalidMessage = "接收监听 IP 或端口无效";
inline constexpr std::string_view kMqttInvalidMessage = "MQTT 服务器地址、主题、客户端标识或账号无效";
inline constexpr std::string_view kStartupInvalidMessage = "接收配置无效；原文件已保留，请通过接收设置重新配置";
inline constexpr std::string_view kSaveFailedMessage = "接收配置保存失败";
inline constexpr std::string_view kJsonBodyInvalidMessage = "提交内容不是有效 JSON";
inline constexpr std::string_view kConfigBodyInvalidMessage = "接收配置无效";

// Why a JSON text is not a ReceiverConfig: Syntax when it is not one JSON value, Data when the value does not fit
// the record (unknown or repeated key, wrong type, enum string not in the list, integer out of range).
struct ConfigReadError {
  enum class Kind { Syntax, Data };
  Kind kind;
  std::string message;  // English detail, for tests and diagnostics; may hold the JSON library's text
  // What the operator is shown: the listen or serial message for a bad value of one of their fields, otherwise
  // kConfigBodyInvalidMessage (data) or kJsonBodyInvalidMessage (syntax). Never library text.
  std::string_view display;
};

// The reading rules shared by the file and request bodies: an object whose keys are the field names, each
// optional, or an array of up to twelve elements in field order. Never throws for any input. `password_given`, when
// not null, is set to whether the text holds a password (a save without one keeps the stored password).
std::variant<ReceiverConfig, ConfigReadError> read_config(std::string_view json_text, bool* password_given = nullptr);

// The reply form: the keys in declaration order, "passwordSet" (a boolean) in the place of "password".
nlohmann::ordered_json config_to_json(const ReceiverConfig& c);
// The file form, with the password: pretty-printed, two-space indentation, no trailing line feed.
std::string config_file_text(const ReceiverConfig& c);

// Nothing for a disabled configuration; otherwise the message of the first rule the transport's fields break.
std::optional<std::string_view> validate(const ReceiverConfig& c);

// For configurations arriving over HTTP: serialPort trimmed of Unicode white space and upper-cased.
void normalise(ReceiverConfig& c);

struct LoadedConfig {
  ReceiverConfig config;              // the defaults unless the file was usable
  std::optional<std::string> error;   // kStartupInvalidMessage when the file exists but is unusable
};

// Start-up load of data_root/receiver-config.json. Never writes the file. An empty clientId is replaced by a new
// random one, written with the next save. Blocking (file reads).
LoadedConfig load(const std::filesystem::path& data_root);

// Writes the file form (owner read and write only: it holds the password) to receiver-config.tmp, flushes it,
// renames it over receiver-config.json and flushes the folder. Blocking: call it through the blocking pool. Returns the system error of the step that failed.
std::error_code save(const std::filesystem::path& data_root, const ReceiverConfig& c);

// Limits of the receiver task.
inline constexpr std::size_t kStreamReadSize = 8192;
inline constexpr std::size_t kDatagramBufferSize = 65536;
inline constexpr std::size_t kJsonLineLimit = 65536;        // without the line feed
inline constexpr std::uint32_t kMaxBinaryFrame = 0x200000;  // 2,097,152 bytes
inline constexpr std::size_t kMaxMqttPayload = 0x200000;    // a larger MQTT message is one refused frame
inline constexpr std::size_t kMaxFrameObservations = 4096;
inline constexpr std::size_t kCaptureCapacity = 4096;
inline constexpr std::size_t kMaxTcpConnections = 8;
// With every slot taken, a newcomer closes the sender without a decoded frame for the longest time, if that is
// at least this long.
inline constexpr std::chrono::seconds kTcpEvictAfter{5};
inline constexpr std::chrono::seconds kTcpIdleTimeout{30};
inline constexpr std::chrono::seconds kRetryDelay{2};
inline constexpr std::size_t kStatusCaptureTail = 64;  // bytes of the capture shown in the status

inline constexpr std::string_view kFrameLengthError = "binary frame length exceeds limit";
inline constexpr std::string_view kUnresolvedAddressError = "could not resolve to any address";
inline constexpr std::string_view kIdleTimeoutError = "receiver idle timeout";

// State names.
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateSerialOpen = "serial-open";
inline constexpr std::string_view kStateUdpListening = "udp-listening";
inline constexpr std::string_view kStateTcpListening = "tcp-listening";
inline constexpr std::string_view kStateMqttSubscribed = "mqtt-subscribed";
inline constexpr std::string_view kStateDisconnected = "disconnected";

// A copy of the receiver status, taken under its lock.
struct ReceiverStatus {
  std::string state{kStateStopped};
  // COM name, listening address, or MQTT broker URL; kept after a session ends until the next one opens
  std::string endpoint;
  std::optional<std::uint64_t> last_data_ms;
  std::optional<std::string> last_error;
  std::uint64_t received_bytes = 0;
  std::uint64_t decoded_frames = 0;
  std::uint64_t rejected_frames = 0;
  std::uint64_t accepted_observations = 0;
  // "remote-id" only: Location messages not applied because their transmitter's Basic ID was not seen in time.
  std::optional<std::uint64_t> awaiting_id;
  // "mqtt" only: the topic filter subscribed to on the current connection, empty while not subscribed.
  std::optional<std::string> subscription;
  std::string capture;  // oldest first; the whole ring or only its tail, as asked for
};

// Two upper-case hex digits per byte, separated by one space: "7B 0A".
std::string hex_encode(std::string_view bytes);

// {"state","endpoint","receivedBytes","decodedFrames","rejectedFrames","acceptedObservations","lastDataMs",
// "lastError","captureHex"} for a status copy holding the capture tail, then "awaitingId" when the copy has it, then
// "subscription" (a string or null) for an MQTT receiver.
nlohmann::ordered_json status_to_json(const ReceiverStatus& s);
// {"encoding":"hex","bytes","data","lastDataMs"} for a status copy holding the whole capture.
nlohmann::ordered_json capture_to_json(const ReceiverStatus& s);

// What the controller reaches outside itself; tests replace parts of it.
struct ReceiverEnv {
  std::filesystem::path data_root;
  // Names of the serial ports present, in a stable order. Blocking: run on the blocking pool.
  std::function<std::vector<std::string>()> list_ports;
  // Writes the configuration file (see save). Blocking: run on the blocking pool.
  std::function<std::error_code(const std::filesystem::path&, const ReceiverConfig&)> save_config;
  // Blocking pool threads the port enumeration may hold at once; below the pool's size, so that listing ports never
  // takes every thread. (Saves are one at a time already.)
  unsigned port_list_slots = 1;
};
// The station's own environment: the real port enumeration and file save.
ReceiverEnv default_env(std::filesystem::path data_root);

struct SaveOutcome {
  bool saved = false;  // false: the file could not be replaced and nothing changed
};

class ReceiverCore;
class ReceiverTask;

// The receiver controller: the current configuration, the status, and the one running receiver task.
// Every member may be called from any thread. The controller and the target table must outlive every coroutine
// of the receiver: stop() before the io_context stops.
class Receiver {
 public:
  Receiver(boost::asio::any_io_executor executor, realtime::TargetTable& table, BlockingPool& blocking,
           ReceiverEnv env);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Start-up: the outcome of load. Stores the configuration, sets lastError to the load message if any, and starts
  // the receiver task when enabled. REQUIRES: called once, before anything else uses the receiver.
  void start(const LoadedConfig& loaded);

  // Cancels the running task and waits for it and all its connections to end, stores `config`, then: disabled,
  // state "stopped" and every other status field kept; enabled, the whole status reset and a new task started.
  // Applies are serialised. After stop() it does nothing.
  boost::asio::awaitable<void> apply(ReceiverConfig config);

  // The POST flow after normalise and validate: under the save lock, writes the file on the blocking pool and,
  // when that succeeded, applies the configuration. Saves run one after the other.
  boost::asio::awaitable<SaveOutcome> save_and_apply(ReceiverConfig config);

  // Shutdown: cancels the running task and waits for it; the configuration stays as it is. Final: an apply that
  // comes later (a save still in flight) changes nothing and starts no task.
  boost::asio::awaitable<void> stop();

  // The port enumeration, run on the blocking pool within ReceiverEnv::port_list_slots; an empty list when it fails
  // or no slot came free within 10 s.
  boost::asio::awaitable<std::vector<std::string>> list_ports();

  ReceiverConfig config() const;
  // A copy of the status holding at most the last `capture_bytes` of the capture ring.
  ReceiverStatus status(std::size_t capture_bytes = kCaptureCapacity) const;

  // Counts `bytes` as received now and appends them to the capture ring. Any thread.
  void record_bytes(std::string_view bytes);

  enum class FrameResult { None, Decoded, Rejected };
  // Decodes one frame and applies it to the target table under one lock hold, counting it. Any thread.
  FrameResult decode_frame(Format format, std::string_view bytes);

  // The latest decoded Remote-ID details of a target (see remote_id_details_json), or nothing. Any thread.
  std::optional<nlohmann::ordered_json> remote_id_details(std::string_view target_id) const;

 private:
  boost::asio::awaitable<void> cancel_task();
  void install(ReceiverConfig config);

  boost::asio::any_io_executor executor_;
  BlockingPool& blocking_;
  const ReceiverEnv env_;  // constant after construction
  std::shared_ptr<ReceiverCore> core_;  // status, table and decoding, shared with the task's coroutines
  struct Locks;
  std::unique_ptr<Locks> locks_;  // the apply and save locks

  mutable std::mutex config_mu_;
  ReceiverConfig config_;  // guarded by config_mu_

  std::shared_ptr<ReceiverTask> task_;  // the running task; only touched while holding the apply lock
  bool stopped_ = false;                // only touched while holding the apply lock
};

}  // namespace vantor::receiver
