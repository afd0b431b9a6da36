#include "remote_id.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vantor::receiver::rid {

namespace {

using json = nlohmann::json;

// SAX reader of one line: a flat object whose known keys hold scalars; anything under other keys is skipped
// (nesting bounded by the parser's own depth check below).
class LineReader {
 public:
  explicit LineReader(FrameLine& out) : out_(out) {}

  bool null() { return scalar(Kind::Other); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(json::number_integer_t v) {
    integer_ = v;
    return scalar(Kind::Integer);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX)) return scalar(Kind::Other);
    integer_ = static_cast<std::int64_t>(v);
    return scalar(Kind::Integer);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Other); }
  bool string(json::string_t& s) {
    string_ = &s;
    return scalar(Kind::String);
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    field_ = Field::Unknown;
    if (k == "source") field_ = Field::Source;
    else if (k == "data") field_ = Field::Data;
    else if (k == "rssi") field_ = Field::Rssi;
    else if (k == "receiver") field_ = Field::Receiver;
    if (field_ != Field::Unknown) {
      const unsigned bit = 1u << static_cast<unsigned>(field_);
      if (seen_ & bit) return false;
      seen_ |= bit;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool complete() const {
    constexpr unsigned required = (1u << static_cast<unsigned>(Field::Source)) |
                                  (1u << static_cast<unsigned>(Field::Data));
    return (seen_ & required) == required;
  }

 private:
  enum class Kind { String, Integer, Other };
  enum class Field : unsigned { Source, Data, Rssi, Receiver, Unknown };
  static constexpr std::size_t kMaxDepth = 32;

  bool open() {
    if (depth_ == 1 && field_ != Field::Unknown) return false;  // a known field never holds a container
    return ++depth_ <= kMaxDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  bool scalar(Kind kind) {
    if (depth_ == 0) return false;  // the line must be an object
    if (depth_ > 1 || field_ == Field::Unknown) return true;
    switch (field_) {
      case Field::Source:
        if (kind != Kind::String || string_->empty() || string_->size() > kMaxSourceBytes) return false;
        for (const char c : *string_)
          if (c < 0x21 || c > 0x7E) return false;
        out_.source = std::move(*string_);
        return true;
      case Field::Data:
        if (kind != Kind::String) return false;
        out_.data = std::move(*string_);
        return true;
      case Field::Rssi:
        if (kind != Kind::Integer || integer_ < INT32_MIN || integer_ > INT32_MAX) return false;
        out_.rssi = static_cast<std::int32_t>(integer_);
        return true;
      case Field::Receiver: {
        if (kind != Kind::String) return false;
        // The observation's id rule, checked here so that a bad receiver refuses the line even without a position.
        realtime::Observation probe;
        probe.target_id = "x";
        probe.receiver_id = std::move(*string_);
        if (!realtime::is_valid(probe)) return false;
        out_.receiver = std::move(probe.receiver_id);
        return true;
      }
      case Field::Unknown: break;
    }
    return true;
  }

  FrameLine& out_;
  std::size_t depth_ = 0;
  Field field_ = Field::Unknown;
  unsigned seen_ = 0;
  std::int64_t integer_ = 0;
  json::string_t* string_ = nullptr;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::int32_t i32(const std::uint8_t* p) { return static_cast<std::int32_t>(u32(p)); }

// Altitudes and heights: 0.5 m steps from -1000 m; -1000 itself means unknown.
std::optional<float> altitude(const std::uint8_t* p) {
  const std::uint16_t raw = u16(p);
  if (raw == 0) return std::nullopt;
  return static_cast<float>(raw) * 0.5f - 1000.0f;
}

// Latitude/longitude pairs in 1e-7 degrees; 0/0 and values off the globe mean unknown.
void position(const std::uint8_t* p, std::optional<double>& lat, std::optional<double>& lon) {
  const std::int32_t la = i32(p);
  const std::int32_t lo = i32(p + 4);
  lat.reset();
  lon.reset();
  if ((la == 0 && lo == 0) || la < -900000000 || la > 900000000 || lo < -1800000000 || lo > 1800000000) return;
  lat = la * 1e-7;
  lon = lo * 1e-7;
}

// Text fields: trailing NULs and spaces trimmed; any other byte outside printable ASCII shown as '?', so that the
// text is always valid UTF-8 for the JSON replies.
std::string text(const std::uint8_t* p, std::size_t n) {
  while (n > 0 && (p[n - 1] == 0 || p[n - 1] == ' ')) --n;
  std::string s(reinterpret_cast<const char*>(p), n);
  for (char& c : s)
    if (c < 0x20 || c > 0x7E) c = '?';
  return s;
}

std::string hex_lower(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 0x0F]);
  }
  return s;
}

