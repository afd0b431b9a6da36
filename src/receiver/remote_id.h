// The "remote-id" receiver format: a sniffer's JSON line carrying the raw bytes of standard Remote-ID broadcasts
// (the 25-byte messages of ASTM F3411 / ASD-STAN EN 4709-002), their decoding, and the per-transmitter state that
// turns them into observations keyed by the aircraft's UAS ID. Internal to the receiver library.
//
// The line reader and the decoders are pure functions of their input and never throw. The tracker is not
// thread-safe: its owner serialises calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "realtime/observation.h"

namespace vantor::receiver::rid {

inline constexpr std::size_t kMessageSize = 25;
inline constexpr std::size_t kMaxPackMessages = 9;
inline constexpr std::uint8_t kMaxProtocolVersion = 2;
inline constexpr std::size_t kMaxSourceBytes = 64;
// Wi-Fi prefix (3-byte OUI, type, counter) + pack header (3) + nine messages: the longest payload.
inline constexpr std::size_t kMaxPayloadBytes = 5 + 3 + kMaxPackMessages * kMessageSize;
inline constexpr std::string_view kDefaultReceiverId = "RID";

// One line of the format: {"source": visible ASCII 1-64, "data": hex, "rssi"?: integer dBm, "receiver"?: id}.
// Other keys are ignored; a repeated known key, a wrong type or a missing required key refuses the line.
struct FrameLine {
  std::string source;
  std::string data;  // the hex text as sent
  std::optional<std::int32_t> rssi;
  std::optional<std::string> receiver;  // already checked against the observation id rule
};

// Reads one line (surrounding JSON white space allowed). `out` is overwritten and its storage reused. The line must be
// JSON (RFC 8259, a leading byte order mark allowed), its strings well-formed UTF-8 and its numbers finite; values
// under other keys may nest containers up to 32 deep, counting the line's own object.
bool read_frame_line(std::string_view line, FrameLine& out);

// Calls `f` with each line of a UDP datagram (split at line feeds; the empty piece after a final line feed is not
// a line).
template <typename F>
void for_each_datagram_line(std::string_view datagram, F&& f) {
  while (!datagram.empty()) {
    const auto lf = datagram.find('\n');
    f(datagram.substr(0, lf));
    if (lf == std::string_view::npos) break;
    datagram.remove_prefix(lf + 1);
  }
}

using PayloadBuffer = std::array<std::uint8_t, kMaxPayloadBytes>;

// Hex digits in either case, two per byte, at most kMaxPayloadBytes bytes, decoded into `out`: the bytes, or nullopt
// when the text is not such hex.
std::optional<std::span<const std::uint8_t>> parse_hex(std::string_view hex, PayloadBuffer& out);

enum class IdType : std::uint8_t { None = 0, SerialNumber = 1, CaaRegistration = 2, UtmUuid = 3, SpecificSession = 4 };

struct BasicId {
  std::uint8_t id_type = 0;  // IdType; values 5-15 are reserved
  std::uint8_t ua_type = 0;  // 0-15
  std::string uas_id;        // serial or registration: the text, trailing NULs and spaces trimmed; UUID and
                             // session ids: lower-case hex of their bytes
};

struct Location {
  std::uint8_t status = 0;  // 0 undeclared, 1 ground, 2 airborne, 3 emergency, 4 system failure
  bool height_above_ground = false;  // else above the take-off point
  std::optional<float> direction_deg;       // 0-359; absent when the broadcast says unknown (361) or out of range
  std::optional<float> speed_mps;           // absent: unknown (255 m/s)
  std::optional<float> vertical_speed_mps;  // absent: unknown (63 m/s)
  std::optional<double> latitude;           // both present or both absent (0/0 or out of range: unknown)
  std::optional<double> longitude;
  std::optional<float> pressure_altitude_m;  // absent: -1000 (unknown)
  std::optional<float> geodetic_altitude_m;
  std::optional<float> height_m;
  std::uint8_t horizontal_accuracy = 0;  // the standard's accuracy codes, 0 = unknown
  std::uint8_t vertical_accuracy = 0;
  std::uint8_t pressure_accuracy = 0;
  std::uint8_t speed_accuracy = 0;
  std::uint8_t timestamp_accuracy = 0;             // tenths of a second, 0 = unknown
  std::optional<std::uint16_t> timestamp_ds;        // tenths of a second after the full hour; absent: unknown
};

struct Authentication {};

struct SelfId {
  std::uint8_t description_type = 0;
  std::string description;
};

struct System {
  std::uint8_t operator_location_type = 0;  // 0 take-off, 1 live GNSS, 2 fixed
  std::uint8_t classification_type = 0;     // 0 undeclared, 1 EU
  std::optional<double> operator_latitude;   // both present or both absent
  std::optional<double> operator_longitude;
  std::uint16_t area_count = 0;
  std::uint32_t area_radius_m = 0;
  std::optional<float> area_ceiling_m;
  std::optional<float> area_floor_m;
  std::uint8_t category_eu = 0;  // 0 undeclared, 1 open, 2 specific, 3 certified
  std::uint8_t class_eu = 0;     // 0 undeclared, 1-7: class C0-C6
  std::optional<float> operator_altitude_m;
  std::uint32_t timestamp_s = 0;  // seconds since 2019-01-01 00:00:00 UTC
};

struct OperatorId {
  std::uint8_t id_type = 0;
  std::string id;
};

using Message = std::variant<BasicId, Location, Authentication, SelfId, System, OperatorId>;

// One 25-byte message. False for a protocol version above kMaxProtocolVersion or a type outside 0-5.
bool decode_message(std::span<const std::uint8_t, kMessageSize> bytes, Message& out);

// A whole payload: one message or a message pack (type 0xF: header, size 25, count 1-9, the messages), either
// bare, behind the Bluetooth service-data prefix (0x0D, counter) or behind the Wi-Fi vendor prefix (FA 0B BC, 0x0D,
// counter). The length must be exactly what the layout says. `out` is overwritten; false refuses the whole payload.
bool decode_payload(std::span<const std::uint8_t> bytes, std::vector<Message>& out);

// The ANSI/CTA-2063-A serial form: a 4-character manufacturer code of digits and capitals without I and O, one
// length character 1-9 or A-F, then exactly that many characters.
bool is_cta2063_serial(std::string_view id);

std::string_view id_type_name(std::uint8_t id_type);  // "none", "serial-number", ... ; "reserved" above 4
std::string_view ua_type_name(std::uint8_t ua_type);
std::string_view status_name(std::uint8_t status);

// The latest decoded details of one transmitter, as served for its target.
struct Details {
  std::string source;
  std::string uas_id;
  std::uint8_t id_type = 0;
  std::uint8_t ua_type = 0;
  std::optional<float> speed_mps;
  std::optional<float> vertical_speed_mps;
  std::optional<float> height_m;
  std::optional<std::uint8_t> status;
  std::optional<std::string> operator_id;
  std::optional<double> operator_latitude;
  std::optional<double> operator_longitude;
  std::optional<std::string> self_id;
  std::optional<std::uint8_t> category_eu;  // present only for an EU classification
  std::optional<std::uint8_t> class_eu;
  std::optional<std::int32_t> rssi;
  std::uint64_t last_message_ms = 0;
};

// {"idType","uaType","serialValid","speedMps","verticalSpeedMps","heightM","status","operatorId",
// "operatorLatitude","operatorLongitude","selfId","classification","rssi","source","lastMessageMs"}; null for what
// the broadcasts did not say. serialValid: a serial-number id in the CTA-2063-A form. classification: null, or
// {"category": "undeclared"|"open"|"specific"|"certified", "class": "C0".."C6" or null} for an EU one.
nlohmann::ordered_json details_to_json(const Details& d);

// Per-transmitter state: which UAS ID a transmitter broadcasts, the ordering key of the observations made from its
// Location messages, and the details served per target. Bounded: at most kMaxTransmitters transmitters; one silent
// for kForgetMs is dropped when room is needed.
class Tracker {
 public:
  static constexpr std::uint64_t kForgetMs = 30000;  // a Basic ID older than this no longer names the transmitter
  static constexpr std::size_t kMaxTransmitters = 10000;

