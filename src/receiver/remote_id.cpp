/*
 * Turns lines of Remote ID broadcasts into observations for the target table and keeps the latest
 * details of each transmitter. A line passes through four steps, each taking the result of the one
 * before: read_frame_line checks the JSON and fills a FrameLine, parse_hex turns its data into
 * bytes, decode_payload splits those into typed messages, and Tracker::add joins them with what
 * the transmitter sent earlier. The joining is needed because identity and position come in
 * separate messages. The tracker holds two maps that must agree, transmitters by source and the
 * source that currently speaks for a UAS ID; details() looks up through both, and details_to_json
 * renders what it finds.
 */
#include "remote_id.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "realtime/wire.h"

namespace vantor::receiver::rid {

namespace {

// Hex digit values, -1 for any other byte.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  // The fill covers all 256 bytes, so a lookup needs no range check: '7' gives 7, 'a' and 'A' give
  // 10, 'g' gives -1.
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                           : -1);
  return t;
}();

// The cast matters where char is signed: a byte above 0x7F would otherwise be a negative index.
int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// Classes of a byte inside a JSON string: kStops ends a run of bytes copied as they are (the closing quote, an escape,
// a control character, which is refused); kNonAscii asks for the UTF-8 check of the run.
constexpr std::uint8_t kStops = 1;
// A separate bit from kStops, so the classes of a whole run can be OR-ed together and tested once.
constexpr std::uint8_t kNonAscii = 2;
// Built at compile time. A byte of class 0, which includes 0x7F, is copied with no further check.
constexpr std::array<std::uint8_t, 256> kStringByte = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c == '"' || c == '\\' || c < 0x20 ? kStops : c >= 0x80 ? kNonAscii : 0;
  return t;
}();

// Reader of one line: JSON as RFC 8259 defines it (a leading UTF-8 byte order mark allowed), with the line's own
// rules on top: the value is an object; its known keys hold the types FrameLine says and appear once; other keys may
// hold any value, containers nested at most kMaxDepth deep counting the line's object. Strings must be well-formed
// UTF-8 and their escapes complete (a surrogate escape only as a pair); numbers must be finite as a double. Known
// fields are decoded straight into FrameLine's strings, so a reused FrameLine allocates nothing for lines of the
// usual size.
class LineParser {
 public:
  // Only pointers into the text and a reference to `out` are kept, so both must outlive the
  // parser.
  LineParser(std::string_view text, FrameLine& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  // Keys may come in any order. Values are written as they are met, so after false `out` can hold
  // part of a line and must not be used.
  bool run() {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with(kBom)) p_ += kBom.size();
    skip_space();
    if (!take('{')) return false;
    skip_space();
    // An empty object is well-formed but still fails at the end, where source and data are
    // required.
    if (!take('}')) {
      do {
        skip_space();
        KeySink key;
        if (!at('"') || !string(key)) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
        const Field field = key.field();
        if (field == Field::Unknown) {
          if (!skip_value(1)) return false;
        } else {
          // One bit for each known field: source 1, data 2, rssi 4, receiver 8.
          const unsigned bit = 1u << static_cast<unsigned>(field);
          if (seen_ & bit) return false;
          seen_ |= bit;
          if (!known_value(field)) return false;
        }
        skip_space();
      } while (take(','));
      if (!take('}')) return false;
    }
    skip_space();
    // The mask is 1 | 2 = 3. Comparing p_ with end_ also refuses text after the closing brace.
    constexpr unsigned required = (1u << static_cast<unsigned>(Field::Source)) |
                                  (1u << static_cast<unsigned>(Field::Data));
    return p_ == end_ && (seen_ & required) == required;
  }

 private:
  // The values are bit positions in seen_. Unknown never gets a bit, so unknown keys may repeat.
  enum class Field : unsigned { Source, Data, Rssi, Receiver, Unknown };
  // Bounds the recursion of skip_value, and with it the stack that one line can use.
  static constexpr std::size_t kMaxDepth = 32;