constexpr std::size_t kIdBytes = 20;

Location decode_location(const std::uint8_t* m) {
  Location l;
  l.status = m[1] >> 4;
  l.height_above_ground = (m[1] >> 2) & 1;
  const bool east_west = (m[1] >> 1) & 1;  // set: the direction is 180 + the byte
  const bool multiplier = m[1] & 1;        // set: speed = 63.75 + 0.75 * byte
  const unsigned direction = m[2] + (east_west ? 180u : 0u);
  if (direction < 360) l.direction_deg = static_cast<float>(direction);
  if (!(multiplier && m[3] == 255))
    l.speed_mps = multiplier ? 63.75f + 0.75f * m[3] : 0.25f * m[3];
  const auto vertical = static_cast<std::int8_t>(m[4]);
  if (vertical != 126) l.vertical_speed_mps = 0.5f * vertical;
  position(m + 5, l.latitude, l.longitude);
  l.pressure_altitude_m = altitude(m + 13);
  l.geodetic_altitude_m = altitude(m + 15);
  l.height_m = altitude(m + 17);
  l.vertical_accuracy = m[19] >> 4;
  l.horizontal_accuracy = m[19] & 0x0F;
  l.pressure_accuracy = m[20] >> 4;
  l.speed_accuracy = m[20] & 0x0F;
  const std::uint16_t stamp = u16(m + 21);
  if (stamp <= 36000) l.timestamp_ds = stamp;
  l.timestamp_accuracy = m[23] & 0x0F;
  return l;
}

System decode_system(const std::uint8_t* m) {
  System s;
  s.operator_location_type = m[1] & 0x03;
  s.classification_type = (m[1] >> 2) & 0x07;
  position(m + 2, s.operator_latitude, s.operator_longitude);
  s.area_count = u16(m + 10);
  s.area_radius_m = std::uint32_t{m[12]} * 10;
  s.area_ceiling_m = altitude(m + 13);
  s.area_floor_m = altitude(m + 15);
  s.category_eu = m[17] >> 4;
  s.class_eu = m[17] & 0x0F;
  s.operator_altitude_m = altitude(m + 18);
  s.timestamp_s = u32(m + 20);
  return s;
}

BasicId decode_basic_id(const std::uint8_t* m) {
  BasicId b;
  b.id_type = m[1] >> 4;
  b.ua_type = m[1] & 0x0F;
  switch (static_cast<IdType>(b.id_type)) {
    case IdType::UtmUuid: b.uas_id = hex_lower(m + 2, 16); break;
    case IdType::SpecificSession: {
      std::size_t n = kIdBytes;
      while (n > 0 && m[2 + n - 1] == 0) --n;
      b.uas_id = hex_lower(m + 2, n);
      break;
    }
    default: b.uas_id = text(m + 2, kIdBytes); break;
  }
  return b;
}

}  // namespace

bool read_frame_line(std::string_view line, FrameLine& out) {
  out.source.clear();
  out.data.clear();
  out.rssi.reset();
  out.receiver.reset();
  // The parser takes a NUL byte for the end of its input; JSON text never holds one.
  if (line.find('\0') != std::string_view::npos) return false;
  try {
    LineReader reader(out);
    return json::sax_parse(line.begin(), line.end(), &reader, json::input_format_t::json, /*strict=*/true) &&
           reader.complete();
  } catch (...) {  // allocation failure: the line is refused
    return false;
  }
}

bool parse_hex(std::string_view hex, std::vector<std::uint8_t>& out) {
  out.clear();
  if (hex.size() % 2 != 0 || hex.size() > 2 * kMaxPayloadBytes) return false;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return true;
}

bool decode_message(std::span<const std::uint8_t, kMessageSize> bytes, Message& out) {
  const std::uint8_t* m = bytes.data();
  if ((m[0] & 0x0F) > kMaxProtocolVersion) return false;
  switch (m[0] >> 4) {
    case 0: out = decode_basic_id(m); return true;
    case 1: out = decode_location(m); return true;
    case 2: out = Authentication{}; return true;
    case 3: out = SelfId{m[1], text(m + 2, 23)}; return true;
    case 4: out = decode_system(m); return true;
    case 5: out = OperatorId{m[1], text(m + 2, kIdBytes)}; return true;
    default: return false;
  }
}

