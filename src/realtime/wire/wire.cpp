/*
 * Turns observations and updates into bytes and back. Encoding appends fields through a Writer in
 * a fixed order and the decode functions read them in the same order through a Reader, so both
 * sides must change together. A failed read moves the cursor to the end, and since each read needs
 * at least one byte, later reads fail as well; callers can therefore chain reads with && and test
 * once. Decoding checks form only: number ranges and id characters are left to is_valid.
 */
#include "realtime/wire.h"

namespace vantor::realtime::wire {

// Collects seven bits per byte, lowest group first, until a byte without the top bit. AC 02 gives
// 0x2C + (2 << 7) = 44 + 256 = 300. Padded forms such as 80 00 are accepted, here as 0.
bool Reader::varint_u64(std::uint64_t& v) {
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return fail();
    const unsigned byte = *p_++;
    if (i == 9 && byte > 1) return fail();  // only bit 63 is left, and no continuation
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      v = result;
      return true;
    }
  }
  return fail();  // unreachable: the tenth byte either ends the value or failed above
}

bool Reader::varint_u16(std::uint16_t& v) {
  std::uint32_t result = 0;
  for (int i = 0; i < 3; ++i) {
    if (p_ == end_) return fail();
    const unsigned byte = *p_++;
    // Two bytes carry 14 bits, so the third may add at most 3 << 14: FF FF 03 is 127 + 16256 +
    // 49152 = 65535.
    if (i == 2 && byte > 0x03) return fail();  // bits 14 and 15 only, and no continuation
    result |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      v = static_cast<std::uint16_t>(result);
      return true;
    }
  }
  return fail();
}

bool Reader::string(std::string& s) {
  std::uint64_t len;
  if (!varint_u64(len)) return false;
  // Compared as a 64-bit value before the cast below: where size_t has 32 bits, casting first
  // could turn a huge length into a small one that passes.
  if (len > remaining()) return fail();
  const std::string_view bytes(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
  if (!is_valid_utf8(bytes)) return fail();
  s.assign(bytes);
  p_ += len;
  return true;
}

bool Reader::f64(double& v) {
  if (remaining() < 8) return fail();
  std::uint64_t bits = 0;
  // Shifts build the value independently of the host's byte order, and memcpy then carries over
  // the bit pattern without converting the number.
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
  p_ += 8;
  std::memcpy(&v, &bits, sizeof v);
  return true;
}

bool Reader::f32(float& v) {
  if (remaining() < 4) return fail();
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
  p_ += 4;
  std::memcpy(&v, &bits, sizeof v);
  return true;
}

bool Reader::boolean(bool& v) {
  if (p_ == end_ || *p_ > 1) return fail();
  v = *p_++ == 1;
  return true;
}

// The quotient is rounded down, so 100 remaining bytes allow three 29-byte targets and a count of
// 4 is refused. Dividing avoids the overflow that multiplying c by the element size could cause.
bool Reader::count(std::size_t min_element_bytes, std::size_t& n) {
  std::uint64_t c;
  if (!varint_u64(c)) return false;
  // A count the remaining bytes cannot hold would fail later anyway; failing now keeps allocations bounded.
  if (min_element_bytes > 0 && c > remaining() / min_element_bytes) return fail();
  if (min_element_bytes == 0 && c > remaining()) return fail();
  n = static_cast<std::size_t>(c);
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, and 80 to BF are continuation bytes, so
    // neither group may lead a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;        // no overlongs
      else if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;        // no overlongs
      else if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
      return false;
    }
    // i < n holds here, so the subtraction cannot wrap; passing this test makes the reads up to
    // s[i + len - 1] valid.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

void encode(Writer& w, const Observation& o) {
  w.string(o.target_id);
  w.string(o.receiver_id);
  w.varint(o.source_epoch);
  w.varint(o.sequence);
  w.f64(o.longitude);
  w.f64(o.latitude);
  w.f32(o.altitude_m);
  w.f32(o.heading_deg);
}

void encode(Writer& w, const TrackedTarget& t) {
  encode(w, t.observation);
  w.varint(t.received_at_ms);
}

bool decode(Reader& r, Observation& o) {
  return r.string(o.target_id) && r.string(o.receiver_id) && r.varint_u64(o.source_epoch) &&
         r.varint_u64(o.sequence) && r.f64(o.longitude) && r.f64(o.latitude) && r.f32(o.altitude_m) &&
         r.f32(o.heading_deg);
}

bool decode(Reader& r, TrackedTarget& t) { return decode(r, t.observation) && r.varint_u64(t.received_at_ms); }

void encode_update(const RealtimeUpdate& u, std::string& out) {
  // Room for the fixed part of every target (floats and typical varints) and its ids, so appends do not regrow.
  std::size_t estimate = 48;
  for (const auto& t : u.targets) estimate += 48 + t.observation.target_id.size() + t.observation.receiver_id.size();
  for (const auto& id : u.removed) estimate += 2 + id.size();
  out.reserve(out.size() + estimate);
  Writer w(out);
  w.varint(u.version);
  w.varint(u.epoch);
  w.varint(u.sequence);
  w.boolean(u.snapshot);
  w.varint(u.server_time_ms);
  w.varint(u.targets.size());
  for (const auto& t : u.targets) encode(w, t);
  w.varint(u.removed.size());
  for (const auto& id : u.removed) w.string(id);
}

std::string encode_update(const RealtimeUpdate& u) {
  std::string out;
  encode_update(u, out);
  return out;
}

// On failure u may be partly overwritten, so its content counts only after true. Each list is
// resized only once count has bounded n by the bytes left.
bool decode_update(std::string_view bytes, RealtimeUpdate& u) {
  Reader r(bytes);
  std::size_t n;
  if (!r.varint_u16(u.version) || !r.varint_u64(u.epoch) || !r.varint_u64(u.sequence) || !r.boolean(u.snapshot) ||
      !r.varint_u64(u.server_time_ms) || !r.count(kMinTrackedTargetBytes, n))
    return false;
  u.targets.clear();
  u.targets.resize(n);
  for (auto& t : u.targets) {
    if (!decode(r, t)) return false;
  }
  // An empty id still takes one length byte, hence the minimum of 1.
  if (!r.count(1, n)) return false;
  u.removed.clear();
  u.removed.resize(n);
  for (auto& id : u.removed) {
    if (!r.string(id)) return false;
  }
  return true;
}

void encode_observations(const std::vector<Observation>& list, std::string& out) {
  Writer w(out);
  w.varint(list.size());
  for (const auto& o : list) encode(w, o);
}

// Reserves the four length bytes first and fills them in once the body's size is known. A 300-byte
// body gets the prefix 00 00 01 2C; the prefix does not count itself.
std::string encode_observation_frame(const std::vector<Observation>& list) {
  std::string frame(4, '\0');
  encode_observations(list, frame);
  const auto n = static_cast<std::uint32_t>(frame.size() - 4);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return frame;
}

bool decode_observations(std::string_view bytes, std::vector<Observation>& list) {
  Reader r(bytes);
  std::size_t n;
  if (!r.count(kMinObservationBytes, n)) return false;
  list.clear();
  list.resize(n);
  for (auto& o : list) {
    if (!decode(r, o)) return false;
  }
  return true;
}

}  // namespace vantor::realtime::wire
