// Hand encoders of Remote-ID broadcasts from the standard's byte layout, for tests and benchmarks only. They write
// what a transmitter would send, independently of the decoder.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::receiver::rid::testing {

using Bytes = std::vector<std::uint8_t>;

// Low byte first: 0x1234 at 13 puts 0x34 in byte 13 and 0x12 in byte 14. The index isn't checked,
// so the message must already be long enough.
inline void put16(Bytes& m, std::size_t at, std::uint16_t v) {
  m[at] = static_cast<std::uint8_t>(v);
  m[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Low byte first as well. Callers cast signed values to unsigned, which keeps their two's
// complement bits, so negative coordinates go through unchanged.
inline void put32(Bytes& m, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Altitude fields: 0.5 m steps from -1000 m.
inline std::uint16_t altitude_raw(float metres) { return static_cast<std::uint16_t>(std::lround((metres + 1000) * 2)); }
// Rounds to the nearest step, since a product such as 39.91 * 1e7 may land just below the whole
// number and truncation would lose a step. Even 180 degrees, 1800000000, fits in 32 bits.
inline std::int32_t degrees_e7(double degrees) { return static_cast<std::int32_t>(std::llround(degrees * 1e7)); }

// Makes a 25-byte message with the type in the high half of byte 0 and the version in the low
// half, so type 1 and version 2 give 0x12. The zeros left in the rest serve as text padding and as
// unknown altitudes.
inline Bytes header(std::uint8_t type, std::uint8_t version) {
  Bytes m(25, 0);
  m[0] = static_cast<std::uint8_t>((type << 4) | version);
  return m;
}

inline Bytes basic_id(std::string_view id, std::uint8_t id_type = 1, std::uint8_t ua_type = 2,
                      std::uint8_t version = 2) {
  Bytes m = header(0, version);
  m[1] = static_cast<std::uint8_t>((id_type << 4) | ua_type);
  // An id beyond 20 characters is cut, and a shorter one keeps its NUL padding.
  for (std::size_t i = 0; i < id.size() && i < 20; ++i) m[2 + i] = static_cast<std::uint8_t>(id[i]);
  return m;
}

// Every field as it lies in the message; the defaults are an airborne aircraft with nothing else known.
struct LocationFields {
  std::uint8_t version = 2;
  std::uint8_t status = 2;
  bool height_above_ground = false;
  bool east_west = true;
  bool speed_multiplier = false;
  std::uint8_t direction = 181;  // with east_west: 361, unknown
  std::uint8_t speed = 0;
  std::int8_t vertical_speed = 126;  // 63 m/s: unknown
  // Both coordinates at zero mean an unknown position, so a test that wants a known one must set
  // at least one of them.
  std::int32_t latitude_e7 = 0;
  std::int32_t longitude_e7 = 0;
  std::uint16_t pressure_altitude = 0;  // -1000 m: unknown
  std::uint16_t geodetic_altitude = 0;
  std::uint16_t height = 0;
  std::uint8_t accuracies_1 = 0;  // vertical << 4 | horizontal
  std::uint8_t accuracies_2 = 0;  // pressure << 4 | speed
  std::uint16_t timestamp = 0xFFFF;
  std::uint8_t timestamp_accuracy = 0;
};

inline Bytes location(const LocationFields& f) {
  Bytes m = header(1, f.version);
  // The flags share a byte with the status: the defaults, status 2 and the east-west bit, give
  // 0x22.
  m[1] = static_cast<std::uint8_t>((f.status << 4) | (f.height_above_ground << 2) | (f.east_west << 1) |
                                   f.speed_multiplier);
  m[2] = f.direction;
  m[3] = f.speed;
  // Keeps the two's complement bits, so -20 is sent as 0xEC.
  m[4] = static_cast<std::uint8_t>(f.vertical_speed);
  put32(m, 5, static_cast<std::uint32_t>(f.latitude_e7));
  put32(m, 9, static_cast<std::uint32_t>(f.longitude_e7));
  put16(m, 13, f.pressure_altitude);
  put16(m, 15, f.geodetic_altitude);
  put16(m, 17, f.height);
  m[19] = f.accuracies_1;
  m[20] = f.accuracies_2;
  put16(m, 21, f.timestamp);
  m[23] = f.timestamp_accuracy;
  return m;
}

// A position with a geodetic altitude and a direction (0-359), as most transmitters send it.
inline Bytes location_at(double latitude, double longitude, float altitude_m, unsigned direction) {
  LocationFields f;
  f.latitude_e7 = degrees_e7(latitude);
  f.longitude_e7 = degrees_e7(longitude);
  f.geodetic_altitude = altitude_raw(altitude_m);
  // The direction byte holds 0 to 179 and the bit adds 180, so 270 is sent as the bit and 90.
  f.east_west = direction >= 180;
  f.direction = static_cast<std::uint8_t>(direction % 180);
  return location(f);
}

inline Bytes self_id(std::string_view text, std::uint8_t type = 0) {
  Bytes m = header(3, 2);
  m[1] = type;
  // The text starts at byte 2, so 23 characters fill the message to its end.
  for (std::size_t i = 0; i < text.size() && i < 23; ++i) m[2 + i] = static_cast<std::uint8_t>(text[i]);
  return m;
}

inline Bytes system(double operator_latitude, double operator_longitude, std::uint8_t classification_type = 1,
                    std::uint8_t category = 1, std::uint8_t eu_class = 2) {
  Bytes m = header(4, 2);
  // The low two bits are the operator location type, fixed at 1 here, and the classification type
  // sits above them: type 1 gives 5.
  m[1] = static_cast<std::uint8_t>((classification_type << 2) | 1);
  put32(m, 2, static_cast<std::uint32_t>(degrees_e7(operator_latitude)));
  put32(m, 6, static_cast<std::uint32_t>(degrees_e7(operator_longitude)));
  // One aircraft in the area. Bytes 12 to 16 stay zero, which leaves the area ceiling unknown.
  put16(m, 10, 1);
  m[17] = static_cast<std::uint8_t>((category << 4) | eu_class);
  put16(m, 18, altitude_raw(50));
  put32(m, 20, 200000000);
  return m;
}

inline Bytes operator_id(std::string_view id) {
  Bytes m = header(5, 2);
  for (std::size_t i = 0; i < id.size() && i < 20; ++i) m[2 + i] = static_cast<std::uint8_t>(id[i]);
  return m;
}

// Writes type 15 and the version, the message size of 25 and the count, then the messages end to
// end, so nine of them make 3 + 225 = 228 bytes. Neither the number nor the sizes are checked,
// which lets tests build packs that must be refused.
inline Bytes pack(const std::vector<Bytes>& messages, std::uint8_t version = 2) {
  Bytes p{static_cast<std::uint8_t>(0xF0 | version), 25, static_cast<std::uint8_t>(messages.size())};
  for (const auto& m : messages) p.insert(p.end(), m.begin(), m.end());
  return p;
}

// Puts the two-byte prefix before a single message or a pack. The Wi-Fi form below has five bytes,
// and in both the counter comes last.
inline Bytes bluetooth(const Bytes& payload, std::uint8_t counter = 7) {
  Bytes p{0x0D, counter};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Bytes wifi(const Bytes& payload, std::uint8_t counter = 7) {
  Bytes p{0xFA, 0x0B, 0xBC, 0x0D, counter};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline std::string hex(const Bytes& b, bool upper = true) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (auto v : b) {
    // High half first and always two digits, so 0x0D becomes "0D" and the text is twice as long as
    // the bytes.
    s.push_back(digits[v >> 4]);
    s.push_back(digits[v & 0x0F]);
  }
  return s;
}

// One line of the "remote-id" format, without the line feed; `extra` is appended inside the object.
inline std::string line(std::string_view source, const Bytes& payload, std::string_view extra = {}) {
  // The source and the extra text go in without escaping, so they must already be valid inside
  // JSON. The extra text is one or more whole members without a leading comma, such as "rssi":-60.
  std::string s = R"({"source":")" + std::string(source) + R"(","data":")" + hex(payload) + '"';
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

}  // namespace vantor::receiver::rid::testing