bool decode_payload(std::span<const std::uint8_t> bytes, std::vector<Message>& out) {
  out.clear();
  static constexpr std::uint8_t kWifiPrefix[] = {0xFA, 0x0B, 0xBC, 0x0D};
  static constexpr std::uint8_t kAppCode = 0x0D;
  if (bytes.size() >= 5 && std::equal(std::begin(kWifiPrefix), std::end(kWifiPrefix), bytes.begin())) {
    bytes = bytes.subspan(5);
  } else if (!bytes.empty() && bytes[0] == kAppCode && bytes.size() >= 2) {
    bytes = bytes.subspan(2);
  }
  if (bytes.empty()) return false;
  std::size_t count = 1;
  if ((bytes[0] >> 4) == 0xF) {
    if ((bytes[0] & 0x0F) > kMaxProtocolVersion || bytes.size() < 3 || bytes[1] != kMessageSize) return false;
    count = bytes[2];
    if (count < 1 || count > kMaxPackMessages) return false;
    bytes = bytes.subspan(3);
  }
  if (bytes.size() != count * kMessageSize) return false;
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    if (!decode_message(bytes.subspan(i * kMessageSize).first<kMessageSize>(), out[i])) return false;
  return true;
}

bool is_cta2063_serial(std::string_view id) {
  const auto code_char = [](char c) {
    return ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) && c != 'I' && c != 'O';
  };
  if (id.size() < 6) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (!code_char(id[i])) return false;
  const char l = id[4];
  std::size_t length;
  if (l >= '1' && l <= '9') length = static_cast<std::size_t>(l - '0');
  else if (l >= 'A' && l <= 'F') length = static_cast<std::size_t>(l - 'A' + 10);
  else return false;
  return id.size() == 5 + length;
}

std::string_view id_type_name(std::uint8_t id_type) {
  static constexpr std::string_view kNames[] = {"none", "serial-number", "caa-registration", "utm-uuid",
                                                "specific-session-id"};
  return id_type < std::size(kNames) ? kNames[id_type] : "reserved";
}

std::string_view ua_type_name(std::uint8_t ua_type) {
  static constexpr std::string_view kNames[] = {
      "none",   "aeroplane",     "helicopter-or-multirotor", "gyroplane",      "hybrid-lift",
      "ornithopter", "glider",   "kite",                     "free-balloon",   "captive-balloon",
      "airship", "free-fall-parachute", "rocket", "tethered-powered-aircraft", "ground-obstacle", "other"};
  return ua_type < std::size(kNames) ? kNames[ua_type] : "other";
}

std::string_view status_name(std::uint8_t status) {
  static constexpr std::string_view kNames[] = {"undeclared", "ground", "airborne", "emergency",
                                                "remote-id-system-failure"};
  return status < std::size(kNames) ? kNames[status] : "reserved";
}

const Tracker::NamedId* Tracker::current_id(const Transmitter& t, std::uint64_t now_ms) {
  const auto fresh = [now_ms](const std::optional<NamedId>& n) {
    return n && (now_ms < n->seen_ms || now_ms - n->seen_ms < kForgetMs);
  };
  if (fresh(t.serial)) return &*t.serial;
  if (fresh(t.other)) return &*t.other;
  return nullptr;
}

Tracker::Transmitter* Tracker::find_or_make(const std::string& source, std::uint64_t now_ms) {
  if (auto it = transmitters_.find(source); it != transmitters_.end()) return &it->second;
  if (transmitters_.size() >= kMaxTransmitters) {
    std::erase_if(transmitters_, [&](const auto& entry) {
      const Details& d = entry.second.details;
      if (now_ms >= d.last_message_ms && now_ms - d.last_message_ms < kForgetMs) return false;
      if (auto id = source_of_id_.find(d.uas_id); id != source_of_id_.end() && id->second == entry.first)
        source_of_id_.erase(id);
      return true;
    });
    if (transmitters_.size() >= kMaxTransmitters) return nullptr;
  }
  Transmitter& t = transmitters_[source];
  t.details.source = source;
  return &t;
}

