/*
 * Reads observations from JSON text and writes updates and metrics as JSON. The parse functions go
 * through run, which feeds an ObservationReader from the SAX parser: containers push and pop
 * frames, a key selects a field, and scalars fill the one observation under construction, which
 * joins the result when its container closes. A callback that returns false ends the parse, so a
 * refused text yields nullopt and never a partial list. The writing functions share no state with
 * the reader.
 */
#include "realtime/json_forms.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <unordered_set>

namespace vantor::realtime {
namespace {

// A name's position is its field number: its bit in seen_, its case in assign and its place in the
// array form. Reordering the names alone would store values in the wrong members.
constexpr std::array<std::string_view, 8> kFieldNames = {
    "target_id", "receiver_id", "source_epoch", "sequence", "longitude", "latitude", "altitude_m", "heading_deg"};
constexpr unsigned kAllFields = 0xFF;
// Both markers are negative, so key() tells a known field by a number of 0 or more. After
// kUnknownField the next value is ignored.
constexpr int kUnknownField = -1;
constexpr int kNoField = -2;

int field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == key) return static_cast<int>(i);
  }
  return kUnknownField;
}

// A SAX handler that builds observations directly, without a document tree.
class ObservationReader {
 public:
  using json = nlohmann::json;
  enum class Top { Single, Array };

  explicit ObservationReader(Top top) : top_(top) {}

  std::vector<Observation> result;

  bool null() { return scalar(Value::Other); }
  bool boolean(bool) { return scalar(Value::Other); }
  // The parser reports a number with a leading minus here and other integers as unsigned. An
  // integer too large for 64 bits arrives as a float, so an oversized sequence is refused instead
  // of wrapping.
  bool number_integer(json::number_integer_t v) {
    value_.i = v;
    return scalar(Value::Integer);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    value_.u = v;
    return scalar(Value::Unsigned);
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    value_.d = v;
    return scalar(Value::Float);
  }
  bool string(json::string_t& s) {
    // The string belongs to the parser and the pointer holds only during this callback; assign
    // moves the text out before it returns.
    value_.s = &s;
    return scalar(Value::String);
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return start(true); }
  bool end_object() { return end(); }
  bool start_array(std::size_t) { return start(false); }
  bool end_array() { return end(); }

  // A repeated key is an error. The eight fields are tracked in `seen_`; only other keys go into the frame's set,
  // so a plain observation allocates nothing for the rule.
  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    if (f.mode == Mode::ObsObject) {
      pending_field_ = field_index(k);
      if (pending_field_ >= 0) {
        const unsigned bit = 1u << pending_field_;
        if (seen_ & bit) return false;
        seen_ |= bit;
        return true;
      }
    }
    // insert reports false for a key already seen at this level, which stops the parse. The same
    // name may occur at different depths.
    return f.keys.insert(k).second;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Batch is the outer array of a list, ObsObject and ObsArray are the two forms of one
  // observation, and Skip is a container under an ignored key.
  enum class Mode { Batch, ObsObject, ObsArray, Skip };
  enum class Value { Integer, Unsigned, Float, String, Other };
  struct Frame {
    Mode mode;
    std::unordered_set<std::string> keys;  // other keys of this object level, for the repeated-key rule
  };

  bool begin_observation(bool object) {
    // One current_ is enough because observations cannot contain one another. The reset is needed:
    // the previous observation was moved from, and seen_ and array_index_ still describe it.
    current_ = Observation{};
    seen_ = 0;
    array_index_ = 0;
    pending_field_ = kNoField;
    stack_.push_back({object ? Mode::ObsObject : Mode::ObsArray, {}});
    return true;
  }

  bool start(bool object) {
    // The size is tested before the push, so with a limit of 128 the 128th open container is
    // accepted and the next refused. Skipped containers count too.
    if (stack_.size() >= kMaxJsonDepth) return false;
    if (stack_.empty()) {
      if (top_ == Top::Array) {
        if (object) return false;
        stack_.push_back({Mode::Batch, {}});
        return true;
      }
      return begin_observation(object);
    }
    switch (stack_.back().mode) {
      case Mode::Batch:
        return begin_observation(object);
      case Mode::ObsObject:
        if (pending_field_ != kUnknownField) return false;  // a known field never holds a container
        pending_field_ = kNoField;
        stack_.push_back({Mode::Skip, {}});
        return true;
      case Mode::ObsArray:
        return false;
      case Mode::Skip:
        stack_.push_back({Mode::Skip, {}});
        return true;
    }
    return false;
  }

  bool end() {
    const Mode mode = stack_.back().mode;
    stack_.pop_back();
    if (mode == Mode::ObsObject) {
      // A missing key leaves its bit clear: without sequence, field 3, seen_ ends as 0xF7.
      if (seen_ != kAllFields) return false;
      result.push_back(std::move(current_));
    } else if (mode == Mode::ObsArray) {
      if (array_index_ != 8) return false;
      result.push_back(std::move(current_));
    }
    return true;
  }

  bool scalar(Value kind) {
    if (stack_.empty()) return false;  // a bare scalar is neither form
    int field;
    switch (stack_.back().mode) {
      case Mode::Batch:
        return false;
      case Mode::Skip:
        return true;
      case Mode::ObsObject:
        field = pending_field_;
        pending_field_ = kNoField;
        if (field == kUnknownField) return true;
        break;
      case Mode::ObsArray:
        // Without this bound a ninth element would reach assign as field 8 and overwrite
        // heading_deg through the default case.
        if (array_index_ >= 8) return false;
        field = array_index_++;
        break;
      default:
        return false;
    }
    return assign(field, kind);
  }

