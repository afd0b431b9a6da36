/*
 * Pins the byte layout of the encoding and the limits of its decoder, then the field rules and the
 * float narrowing that work on decoded or parsed values. Most checks are tables of named cases,
 * with SCOPED_TRACE putting the case name into a failure message. Hand-written byte strings fix
 * the format itself, while round trips show that encoder and decoder agree; a change made to both
 * sides alike would pass the round trips and be caught only by the fixed bytes.
 */
#include "realtime/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantor::realtime::wire {
namespace {

// Takes unsigned values so that bytes above 0x7F can be listed without a narrowing error, and
// appends one at a time so that zero bytes are kept, which a string built from a literal would
// lose.
std::string bytes(std::initializer_list<unsigned> list) {
  std::string s;
  for (unsigned b : list) s.push_back(static_cast<char>(b));
  return s;
}

// A record that passes is_valid, so a test can break one field at a time. The sequence 300 needs a
// two-byte varint, and 120.5f and 359.99f exercise the 32-bit fields. With the id "A" it encodes
// to 2 + 5 + 1 + 2 + 24 = 34 bytes.
Observation sample(std::string id = "T1") {
  return {std::move(id), "rx-1", 7, 300, 116.397, 39.908, 120.5f, 359.99f};
}

TEST(Wire, DeltaExampleBytes) {
  RealtimeUpdate u;
  u.epoch = 5;
  u.sequence = 300;
  u.snapshot = false;
  u.server_time_ms = 1;
  // In order: version 1, epoch 5, sequence 300 as AC 02, snapshot false, time 1, then zero targets
  // and zero removed ids.
  EXPECT_EQ(encode_update(u), bytes({0x01, 0x05, 0xAC, 0x02, 0x00, 0x01, 0x00, 0x00}));

  RealtimeUpdate back;
  ASSERT_TRUE(decode_update(bytes({0x01, 0x05, 0xAC, 0x02, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF}), back));
  EXPECT_EQ(back, u);  // trailing bytes after the value are ignored
}

TEST(Wire, VarintU64Limits) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::uint64_t value;
  };
  // Padded forms are valid input although Writer does not produce them. The tenth byte holds bit
  // 63 alone, so 01 completes the maximum, 02 would be bit 64, and 81 asks for an eleventh byte.
  const Case cases[] = {
      {"zero", bytes({0x00}), true, 0},
      {"non-shortest zero", bytes({0x80, 0x80, 0x00}), true, 0},
      {"300", bytes({0xAC, 0x02}), true, 300},
      {"max", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), true,
       std::numeric_limits<std::uint64_t>::max()},
      {"tenth byte 0", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), true, 0},
      {"tenth byte 2", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), false, 0},
      {"tenth byte continues", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}), false,
       0},
      {"empty", "", false, 0},
      {"truncated", bytes({0x80}), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Reader only views the string, so the string must outlive it; a temporary here would
    // leave it dangling.
    Reader r(c.in);
    std::uint64_t v = 0;
    EXPECT_EQ(r.varint_u64(v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(Wire, VarintU16Limits) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::uint16_t value;
  };
  // The third byte adds bits 14 and 15 only: 03 completes 0xFFFF, 04 would set bit 16, and 80 has
  // the continuation bit, which also puts it above the limit of 3.
  const Case cases[] = {
      {"one", bytes({0x01}), true, 1},
      {"max", bytes({0xFF, 0xFF, 0x03}), true, 0xFFFF},
      {"non-shortest", bytes({0x81, 0x80, 0x00}), true, 1},
      {"third byte 4", bytes({0xFF, 0xFF, 0x04}), false, 0},
      {"third byte continues", bytes({0x80, 0x80, 0x80, 0x00}), false, 0},
      {"truncated", bytes({0xFF, 0xFF}), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.in);
    std::uint16_t v = 0;
    EXPECT_EQ(r.varint_u16(v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(Wire, VarintRoundTrip) {
  // The values sit around length changes: 127 is the last one-byte value, 128 the first with two
  // bytes, 1 << 35 needs a sixth byte because five carry 35 bits, and the maximum takes all ten.
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{1} << 35,
                          std::numeric_limits<std::uint64_t>::max()}) {
    std::string out;
    Writer(out).varint(v);
    Reader r(out);
    std::uint64_t back;
    ASSERT_TRUE(r.varint_u64(back));
    EXPECT_EQ(back, v);
    // Shows that the reader consumed exactly what the writer produced, since a leftover byte would
    // shift the next field.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(Wire, StringsMustBeUtf8) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  // The refused cases cover each branch of the check: a bad lead byte (80, C0, FF), a second byte
  // outside the narrowed range after E0, ED and F4, and a sequence that ends before its last byte.
  const Case cases[] = {
      {"ascii", "abc", true},
      {"empty", "", true},
      {"chinese", "\xE7\x9B\xAE\xE6\xA0\x87", true},
      {"four-byte", "\xF0\x9F\x9B\xB8", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut sequence", "\xE7\x9B", false},
      {"byte FF", "\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string enc;
    // The length and payload are written separately because Writer::string requires valid UTF-8,
    // which several payloads are not. The Writer refers to enc, so the direct append lands right
    // after the length.
    Writer w(enc);
    w.varint(c.payload.size());
    enc += c.payload;
    Reader r(enc);
    std::string s;
    EXPECT_EQ(r.string(s), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.payload);
    }
  }
}

TEST(Wire, FloatsAreLittleEndianBitPatterns) {
  std::string out;
  Writer w(out);
  w.f64(1.0);
  w.f32(-2.0f);
  // 1.0 is 0x3FF0000000000000 and -2.0f is 0xC0000000, so with the lowest byte first the non-zero
  // bytes come last.
  EXPECT_EQ(out, bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0xC0}));
  Reader r(out);
  double d;
  float f;
  ASSERT_TRUE(r.f64(d) && r.f32(f));
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(f, -2.0f);

  std::string nan;
  Writer(nan).f32(std::numeric_limits<float>::quiet_NaN());
  Reader rn(nan);
  ASSERT_TRUE(rn.f32(f));
  EXPECT_TRUE(std::isnan(f));  // decoding keeps NaN; validation refuses it
}

TEST(Wire, BooleanIsZeroOrOne) {
  for (unsigned b : {0u, 1u, 2u, 0xFFu}) {
    const std::string in = bytes({b});
    Reader r(in);
    bool v;
    EXPECT_EQ(r.boolean(v), b <= 1) << b;
  }
}

TEST(Wire, UpdateRoundTripAndEveryTruncationFails) {
  RealtimeUpdate u;
  u.epoch = 0xDEADBEEFCAFEull;
  u.sequence = 123456;
  u.snapshot = true;
  u.server_time_ms = 1765700000000;
  u.targets = {{sample("A"), 1765699999000}, {sample("B-2_x"), 42}};
  u.removed = {"gone", "also_gone"};
  const std::string enc = encode_update(u);
  RealtimeUpdate back;
  ASSERT_TRUE(decode_update(enc, back));
  EXPECT_EQ(back, u);
  // The last byte of the encoding belongs to the last removed id, so no shorter prefix is a whole
  // update. Cutting at each length in turn stops the decoder inside each kind of field.
  for (std::size_t n = 0; n < enc.size(); ++n) {
    RealtimeUpdate partial;
    EXPECT_FALSE(decode_update(enc.substr(0, n), partial)) << "prefix of " << n << " bytes";
  }
}

TEST(Wire, UpdateDecodingRefusals) {
  // header: version 1, epoch 1, sequence 1, snapshot byte, time 1
  struct Case {
    const char* name;
    std::string in;
  };
  // Each input is broken in one place. FF FF FF FF 0F is a count of 4294967295 with one byte left,
  // which must be refused before the list is resized; the removed count of 5 faces only two bytes.
  const Case cases[] = {
      {"snapshot byte 2", bytes({0x01, 0x01, 0x01, 0x02, 0x01, 0x00, 0x00})},
      {"version too long for u16", bytes({0x80, 0x80, 0x80, 0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00})},
      {"huge target count", bytes({0x01, 0x01, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00})},
      {"removed count beyond bytes", bytes({0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x05, 0x01, 0x41})},
      {"removed id not UTF-8", bytes({0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeUpdate u;
    EXPECT_FALSE(decode_update(c.in, u));
  }
  RealtimeUpdate v2;  // an unknown version still decodes; the reader of the update judges it
  ASSERT_TRUE(decode_update(bytes({0x02, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00}), v2));
  EXPECT_EQ(v2.version, 2);
}

TEST(Wire, ObservationListRoundTripAndShortCount) {
  const std::vector<Observation> list = {sample("A"), sample("B"), sample("C")};
  std::string enc;
  encode_observations(list, enc);
  std::vector<Observation> back;
  ASSERT_TRUE(decode_observations(enc + "trailing", back));
  EXPECT_EQ(back, list);

  // count says 3, two observations follow
  std::string two;
  encode_observations({sample("A"), sample("B")}, two);
  // The count 2 fits in one varint byte, so overwriting it keeps the rest intact. The 68 bytes
  // that follow hold at most 68 / 28 = 2 minimal observations, so the count itself is already
  // refused.
  two[0] = 3;
  EXPECT_FALSE(decode_observations(two, back));
}

TEST(Wire, ValidationBounds) {
  struct Case {
    const char* name;
    void (*edit)(Observation&);
    bool valid;
  };
  // Range ends are tested on both sides: longitude, latitude and altitude include their limits,
  // while heading includes 0 but excludes 360. NaN and infinity need their own cases because
  // decoding lets them through.
  const Case cases[] = {
      {"sample", [](Observation&) {}, true},
      {"heading 0", [](Observation& o) { o.heading_deg = 0; }, true},
      {"heading 359.99", [](Observation& o) { o.heading_deg = 359.99f; }, true},
      {"heading 360", [](Observation& o) { o.heading_deg = 360; }, false},
      {"heading negative", [](Observation& o) { o.heading_deg = -0.5f; }, false},
      {"altitude -1000", [](Observation& o) { o.altitude_m = -1000; }, true},
      {"altitude 100000", [](Observation& o) { o.altitude_m = 100000; }, true},
      {"altitude 100001", [](Observation& o) { o.altitude_m = 100001; }, false},
      {"altitude -1001", [](Observation& o) { o.altitude_m = -1001; }, false},
      {"longitude 180", [](Observation& o) { o.longitude = 180; }, true},
      {"longitude -180", [](Observation& o) { o.longitude = -180; }, true},
      {"longitude 180.0001", [](Observation& o) { o.longitude = 180.0001; }, false},
      {"latitude 90", [](Observation& o) { o.latitude = 90; }, true},
      {"latitude -90", [](Observation& o) { o.latitude = -90; }, true},
      {"latitude -90.5", [](Observation& o) { o.latitude = -90.5; }, false},
      {"longitude NaN", [](Observation& o) { o.longitude = std::nan(""); }, false},
      {"latitude inf", [](Observation& o) { o.latitude = INFINITY; }, false},
      {"altitude NaN", [](Observation& o) { o.altitude_m = std::nanf(""); }, false},
      {"heading inf", [](Observation& o) { o.heading_deg = INFINITY; }, false},
      {"id 64 bytes", [](Observation& o) { o.target_id = std::string(64, 'a'); }, true},
      {"id 65 bytes", [](Observation& o) { o.target_id = std::string(65, 'a'); }, false},
      {"id empty", [](Observation& o) { o.target_id.clear(); }, false},
      {"id with space", [](Observation& o) { o.target_id = "a b"; }, false},
      {"id with dot", [](Observation& o) { o.target_id = "a.b"; }, false},
      {"id non-ASCII", [](Observation& o) { o.target_id = "\xC3\xA9t\xC3\xA9"; }, false},
      {"id all symbols", [](Observation& o) { o.target_id = "AZaz09-_"; }, true},
      {"receiver empty", [](Observation& o) { o.receiver_id.clear(); }, false},
      {"receiver with slash", [](Observation& o) { o.receiver_id = "rx/1"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each case keeps one edit from leaking into the next, so a refusal can
    // only come from the edited field.
    Observation o = sample();
    c.edit(o);
    EXPECT_EQ(is_valid(o), c.valid);
  }
}

// Covers the three paths of the function: beyond the largest float on either side, the largest
// float itself, which must stay finite, and NaN, which fails both comparisons and reaches the
// cast.
TEST(Wire, NarrowingToF32) {
  EXPECT_EQ(narrow_to_f32(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_f32(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_f32(0.1), 0.1f);
  EXPECT_EQ(narrow_to_f32(std::numeric_limits<float>::max()), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(narrow_to_f32(std::nan(""))));
}

}  // namespace
}  // namespace vantor::realtime::wire