Tracker::Outcome Tracker::add(const FrameLine& line, std::span<const Message> messages, std::uint64_t now_ms,
                              std::vector<realtime::Observation>& out) {
  Outcome outcome;
  Transmitter* t = find_or_make(line.source, now_ms);
  if (!t) {
    outcome.refused = true;
    return outcome;
  }
  Details& d = t->details;
  d.last_message_ms = now_ms;
  d.rssi = line.rssi;

  for (const Message& m : messages) {
    const auto* b = std::get_if<BasicId>(&m);
    if (!b || b->uas_id.empty()) continue;
    NamedId named{b->uas_id, b->id_type, b->ua_type, now_ms};
    if (b->id_type == static_cast<std::uint8_t>(IdType::SerialNumber)) t->serial = std::move(named);
    else if (b->id_type >= 2 && b->id_type <= 4) t->other = std::move(named);
  }
  const NamedId* id = current_id(*t, now_ms);
  if (id) {
    if (id->id != d.uas_id) {
      if (auto old = source_of_id_.find(d.uas_id); old != source_of_id_.end() && old->second == line.source)
        source_of_id_.erase(old);
      d.uas_id = id->id;
    }
    // Two transmitters may broadcast one UAS ID: the target's details are those of the one heard last.
    if (auto named = source_of_id_.find(d.uas_id); named == source_of_id_.end()) {
      source_of_id_.emplace(d.uas_id, line.source);
    } else if (named->second != line.source) {
      named->second = line.source;
    }
    d.id_type = id->id_type;
    d.ua_type = id->ua_type;
  }

  for (const Message& m : messages) {
    if (const auto* l = std::get_if<Location>(&m)) {
      d.status = l->status;
      d.speed_mps = l->speed_mps;
      d.vertical_speed_mps = l->vertical_speed_mps;
      d.height_m = l->height_m;
      if (!id) {
        ++outcome.awaiting_id;
        continue;
      }
      if (!l->latitude) continue;
      realtime::Observation& o = out.emplace_back();
      o.target_id = id->id;
      o.receiver_id = line.receiver ? *line.receiver : std::string(kDefaultReceiverId);
      o.source_epoch = epoch_;
      o.sequence = ++sequence_;
      o.longitude = *l->longitude;
      o.latitude = *l->latitude;
      // The table has no "unknown" altitude: -1000 m is the broadcast's own value for it.
      o.altitude_m = l->geodetic_altitude_m.value_or(l->pressure_altitude_m.value_or(-1000.0f));
      o.heading_deg = l->direction_deg.value_or(0.0f);
    } else if (const auto* s = std::get_if<SelfId>(&m)) {
      d.self_id = s->description.empty() ? std::nullopt : std::optional<std::string>(s->description);
    } else if (const auto* s = std::get_if<System>(&m)) {
      d.operator_latitude = s->operator_latitude;
      d.operator_longitude = s->operator_longitude;
      if (s->classification_type == 1) {
        d.category_eu = s->category_eu;
        d.class_eu = s->class_eu;
      } else {
        d.category_eu.reset();
        d.class_eu.reset();
      }
    } else if (const auto* op = std::get_if<OperatorId>(&m)) {
      d.operator_id = op->id.empty() ? std::nullopt : std::optional<std::string>(op->id);
    }
  }
  return outcome;
}

std::optional<Details> Tracker::details(std::string_view target_id) const {
  const auto id = source_of_id_.find(std::string(target_id));
  if (id == source_of_id_.end()) return std::nullopt;
  const auto t = transmitters_.find(id->second);
  if (t == transmitters_.end() || t->second.details.uas_id != target_id) return std::nullopt;
  return t->second.details;
}

nlohmann::ordered_json details_to_json(const Details& d) {
  using ojson = nlohmann::ordered_json;
  const auto opt = [](const auto& v) { return v ? ojson(*v) : ojson(nullptr); };
  ojson j;
  j["idType"] = id_type_name(d.id_type);
  j["uaType"] = ua_type_name(d.ua_type);
  j["serialValid"] = d.id_type == static_cast<std::uint8_t>(IdType::SerialNumber) && is_cta2063_serial(d.uas_id);
  j["speedMps"] = opt(d.speed_mps);
  j["verticalSpeedMps"] = opt(d.vertical_speed_mps);
  j["heightM"] = opt(d.height_m);
  j["status"] = d.status ? ojson(status_name(*d.status)) : ojson(nullptr);
  j["operatorId"] = opt(d.operator_id);
  j["operatorLatitude"] = opt(d.operator_latitude);
  j["operatorLongitude"] = opt(d.operator_longitude);
  j["selfId"] = opt(d.self_id);
  if (d.category_eu) {
    static constexpr std::string_view kCategories[] = {"undeclared", "open", "specific", "certified"};
    ojson c;
    c["category"] = *d.category_eu < std::size(kCategories) ? kCategories[*d.category_eu] : "undeclared";
    c["class"] = *d.class_eu >= 1 && *d.class_eu <= 7 ? ojson("C" + std::to_string(*d.class_eu - 1)) : ojson(nullptr);
    j["classification"] = std::move(c);
  } else {
    j["classification"] = nullptr;
  }
  j["rssi"] = opt(d.rssi);
  j["source"] = d.source;
  j["lastMessageMs"] = d.last_message_ms;
  return j;
}

void Tracker::clear() {
  transmitters_.clear();
  source_of_id_.clear();
}

}  // namespace vantor::receiver::rid
