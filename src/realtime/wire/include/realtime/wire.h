// The compact binary encoding: varints, length-prefixed UTF-8 strings, little-endian IEEE floats, one-byte
// booleans, count-prefixed lists, structs as their fields in order. Decoders report failure as a value and never
// let a count or length from the input size an allocation beyond what the remaining bytes can hold.
// Free of Boost, exceptions and iostreams (also built for wasm32-wasi with -fno-exceptions -fno-rtti).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/observation.h"

namespace vantor::realtime::wire {

// Appends encoded values to a byte string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void varint(std::uint64_t v) {
    char b[10];
    std::size_t n = 0;
    while (v >= 0x80) {
      b[n++] = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    b[n++] = static_cast<char>(v);
    out_.append(b, n);
  }
  // REQUIRES: valid UTF-8 (the decoder refuses anything else).
  void string(std::string_view s) {
    varint(s.size());
    out_.append(s);
  }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(bits >> (8 * i));
    out_.append(b, 8);
  }
  void f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(bits >> (8 * i));
    out_.append(b, 4);
  }
  void boolean(bool v) { out_.push_back(v ? '\x01' : '\x00'); }

 private:
  std::string& out_;
};

// Reads encoded values from a byte range. Every read returns false on failure and leaves the output unspecified;
// after a failure the reader stays failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool varint_u64(std::uint64_t& v);  // 1-10 bytes; the tenth byte must be 0 or 1
  bool varint_u16(std::uint16_t& v);  // 1-3 bytes; the value must fit in 16 bits
  bool string(std::string& s);        // varint length, then that many bytes of valid UTF-8
  bool f64(double& v);
  bool f32(float& v);
  bool boolean(bool& v);  // one byte, 0 or 1
  // A list count that the remaining bytes can hold, each element taking at least `min_element_bytes`.
  bool count(std::size_t min_element_bytes, std::size_t& n);

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool ok() const { return ok_; }

 private:
  bool fail() { ok_ = false; p_ = end_; return false; }

  const unsigned char* p_;
  const unsigned char* end_;
  bool ok_ = true;
};

// Smallest encodings, used to bound list counts: two empty strings, two one-byte varints, 8+8+4+4 float bytes.
inline constexpr std::size_t kMinObservationBytes = 1 + 1 + 1 + 1 + 8 + 8 + 4 + 4;
inline constexpr std::size_t kMinTrackedTargetBytes = kMinObservationBytes + 1;

// The wire's own UTF-8 check: this module depends on nothing (the browser worker compiles it to wasm), so it does
// not use the server's text helpers.
bool is_valid_utf8(std::string_view bytes);

void encode(Writer& w, const Observation& o);
void encode(Writer& w, const TrackedTarget& t);
bool decode(Reader& r, Observation& o);
bool decode(Reader& r, TrackedTarget& t);

// Appends the encoding of `u` to `out`.
void encode_update(const RealtimeUpdate& u, std::string& out);
std::string encode_update(const RealtimeUpdate& u);

// Decodes one top-level update; bytes after it are ignored. The version is not checked here (the worker
// reports an unknown version differently from undecodable bytes).
bool decode_update(std::string_view bytes, RealtimeUpdate& u);

// A list of observations: varint count, then the observations; bytes after the last one are ignored.
void encode_observations(const std::vector<Observation>& list, std::string& out);
bool decode_observations(std::string_view bytes, std::vector<Observation>& list);

// One "postcard" frame as receivers send it: the list's encoding behind its length (4 bytes, big endian).
std::string encode_observation_frame(const std::vector<Observation>& list);

}  // namespace vantor::realtime::wire