  // `epoch` becomes the observations' source_epoch; their sequence counts up from 1 across all transmitters, so
  // the table applies each transmitter's reports in arrival order.
  explicit Tracker(std::uint64_t epoch) : epoch_(epoch) {}

  struct Outcome {
    bool refused = false;        // no room for a new transmitter: nothing was recorded
    std::size_t awaiting_id = 0;  // Location messages not applied for want of a Basic ID within kForgetMs
  };

  // Records one line's messages at now_ms and appends an observation for every Location with a known position
  // from a transmitter whose UAS ID is known. Basic IDs of the line are taken before its other messages.
  Outcome add(const FrameLine& line, std::span<const Message> messages, std::uint64_t now_ms,
              std::vector<realtime::Observation>& out) {
    std::size_t used = out.size();
    return add(line, messages, now_ms, out, used);
  }
  // The same, writing the observations from out[used] on and counting them in `used`: elements already in `out`
  // are overwritten, so their strings' storage is reused; elements past `used` are left as they are.
  Outcome add(const FrameLine& line, std::span<const Message> messages, std::uint64_t now_ms,
              std::vector<realtime::Observation>& out, std::size_t& used);

  // The details of the transmitter that last broadcast `target_id` as its UAS ID.
  std::optional<Details> details(std::string_view target_id) const;

  // Forgets every transmitter; the ordering key keeps counting up.
  void clear();

  std::size_t transmitters() const { return transmitters_.size(); }

 private:
  struct NamedId {
    std::string id;
    std::uint8_t id_type = 0;
    std::uint8_t ua_type = 0;
    std::uint64_t seen_ms = 0;
  };
  struct Transmitter {
    std::optional<NamedId> serial;  // the last serial-number Basic ID
    std::optional<NamedId> other;   // the last Basic ID of another type
    Details details;
    bool holds_name = false;  // source_of_id_ maps details.uas_id to this transmitter
  };

  // The Basic ID that names the transmitter at now_ms: the serial number wins over other ID types.
  static const NamedId* current_id(const Transmitter& t, std::uint64_t now_ms);
  Transmitter* find_or_make(const std::string& source, std::uint64_t now_ms);

  const std::uint64_t epoch_;
  std::uint64_t sequence_ = 0;
  std::unordered_map<std::string, Transmitter> transmitters_;
  std::unordered_map<std::string, std::string> source_of_id_;  // UAS ID -> the source that named itself so last
};

}  // namespace vantor::receiver::rid