  bool assign(int field, Value kind) {
    switch (field) {
      case 0:
      case 1:
        if (kind != Value::String) return false;
        (field == 0 ? current_.target_id : current_.receiver_id) = std::move(*value_.s);
        return true;
      case 2:
      case 3: {
        std::uint64_t v;
        if (kind == Value::Unsigned) {
          v = value_.u;
        } else if (kind == Value::Integer && value_.i >= 0) {
          v = static_cast<std::uint64_t>(value_.i);
        } else {
          return false;  // negative, fractional or exponent forms, or not a number
        }
        (field == 2 ? current_.source_epoch : current_.sequence) = v;
        return true;
      }
      default: {
        double d;
        if (kind == Value::Integer) d = static_cast<double>(value_.i);
        else if (kind == Value::Unsigned) d = static_cast<double>(value_.u);
        else if (kind == Value::Float) d = value_.d;
        else return false;
        switch (field) {
          case 4: current_.longitude = d; break;
          case 5: current_.latitude = d; break;
          // A double beyond float range, such as 1e300, becomes infinity and does not fail the
          // parse; range checks are left to is_valid.
          case 6: current_.altitude_m = narrow_to_f32(d); break;
          default: current_.heading_deg = narrow_to_f32(d); break;
        }
        return true;
      }
    }
  }

  const Top top_;
  std::vector<Frame> stack_;
  Observation current_;
  unsigned seen_ = 0;
  int array_index_ = 0;
  int pending_field_ = kNoField;
  union {
    json::number_integer_t i;
    json::number_unsigned_t u;
    json::number_float_t d;
    json::string_t* s;
  } value_{};
};

std::optional<std::vector<Observation>> run(std::string_view text, ObservationReader::Top top) {
  // The parser takes a NUL byte for the end of its input; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    ObservationReader reader(top);
    // The result is false when a callback returned false as well as on malformed text; strict also
    // refuses text after the first value.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                              nlohmann::json::input_format_t::json, /*strict=*/true);
    if (!ok) return std::nullopt;
    return std::move(reader.result);
  } catch (...) {  // allocation failure, or anything the parser throws: the text is refused
    return std::nullopt;
  }
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would be mistaken for a
    // control byte without this conversion.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

template <class T>
void append_number(std::string& out, T v) {
  // Without a precision, to_chars writes the fewest digits that read back to the same T. 64 bytes
  // exceed the longest such double and the 20 digits of a 64-bit integer, so the error code is not
  // tested. The value must be finite, as JSON has no inf or nan.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::optional<Observation> parse_observation_json(std::string_view text) {
  auto list = run(text, ObservationReader::Top::Single);
  if (!list || list->size() != 1) return std::nullopt;
  return std::move(list->front());
}

std::optional<std::vector<Observation>> parse_observation_array_json(std::string_view text) {
  return run(text, ObservationReader::Top::Array);
}

std::optional<std::vector<Observation>> parse_observation_frame_json(std::string_view text) {
  // No text fits both forms, so the order affects only the cost: a single array-form observation
  // is refused by the batch pass at its first string and then read again. An empty array gives an
  // empty list, not nullopt.
  if (auto list = parse_observation_array_json(text)) return list;
  if (auto one = parse_observation_json(text)) return std::vector<Observation>{std::move(*one)};
  return std::nullopt;
}

std::string update_to_json(const RealtimeUpdate& u) {
  std::string out;
  out.reserve(64 + u.targets.size() * 200 + u.removed.size() * 24);
  out += "{\"version\":";
  append_number(out, u.version);
  out += ",\"epoch\":";
  append_number(out, u.epoch);
  out += ",\"sequence\":";
  append_number(out, u.sequence);
  out += u.snapshot ? ",\"snapshot\":true" : ",\"snapshot\":false";
  out += ",\"server_time_ms\":";
  append_number(out, u.server_time_ms);
  out += ",\"targets\":[";
  for (std::size_t i = 0; i < u.targets.size(); ++i) {
    const TrackedTarget& t = u.targets[i];
    const Observation& o = t.observation;
    if (i > 0) out.push_back(',');
    out += "{\"observation\":{\"target_id\":";
    append_string(out, o.target_id);
    out += ",\"receiver_id\":";
    append_string(out, o.receiver_id);
    out += ",\"source_epoch\":";
    append_number(out, o.source_epoch);
    out += ",\"sequence\":";
    append_number(out, o.sequence);
    out += ",\"longitude\":";
    append_number(out, o.longitude);
    out += ",\"latitude\":";
    append_number(out, o.latitude);
    out += ",\"altitude_m\":";
    append_number(out, o.altitude_m);
    out += ",\"heading_deg\":";
    append_number(out, o.heading_deg);
    out += "},\"received_at_ms\":";
    append_number(out, t.received_at_ms);
    out.push_back('}');
  }
  out += "],\"removed\":[";
  for (std::size_t i = 0; i < u.removed.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_string(out, u.removed[i]);
  }
  out += "]}";
  return out;
}

nlohmann::ordered_json metrics_to_json(const RealtimeMetrics& m) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys, so the
  // statements below fix the published order.
  nlohmann::ordered_json j;
  j["active_targets"] = m.active_targets;
  j["accepted"] = m.accepted;
  j["stale"] = m.stale;
  j["rejected"] = m.rejected;
  j["expired"] = m.expired;
  j["capacity"] = m.capacity;
  j["sequence"] = m.sequence;
  return j;
}

}  // namespace vantor::realtime