  // Destinations of a string's decoded bytes.
  struct StringSink {
    std::string& s;
    void append(std::string_view bytes) { s.append(bytes); }
  };
  // Lets a string be checked in full while its text is dropped.
  struct NullSink {
    void append(std::string_view) {}
  };
  // Keeps a key only as long as it could still be a known one.
  struct KeySink {
    // Eight bytes hold "receiver", the longest known key.
    std::array<char, 8> bytes{};
    std::size_t size = 0;
    void append(std::string_view b) {
      // A piece that does not fit is not stored, but the size still grows. "receivers" ends with
      // size 9 and so cannot be taken for "receiver".
      if (size + b.size() <= bytes.size()) std::copy(b.begin(), b.end(), bytes.begin() + size);
      size += b.size();
    }
    Field field() const {
      if (size > bytes.size()) return Field::Unknown;
      const std::string_view k(bytes.data(), size);
      if (k == "source") return Field::Source;
      if (k == "data") return Field::Data;
      if (k == "rssi") return Field::Rssi;
      if (k == "receiver") return Field::Receiver;
      return Field::Unknown;
    }
  };

  bool at(char c) const { return p_ != end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // REQUIRES: p_ is at the first byte of the value, spaces skipped.
  bool known_value(Field field) {
    if (field == Field::Rssi) {
      std::string_view token;
      bool integer = false;
      // -50 is accepted; -50.0 and 5e1 are refused although they are whole numbers, because the
      // token must have neither fraction nor exponent.
      if (!number(token, integer) || !integer) return false;
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      // Two limits apply: from_chars fails beyond 64 bits, and the comparison refuses what fits 64
      // bits but not 32, such as 3000000000.
      if (ec != std::errc() || v < INT32_MIN || v > INT32_MAX) return false;
      out_.rssi = static_cast<std::int32_t>(v);
      return true;
    }
    if (!at('"')) return false;  // a known string field holds nothing else
    switch (field) {
      case Field::Source: {
        StringSink sink{out_.source};
        // The length is measured on the decoded bytes, so an escape counts as the character it
        // stands for.
        if (!string(sink) || out_.source.empty() || out_.source.size() > kMaxSourceBytes) return false;
        // The range starts after the space, so "AA:01" passes and "AA 01" does not.
        return std::all_of(out_.source.begin(), out_.source.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
      }
      case Field::Data: {
        StringSink sink{out_.data};
        // Any string passes here, even an empty one; whether it is hex is decided by parse_hex.
        return string(sink);
      }
      case Field::Receiver: {
        StringSink sink{out_.receiver.emplace()};
        if (!string(sink)) return false;
        // The observation's id rule, checked here so that a bad receiver refuses the line even without a position.
        realtime::Observation probe;
        // Filled in so that the check of the receiver does not turn on an empty target id.
        probe.target_id = "x";
        probe.receiver_id = std::move(*out_.receiver);
        if (!realtime::is_valid(probe)) return false;
        // The text was moved into the probe and is moved back, so the optional again holds the
        // receiver.
        out_.receiver = std::move(probe.receiver_id);
        return true;
      }
      default: return false;
    }
  }

  // Any value under an unknown key; `depth` is that of the container holding it.
  bool skip_value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        NullSink sink;
        return string(sink);
      }
      case '{':
      case '[': {
        const bool object = *p_++ == '{';
        // The line's object has depth 1, so a container directly under one of its keys has depth
        // 2. The container at depth 32 is accepted, the one inside it refused.
        if (depth + 1 > kMaxDepth) return false;
        skip_space();
        // Only here may the closing bracket come without a value. After a comma a value must
        // follow, so [1,] is refused.
        if (take(object ? '}' : ']')) return true;
        do {
          skip_space();
          if (object) {
            NullSink key;
            if (!at('"') || !string(key)) return false;
            skip_space();
            if (!take(':')) return false;
            skip_space();
          }
          if (!skip_value(depth + 1)) return false;
          skip_space();
        } while (take(','));
        return take(object ? '}' : ']');
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        std::string_view token;
        bool integer = false;
        // Unlike rssi, a skipped number may have a fraction or an exponent, but 1e999 refuses the
        // line.
        return number(token, integer) && finite(token, integer);
      }
    }
  }

  bool literal(std::string_view word) {
    // The length is compared first, so the view never reaches past the end of the line.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    const char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  }

  // JSON's number grammar; `integer` when it has neither fraction nor exponent.
  bool number(std::string_view& token, bool& integer) {
    const char* from = p_;
    take('-');
    // A leading zero stands alone: in 01 the token ends after the 0, and the caller refuses the 1
    // because it expects a comma or a closing bracket.
    if (take('0')) {
    } else if (p_ == end_ || *p_ < '1' || *p_ > '9' || !digits()) {
      return false;
    }
    integer = true;
    if (take('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++p_;
      integer = false;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    token = std::string_view(from, static_cast<std::size_t>(p_ - from));
    return true;
  }

  // Whether the number reads as a finite double (an integer in 64 bits always does). Out of range is an overflow
  // only when the number is at least 1 in magnitude: an underflow reads as 0 or a subnormal, which is finite.
  static bool finite(std::string_view t, bool integer) {
    const char* first = t.data();
    const char* last = first + t.size();
    // Negative numbers are tried as signed and the others as unsigned, which covers -2^63 to 2^64
    // - 1. Longer integers go on to the double.
    if (integer) {
      std::int64_t i;
      std::uint64_t u;
      if (t.front() == '-' ? std::from_chars(first, last, i).ec == std::errc()
                           : std::from_chars(first, last, u).ec == std::errc())
        return true;
    }
    double d;
    const auto ec = std::from_chars(first, last, d).ec;
    if (ec == std::errc()) return true;
    if (ec != std::errc::result_out_of_range) return false;
    // The decimal exponent of the leading significant digit decides.
    std::int64_t integer_digits = 0, fraction_zeros = 0, exponent = 0;
    bool significant = false, fraction = false;
    const char* c = first + (*first == '-');
    for (; c != last && *c != 'e' && *c != 'E'; ++c) {
      if (*c == '.') {
        fraction = true;
      } else if (!fraction) {
        // Leading zeros do not count: counting starts at the first digit that is not 0 and then
        // takes in every later digit, zeros included.
        significant = significant || *c != '0';
        integer_digits += significant;
      } else if (!significant) {
        if (*c == '0') ++fraction_zeros;
        else significant = true;
      }
    }
    if (c != last) {
      ++c;
      const bool negative = *c == '-';
      if (*c == '+' || *c == '-') ++c;
      // The cap keeps an exponent of many digits from overflowing; at a thousand million it is
      // already far beyond what a double holds.
      for (; c != last; ++c) exponent = std::min<std::int64_t>(exponent * 10 + (*c - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
    }
    // For 1e999 this is 999 + 1 - 1 = 999, an overflow. For 0.001e-400 there are two zeros after
    // the point, which gives -400 - 2 - 1 = -403, an underflow that is accepted.
    const std::int64_t magnitude = integer_digits > 0 ? exponent + integer_digits - 1 : exponent - fraction_zeros - 1;
    return magnitude < 0;
  }

  // REQUIRES: four readable bytes at p. The result is 0 to 0xFFFF, so -1 cannot be mistaken for a
  // value.
  static int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(p[i]);
      if (d < 0) return -1;
      v = (v << 4) | d;
    }
    return v;
  }

  // The string at p_ (its opening quote), its decoded bytes appended to `sink`.
  template <typename Sink>
  bool string(Sink& sink) {
    // The opening quote is skipped unchecked; callers test for it first.
    ++p_;
    for (;;) {
      const char* run = p_;
      unsigned classes = 0;
      while (p_ != end_) {
        const std::uint8_t k = kStringByte[static_cast<unsigned char>(*p_)];
        if (k & kStops) break;
        classes |= k;
        ++p_;
      }
      const bool ascii = !(classes & kNonAscii);
      // The line ended before the closing quote.
      if (p_ == end_) return false;
      const std::string_view raw(run, static_cast<std::size_t>(p_ - run));
      // Checking run by run is enough: a run is broken only at an ASCII byte, which is never part
      // of a multi-byte character.
      if (!ascii && !realtime::wire::is_valid_utf8(raw)) return false;
      sink.append(raw);
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;  // a control character, or a cut escape
      const char e = *p_++;
      switch (e) {
        case '"': case '\\': case '/': sink.append(std::string_view(&e, 1)); break;
        case 'b': sink.append("\b"); break;
        case 'f': sink.append("\f"); break;
        case 'n': sink.append("\n"); break;
        case 'r': sink.append("\r"); break;
        case 't': sink.append("\t"); break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          std::uint32_t cp = 0;
          if (const int v = hex4(p_); v >= 0) cp = static_cast<std::uint32_t>(v);
          else return false;
          p_ += 4;
          // A low surrogate is legal only behind a high one, and the branch below consumes it
          // there.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            const int low = hex4(p_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
          }
          append_utf8(sink, cp);
          break;
        }
        default: return false;
      }
    }
  }

  template <typename Sink>
  static void append_utf8(Sink& sink, std::uint32_t cp) {
    // Four bytes are the longest form. 0xE9 takes the two-byte branch and becomes C3 A9.
    // Surrogates never get here, so the output stays valid UTF-8.
    char b[4];
    std::size_t n;
    if (cp < 0x80) {
      b[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      b[0] = static_cast<char>(0xC0 | (cp >> 6));
      b[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      b[0] = static_cast<char>(0xE0 | (cp >> 12));
      b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | (cp >> 18));
      b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    sink.append(std::string_view(b, n));
  }

  // Moves only forward and never past end_; each read of *p_ is preceded by a check against the
  // end.
  const char* p_;
  const char* const end_;
  FrameLine& out_;
  unsigned seen_ = 0;
};


// Low byte first: the bytes 10 02 read as 0x0210, whatever the byte order of the machine.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 does not
  // fit an int.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::int32_t i32(const std::uint8_t* p) { return static_cast<std::int32_t>(u32(p)); }

// Altitudes and heights: 0.5 m steps from -1000 m; -1000 itself means unknown.
std::optional<float> altitude(const std::uint8_t* p) {
  // A raw value of 2240 is 2240 * 0.5 - 1000 = 120 m.
  const std::uint16_t raw = u16(p);
  if (raw == 0) return std::nullopt;
  return static_cast<float>(raw) * 0.5f - 1000.0f;
}

// Latitude/longitude pairs in 1e-7 degrees; 0/0 and values off the globe mean unknown.
void position(const std::uint8_t* p, std::optional<double>& lat, std::optional<double>& lon) {
  const std::int32_t la = i32(p);
  const std::int32_t lo = i32(p + 4);
  // Both are emptied first and set together at the end, so there is never a latitude without a
  // longitude. Tracker::add relies on this and tests only the latitude.
  lat.reset();
  lon.reset();
  // Only the pair 0/0 is unknown: a point on the equator with another longitude is kept, and so
  // are the limits of 90 and 180 degrees. 399000000 becomes 39.9.
  if ((la == 0 && lo == 0) || la < -900000000 || la > 900000000 || lo < -1800000000 || lo > 1800000000) return;
  lat = la * 1e-7;
  lon = lo * 1e-7;
}

// Text fields: trailing NULs and spaces trimmed; any other byte outside printable ASCII shown as '?', so that the
// text is always valid UTF-8 for the JSON replies.
std::string text(const std::uint8_t* p, std::size_t n) {
  while (n > 0 && (p[n - 1] == 0 || p[n - 1] == ' ')) --n;
  std::string s(reinterpret_cast<const char*>(p), n);
  // A byte above 0x7F is caught either way: as a signed char it is negative and below 0x20, as an
  // unsigned one it is above 0x7E. A NUL inside the text becomes '?' as well.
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

// Offsets count from the message's first byte, which holds its type and version. Fields with an
// "unknown" value stay empty; the accuracy codes and the status are passed on raw.
Location decode_location(const std::uint8_t* m) {
  Location l;
  l.status = m[1] >> 4;
  l.height_above_ground = (m[1] >> 2) & 1;
  const bool east_west = (m[1] >> 1) & 1;  // set: the direction is 180 + the byte
  const bool multiplier = m[1] & 1;        // set: speed = 63.75 + 0.75 * byte
  // A byte of 90 is 90 degrees, or 270 with the bit set. A sum of 360 or more leaves the direction
  // empty.
  const unsigned direction = m[2] + (east_west ? 180u : 0u);
  if (direction < 360) l.direction_deg = static_cast<float>(direction);
  // 255 means unknown only together with the multiplier; without it, 255 is 63.75 m/s. With it, a
  // byte of 1 is 64.5 m/s.
  if (!(multiplier && m[3] == 255))
    l.speed_mps = multiplier ? 63.75f + 0.75f * m[3] : 0.25f * m[3];
  // Read as signed: 0xFC is -4, a descent of 2 m/s.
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
  // 36000 itself is kept; anything above it leaves the timestamp empty.
  if (stamp <= 36000) l.timestamp_ds = stamp;
  l.timestamp_accuracy = m[23] & 0x0F;
  return l;
}

System decode_system(const std::uint8_t* m) {
  System s;
  // Two fields share the byte: 0x05 gives location type 1 and classification type 1.
  s.operator_location_type = m[1] & 0x03;
  s.classification_type = (m[1] >> 2) & 0x07;
  position(m + 2, s.operator_latitude, s.operator_longitude);
  s.area_count = u16(m + 10);
  // Widened before the multiplication; the largest radius is 255 * 10 = 2550 m.
  s.area_radius_m = std::uint32_t{m[12]} * 10;
  s.area_ceiling_m = altitude(m + 13);
  s.area_floor_m = altitude(m + 15);
  s.category_eu = m[17] >> 4;
  s.class_eu = m[17] & 0x0F;
  s.operator_altitude_m = altitude(m + 18);
  s.timestamp_s = u32(m + 20);
  return s;
}

// The id's bytes are read by type: binary ids become lower-case hex, the rest text. The result can
// be empty, and Tracker::add then ignores the message.
BasicId decode_basic_id(const std::uint8_t* m) {
  BasicId b;
  b.id_type = m[1] >> 4;
  b.ua_type = m[1] & 0x0F;
  switch (static_cast<IdType>(b.id_type)) {
    case IdType::UtmUuid: b.uas_id = hex_lower(m + 2, 16); break;
    case IdType::SpecificSession: {
      // The bytes are binary, so only the NUL padding is cut; a trailing 0x20 is part of the id,
      // unlike in text().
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

// Everything is emptied first, so no optional field of the previous line survives into this one.
// clear() keeps the strings' memory for reuse.
bool read_frame_line(std::string_view line, FrameLine& out) {
  out.source.clear();
  out.data.clear();
  out.rssi.reset();
  out.receiver.reset();
  return LineParser(line, out).run();
}

std::optional<std::span<const std::uint8_t>> parse_hex(std::string_view hex, PayloadBuffer& out) {
  // The size is checked before anything is written, which keeps the loop inside the buffer.
  if (hex.size() % 2 != 0 || hex.size() > 2 * out.size()) return std::nullopt;
  const std::size_t n = hex.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    // -1 has every bit set, so the OR is negative as soon as either digit is bad.
    if ((hi | lo) < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  // A view into `out`, valid only until the buffer is filled again. An empty text gives an empty
  // span, not nothing; decode_payload refuses it.
  return std::span<const std::uint8_t>(out.data(), n);
}

bool decode_message(std::span<const std::uint8_t, kMessageSize> bytes, Message& out) {
  const std::uint8_t* m = bytes.data();
  // The first byte holds the type in its upper half and the version in its lower: 0x12 is type 1,
  // version 2.
  if ((m[0] & 0x0F) > kMaxProtocolVersion) return false;
  switch (m[0] >> 4) {
    case 0: out = decode_basic_id(m); return true;
    case 1: out = decode_location(m); return true;
    // The content is dropped, but the message counts as understood, so a pack that holds one is
    // still accepted.
    case 2: out = Authentication{}; return true;
    case 3: out = SelfId{m[1], text(m + 2, 23)}; return true;
    case 4: out = decode_system(m); return true;
    case 5: out = OperatorId{m[1], text(m + 2, kIdBytes)}; return true;
    // A pack's type, 15, ends up here too, so a pack cannot contain another.
    default: return false;
  }
}

// All or nothing: one message that fails refuses the payload, and `out` may then hold some decoded
// messages that must not be used.
bool decode_payload(std::span<const std::uint8_t> bytes, std::vector<Message>& out) {
  out.clear();
  static constexpr std::uint8_t kWifiPrefix[] = {0xFA, 0x0B, 0xBC, 0x0D};
  static constexpr std::uint8_t kAppCode = 0x0D;
  // The fifth byte, after the four of the prefix, is skipped without being looked at, like the
  // byte after the app code below.
  if (bytes.size() >= 5 && std::equal(std::begin(kWifiPrefix), std::end(kWifiPrefix), bytes.begin())) {
    bytes = bytes.subspan(5);
  } else if (!bytes.empty() && bytes[0] == kAppCode && bytes.size() >= 2) {
    bytes = bytes.subspan(2);
  }
  if (bytes.empty()) return false;
  std::size_t count = 1;
  if ((bytes[0] >> 4) == 0xF) {
    // A pack starts with three bytes: type and version, the size of one message, and the number of
    // messages.
    if ((bytes[0] & 0x0F) > kMaxProtocolVersion || bytes.size() < 3 || bytes[1] != kMessageSize) return false;
    count = bytes[2];
    if (count < 1 || count > kMaxPackMessages) return false;
    bytes = bytes.subspan(3);
  }
  // The length must match exactly, so both a cut payload and extra bytes at the end are refused.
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
  // The shortest form is a code of four, a length character and one more character.
  if (id.size() < 6) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (!code_char(id[i])) return false;
  const char l = id[4];
  std::size_t length;
  // 1 to 9 stand for themselves and A to F for 10 to 15. "ABCD3XYZ" has the length character 3 and
  // 5 + 3 = 8 characters, so it passes.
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
  // The decoder supplies four bits, and the sixteen names cover each of their values.
  return ua_type < std::size(kNames) ? kNames[ua_type] : "other";
}

std::string_view status_name(std::uint8_t status) {
  static constexpr std::string_view kNames[] = {"undeclared", "ground", "airborne", "emergency",
                                                "remote-id-system-failure"};
  return status < std::size(kNames) ? kNames[status] : "reserved";
}

// A serial number wins over another kind of id as long as it was seen within kForgetMs, even if
// the other is newer. The pointer leads into `t` and holds only while its ids are unchanged.
const Tracker::NamedId* Tracker::current_id(const Transmitter& t, std::uint64_t now_ms) {
  const auto fresh = [now_ms](const std::optional<NamedId>& n) {
    // The first comparison keeps the unsigned subtraction from wrapping when the clock has gone
    // back; such an id counts as fresh.
    return n && (now_ms < n->seen_ms || now_ms - n->seen_ms < kForgetMs);
  };
  if (fresh(t.serial)) return &*t.serial;
  if (fresh(t.other)) return &*t.other;
  return nullptr;
}

Tracker::Transmitter* Tracker::find_or_make(const std::string& source, std::uint64_t now_ms) {
  if (auto it = transmitters_.find(source); it != transmitters_.end()) return &it->second;
  // Silent transmitters are removed only when the map is full and a new source appears. If none
  // can go, the newcomer gets nothing and Tracker::add reports it as refused.
  if (transmitters_.size() >= kMaxTransmitters) {
    std::erase_if(transmitters_, [&](const auto& entry) {
      const Details& d = entry.second.details;
      if (now_ms >= d.last_message_ms && now_ms - d.last_message_ms < kForgetMs) return false;
      // The name is released only if it still points to this source; another transmitter with the
      // same UAS ID may have taken it over.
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

// Goes through the messages twice, first for ids and then for the rest, so that a position placed
// before the id in the same pack already gets it. Details are updated even while no id is known.
Tracker::Outcome Tracker::add(const FrameLine& line, std::span<const Message> messages, std::uint64_t now_ms,
                              std::vector<realtime::Observation>& out, std::size_t& used) {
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
    // A serial number and another id have separate slots, so one does not overwrite the other;
    // within a slot the later message replaces the earlier.
    if (b->id_type == static_cast<std::uint8_t>(IdType::SerialNumber)) t->serial = std::move(named);
    else if (b->id_type >= 2 && b->id_type <= 4) t->other = std::move(named);
  }
  // Points into *t. The loop below does not touch the two id slots, so the pointer stays valid to
  // the end.
  const NamedId* id = current_id(*t, now_ms);
  if (id) {
    // On a change of id the old name is given up, if it is still this source's, before the new one
    // is claimed.
    if (id->id != d.uas_id) {
      if (auto old = source_of_id_.find(d.uas_id); old != source_of_id_.end() && old->second == line.source)
        source_of_id_.erase(old);
      d.uas_id = id->id;
      t->holds_name = false;
    }
    // Two transmitters may broadcast one UAS ID: the target's details are those of the one heard last.
    if (!t->holds_name) {
      if (auto named = source_of_id_.find(d.uas_id); named == source_of_id_.end()) {
        source_of_id_.emplace(d.uas_id, line.source);
      } else if (named->second != line.source) {
        // Clearing the previous holder's flag makes it claim the name again with its next line. If
        // A and B both send X, B takes it from A, and A takes it back when heard again.
        if (auto previous = transmitters_.find(named->second); previous != transmitters_.end())
          previous->second.holds_name = false;
        named->second = line.source;
      }
      t->holds_name = true;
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
      // Without a position there is nothing for the table, but the speeds, height and status above
      // have been stored.
      if (!l->latitude) continue;
      // Entries left from earlier calls are overwritten in place, which reuses their strings. Only
      // the first `used` elements are current, and `used` continues from the value passed in.
      realtime::Observation& o = used < out.size() ? out[used] : out.emplace_back();
      ++used;
      o.target_id = id->id;
      o.receiver_id = line.receiver ? std::string_view(*line.receiver) : kDefaultReceiverId;
      o.source_epoch = epoch_;
      // One counter serves all transmitters and advances only for an observation that is handed
      // out.
      o.sequence = ++sequence_;
      o.longitude = *l->longitude;
      o.latitude = *l->latitude;
      // The table has no "unknown" altitude: -1000 m is the broadcast's own value for it.
      o.altitude_m = l->geodetic_altitude_m.value_or(l->pressure_altitude_m.value_or(-1000.0f));
      // An unknown direction is indistinguishable from due north in the table.
      o.heading_deg = l->direction_deg.value_or(0.0f);
    } else if (const auto* s = std::get_if<SelfId>(&m)) {
      d.self_id = s->description.empty() ? std::nullopt : std::optional<std::string>(s->description);
    } else if (const auto* s = std::get_if<System>(&m)) {
      // A message without a valid operator position empties the one stored before.
      d.operator_latitude = s->operator_latitude;
      d.operator_longitude = s->operator_longitude;
      // The category and class are set or emptied together, which lets details_to_json read the
      // class after testing only the category.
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

// Returns a copy, so the result stays usable after the tracker changes. The UAS ID is compared
// again so that a source which has since changed its id is not shown under the old one.
std::optional<Details> Tracker::details(std::string_view target_id) const {
  const auto id = source_of_id_.find(std::string(target_id));
  if (id == source_of_id_.end()) return std::nullopt;
  const auto t = transmitters_.find(id->second);
  if (t == transmitters_.end() || t->second.details.uas_id != target_id) return std::nullopt;
  return t->second.details;
}

nlohmann::ordered_json details_to_json(const Details& d) {
  using ojson = nlohmann::ordered_json;
  // Unknown values appear as null, so every key is present in each reply.
  const auto opt = [](const auto& v) { return v ? ojson(*v) : ojson(nullptr); };
  ojson j;
  j["idType"] = id_type_name(d.id_type);
  j["uaType"] = ua_type_name(d.ua_type);
  // The format is checked only for an id sent as a serial number; any other kind gives false, even
  // if its text would pass.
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
    // The codes 1 to 7 are the classes C0 to C6, so a code of 3 shows as "C2"; 0 and anything
    // above 7 give null.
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

// Both maps are emptied together so that no name points to a missing source. The epoch and the
// sequence stay, so numbers already handed out in this epoch are not used again.
void Tracker::clear() {
  transmitters_.clear();
  source_of_id_.clear();
}

}  // namespace vantor::receiver::rid
