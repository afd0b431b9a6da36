// The "remote-id" line reader, the message decoders (messages encoded by hand from the byte layout), the payload
// forms (packs and prefixes) and the per-transmitter rules.
#include "remote_id.h"

#include <gtest/gtest.h>

#include "remote_id_testing.h"

namespace vantor::receiver::rid {
namespace {

namespace t = testing;

// Decodes bytes that must hold exactly one message and returns it. The checks are EXPECT, since
// ASSERT can't be used in a function that returns a value. With nothing decoded it falls back to a
// default Message rather than index an empty vector, so the calling test goes on to its own checks
// with the failure already recorded.
Message decode_one(const t::Bytes& bytes) {
  std::vector<Message> out;
  EXPECT_TRUE(decode_payload(bytes, out));
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Message{} : out[0];
}

TEST(RemoteIdDecode, BasicIdTrimsPaddingAndReadsTypes) {
  struct Case {
    const char* name;
    t::Bytes bytes;
    std::uint8_t id_type;
    std::uint8_t ua_type;
    std::string id;
  };
  // Sixteen characters and four spaces fill the 20-byte id field, so the padding here is spaces
  // where the shorter ids have NULs. Both kinds must come off the end.
  t::Bytes spaces = t::basic_id("1581F5FJD229G00A    ");
  t::Bytes uuid = t::basic_id("", 3, 0);
  // The empty id leaves the whole field zero. The loop then writes A0 to AF into bytes 2 to 17,
  // and the four zero bytes after them must not show up in the 32 hex digits expected.
  for (int i = 0; i < 16; ++i) uuid[2 + i] = static_cast<std::uint8_t>(0xA0 + i);
  const Case cases[] = {
      {"NUL-padded serial", t::basic_id("1581F5FJD229G00A"), 1, 2, "1581F5FJD229G00A"},
      {"space-padded serial", spaces, 1, 2, "1581F5FJD229G00A"},
      {"full 20 characters", t::basic_id("ABCDEFGHIJ0123456789"), 1, 2, "ABCDEFGHIJ0123456789"},
      {"CAA registration, aeroplane", t::basic_id("FIN87astrdge12k8", 2, 1), 2, 1, "FIN87astrdge12k8"},
      {"UTM UUID as hex", uuid, 3, 0, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
      {"version 0", t::basic_id("SN0", 1, 15, 0), 1, 15, "SN0"},
      {"version 1", t::basic_id("SN1", 1, 2, 1), 1, 2, "SN1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message m = decode_one(c.bytes);
    const auto* b = std::get_if<BasicId>(&m);
    // ASSERT, because the next lines dereference the pointer. It ends the whole test, so the cases
    // after a wrongly typed one don't run.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->id_type, c.id_type);
    EXPECT_EQ(b->ua_type, c.ua_type);
    EXPECT_EQ(b->uas_id, c.id);
  }
}

// Each case starts from one fully known location and changes only what its name says, so the
// fields left alone also prove that an unknown value in one field doesn't spoil its neighbours.
TEST(RemoteIdDecode, LocationFieldsAtTheirEdges) {
  struct Case {
    const char* name;
    t::LocationFields fields;
    std::optional<float> direction;
    std::optional<float> speed;
    std::optional<float> vertical;
    std::optional<double> latitude;
    std::optional<float> geodetic;
  };
  // The raw values are in wire units: a direction of 90 with the east-west bit clear is 90
  // degrees, a speed of 100 is 100 * 0.25 = 25 m/s, and a vertical speed of -20 is -20 * 0.5 = -10
  // m/s.
  t::LocationFields known;
  known.latitude_e7 = 399042000;
  known.longitude_e7 = 1164074000;
  known.geodetic_altitude = t::altitude_raw(125.5f);
  known.east_west = false;
  known.direction = 90;
  known.speed = 100;
  known.vertical_speed = -20;
  // Changes a copy, so no case sees the edits of another and the order of the table doesn't
  // matter.
  auto with = [&](auto change) {
    t::LocationFields f = known;
    change(f);
    return f;
  };
  // With the multiplier bit, speed is raw * 0.75 + 63.75: 100 gives 138.75, 254 gives 254.25, and
  // 255 would give 255, which means unknown. Vertical speed 126 is 63 m/s, also unknown, so 125
  // (62.5) is the largest known value. A direction byte of 181 plus 180 gives 361, unknown again.
  // For altitude, raw 0 is -1000 m and unknown, while raw 1 is a real -999.5 m.
  const Case cases[] = {
      {"all known", known, 90.0f, 25.0f, -10.0f, 39.9042, 125.5f},
      {"east-west bit adds 180", with([](auto& f) { f.east_west = true; f.direction = 10; }), 190.0f, 25.0f,
       -10.0f, 39.9042, 125.5f},
      {"direction 359", with([](auto& f) { f.east_west = true; f.direction = 179; }), 359.0f, 25.0f, -10.0f,
       39.9042, 125.5f},
      {"direction 361 is unknown", with([](auto& f) { f.east_west = true; f.direction = 181; }), std::nullopt,
       25.0f, -10.0f, 39.9042, 125.5f},
      {"speed multiplier", with([](auto& f) { f.speed_multiplier = true; }), 90.0f, 138.75f, -10.0f, 39.9042,
       125.5f},
      {"speed 254.25 with multiplier", with([](auto& f) { f.speed_multiplier = true; f.speed = 254; }), 90.0f,
       254.25f, -10.0f, 39.9042, 125.5f},
      {"speed 255 with multiplier is unknown", with([](auto& f) { f.speed_multiplier = true; f.speed = 255; }),
       90.0f, std::nullopt, -10.0f, 39.9042, 125.5f},
      {"vertical speed 62.5", with([](auto& f) { f.vertical_speed = 125; }), 90.0f, 25.0f, 62.5f, 39.9042,
       125.5f},
      {"vertical speed 63 is unknown", with([](auto& f) { f.vertical_speed = 126; }), 90.0f, 25.0f, std::nullopt,
       39.9042, 125.5f},
      {"0/0 is an unknown position", with([](auto& f) { f.latitude_e7 = 0; f.longitude_e7 = 0; }), 90.0f, 25.0f,
       -10.0f, std::nullopt, 125.5f},
      {"latitude 0 with a longitude is known", with([](auto& f) { f.latitude_e7 = 0; }), 90.0f, 25.0f, -10.0f,
       0.0, 125.5f},
      {"latitude -90", with([](auto& f) { f.latitude_e7 = -900000000; }), 90.0f, 25.0f, -10.0f, -90.0, 125.5f},
      {"latitude beyond 90 is unknown", with([](auto& f) { f.latitude_e7 = 900000001; }), 90.0f, 25.0f, -10.0f,
       std::nullopt, 125.5f},
      {"altitude -1000 is unknown", with([](auto& f) { f.geodetic_altitude = 0; }), 90.0f, 25.0f, -10.0f,
       39.9042, std::nullopt},
      {"altitude -999.5", with([](auto& f) { f.geodetic_altitude = 1; }), 90.0f, 25.0f, -10.0f, 39.9042,
       -999.5f},
      {"version 0", with([](auto& f) { f.version = 0; }), 90.0f, 25.0f, -10.0f, 39.9042, 125.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message m = decode_one(t::location(c.fields));
    const auto* l = std::get_if<Location>(&m);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->status, 2);
    // Exact comparison works for these floats because the expected values are whole numbers or
    // multiples of a quarter, which binary holds exactly. Latitudes such as 39.9042 have no exact
    // form and need the tolerance below.
    EXPECT_EQ(l->direction_deg, c.direction);
    EXPECT_EQ(l->speed_mps, c.speed);
    EXPECT_EQ(l->vertical_speed_mps, c.vertical);
    // ASSERT, so that the latitude is dereferenced only when both sides have one.
    ASSERT_EQ(l->latitude.has_value(), c.latitude.has_value());
    // Latitude and longitude are known or unknown together: a latitude of 900000001 is out of
    // range and takes the valid longitude with it.
    EXPECT_EQ(l->longitude.has_value(), c.latitude.has_value());
    if (c.latitude) {
      EXPECT_NEAR(*l->latitude, *c.latitude, 1e-9);
    }
    EXPECT_EQ(l->geodetic_altitude_m, c.geodetic);
    // No case sets the pressure altitude, so its raw 0 must read as unknown throughout, even where
    // the geodetic altitude is known.
    EXPECT_EQ(l->pressure_altitude_m, std::nullopt);
  }
}

TEST(RemoteIdDecode, LocationAccuraciesAndTimestamp) {
  t::LocationFields f;
  f.height_above_ground = true;
  f.height = t::altitude_raw(30);
  f.pressure_altitude = t::altitude_raw(-20);
  // Each accuracy byte packs two values: 0x4B is vertical 4 in the high half and horizontal 11 in
  // the low half, and 0x23 is pressure 2 and speed 3. All four differ, so a swap of halves or
  // bytes would be noticed.
  f.accuracies_1 = 0x4B;
  f.accuracies_2 = 0x23;
  // Counted in tenths of a second, so 36000 is one full hour. The value 0xFFFF, tried at the end,
  // stands for no timestamp.
  f.timestamp = 36000;
  f.timestamp_accuracy = 5;
  const auto l = std::get<Location>(decode_one(t::location(f)));
  EXPECT_TRUE(l.height_above_ground);
  EXPECT_EQ(l.height_m, 30.0f);
  EXPECT_EQ(l.pressure_altitude_m, -20.0f);
  EXPECT_EQ(l.vertical_accuracy, 4);
  EXPECT_EQ(l.horizontal_accuracy, 11);
  EXPECT_EQ(l.pressure_accuracy, 2);
  EXPECT_EQ(l.speed_accuracy, 3);
  EXPECT_EQ(l.timestamp_ds, 36000);
  EXPECT_EQ(l.timestamp_accuracy, 5);
  f.timestamp = 0xFFFF;
  EXPECT_EQ(std::get<Location>(decode_one(t::location(f))).timestamp_ds, std::nullopt);
}

TEST(RemoteIdDecode, SystemSelfIdOperatorIdAndAuthentication) {
  // std::get throws if the message decodes to another type, which fails the test, so no separate
  // type check is needed. The values 1, 2 and 3 differ in order to show up swapped fields.
  const auto s = std::get<System>(decode_one(t::system(39.91, 116.39, 1, 2, 3)));
  EXPECT_EQ(s.operator_location_type, 1);
  EXPECT_EQ(s.classification_type, 1);
  EXPECT_NEAR(*s.operator_latitude, 39.91, 1e-9);
  EXPECT_NEAR(*s.operator_longitude, 116.39, 1e-9);
  EXPECT_EQ(s.area_count, 1);
  EXPECT_EQ(s.category_eu, 2);
  EXPECT_EQ(s.class_eu, 3);
  EXPECT_EQ(s.operator_altitude_m, 50.0f);
  // The encoder leaves the area ceiling bytes at zero, which is -1000 m in the altitude scale and
  // so unknown.
  EXPECT_EQ(s.area_ceiling_m, std::nullopt);
  EXPECT_EQ(s.timestamp_s, 200000000u);
  // An operator at 0/0 is an unknown position, as it is for the aircraft.
  EXPECT_EQ(std::get<System>(decode_one(t::system(0, 0))).operator_latitude, std::nullopt);

  EXPECT_EQ(std::get<SelfId>(decode_one(t::self_id("Survey flight"))).description, "Survey flight");
  // The text starts at byte 2, so byte 5 is its fourth character, the first hyphen. Only that one
  // is replaced; the rest of the id stays readable.
  t::Bytes odd = t::operator_id("CHN-OP-1");
  odd[5] = 0xE9;  // a byte outside ASCII is shown, not passed on
  EXPECT_EQ(std::get<OperatorId>(decode_one(odd)).id, "CHN?OP-1");
  EXPECT_TRUE(std::holds_alternative<Authentication>(decode_one(t::header(2, 2))));
}

TEST(RemoteIdDecode, PayloadForms) {
  const t::Bytes basic = t::basic_id("SN1");
  const t::Bytes loc = t::location_at(30, 120, 100, 45);
  // Nine messages is the most a pack may carry. One of them is of another type, so the pack is
  // mixed.
  std::vector<t::Bytes> nine(9, loc);
  nine[0] = basic;
  struct Case {
    const char* name;
    t::Bytes bytes;
    std::size_t messages;  // 0: refused
  };
  // Replaces the low half of the first byte and keeps the type in the high half. It works on a
  // pack too, whose first byte has the same form.
  auto version = [](t::Bytes m, std::uint8_t v) {
    m[0] = static_cast<std::uint8_t>((m[0] & 0xF0) | v);
    return m;
  };
  auto resized = [](t::Bytes m, std::size_t n) {
    m.resize(n);
    return m;
  };
  // Only the size byte of a correct pack is changed, so nothing else can be the reason for
  // refusing it. The next one likewise claims one message in its count byte while 50 bytes, or two
  // messages, follow.
  t::Bytes size24 = t::pack({basic});
  size24[1] = 24;
  t::Bytes count_off = t::pack({basic, loc});
  count_off[2] = 1;
  // A bare message must be exactly 25 bytes, hence the cases of 24 and 26. One bad message refuses
  // the whole pack, even after a good one. The inner pack is a three-byte empty one stretched with
  // zeros to 25 bytes, so it has the size of a message and is refused for its type. A transport
  // prefix with nothing behind it is refused as well.
  const Case cases[] = {
      {"one message", basic, 1},
      {"pack of 1", t::pack({basic}), 1},
      {"pack of 9", t::pack(nine), 9},
      {"bluetooth message", t::bluetooth(loc), 1},
      {"bluetooth pack", t::bluetooth(t::pack({basic, loc})), 2},
      {"wi-fi pack", t::wifi(t::pack(nine)), 9},
      {"wi-fi message", t::wifi(basic), 1},
      {"message version 2", version(basic, 2), 1},
      {"message version 3", version(basic, 3), 0},
      {"pack version 3", version(t::pack({basic}), 3), 0},
      {"version 3 inside a pack", t::pack({basic, version(loc, 3)}), 0},
      {"unknown type 6", t::header(6, 2), 0},
      {"pack inside a pack", t::pack({resized(t::pack({}), 25)}), 0},
      {"pack of 10", t::pack(std::vector<t::Bytes>(10, loc)), 0},
      {"pack of 0", t::pack({}), 0},
      {"pack message size 24", size24, 0},
      {"pack count below its bytes", count_off, 0},
      {"24 bytes", resized(basic, 24), 0},
      {"26 bytes", resized(basic, 26), 0},
      {"empty", {}, 0},
      {"bluetooth prefix alone", t::Bytes{0x0D, 1}, 0},
      {"wi-fi prefix alone", t::Bytes{0xFA, 0x0B, 0xBC, 0x0D, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> out;
    EXPECT_EQ(decode_payload(c.bytes, out), c.messages > 0);
    // For a refused payload the content of the vector is left unchecked, so callers should rely on
    // the return value alone.
    if (c.messages) {
      EXPECT_EQ(out.size(), c.messages);
    }
  }
}

TEST(RemoteIdLine, ReadsTheObjectAndRefusesWhatDoesNotFit) {
  FrameLine line;
  // White space around the object is accepted, and an unknown key is skipped along with its nested
  // value.
  ASSERT_TRUE(read_frame_line(
      R"( {"rssi":-71,"source":"AA:BB:CC:DD:EE:01","extra":{"a":[1,{"b":2}]},"data":"0d07","receiver":"rx-2"} )",
      line));
  EXPECT_EQ(line.source, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(line.data, "0d07");
  EXPECT_EQ(line.rssi, -71);
  EXPECT_EQ(line.receiver, "rx-2");
  // The same FrameLine still holds an rssi and a receiver from the line before. Both must be
  // cleared, or a line without them would inherit the values of another transmitter.
  ASSERT_TRUE(read_frame_line(R"({"source":"k","data":""})", line));
  EXPECT_EQ(line.rssi, std::nullopt);
  EXPECT_EQ(line.receiver, std::nullopt);
  // A source may have up to 64 characters; the 65 tried at the end of this test are too many.
  EXPECT_TRUE(read_frame_line(R"({"source":")" + std::string(64, 'x') + R"(","data":""})", line));

  // The object needs both source and data. The source must be non-empty ASCII without spaces, and
  // a receiver, when given, can be neither empty nor hold a dot. The rssi must be a JSON integer
  // that fits 32 bits: 2147483648 is one too many. Text after the closing brace and a missing
  // brace are both refused.
  const char* refused[] = {
      "",
      "[]",
      R"("text")",
      R"({"source":"k"})",
      R"({"data":"00"})",
      R"({"source":"","data":"00"})",
      R"({"source":"a b","data":"00"})",
      R"({"source":"\u00e9","data":"00"})",
      R"({"source":"k","data":00})",
      R"({"source":"k","data":"00","rssi":-70.5})",
      R"({"source":"k","data":"00","rssi":"-70"})",
      R"({"source":"k","data":"00","rssi":2147483648})",
      R"({"source":"k","data":"00","receiver":"rx.1"})",
      R"({"source":"k","data":"00","receiver":""})",
      R"({"source":"k","source":"j","data":"00"})",
      R"({"source":"k","data":["00"]})",
      R"({"source":"k","data":"00"} x)",
      R"({"source":"k","data":"00")",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_frame_line(text, line));
  }
  EXPECT_FALSE(read_frame_line(R"({"source":")" + std::string(65, 'x') + R"(","data":""})", line));
  EXPECT_FALSE(read_frame_line(std::string(40, '[') + std::string(40, ']'), line));
}

// The reader's JSON edge cases. A known key written twice refuses the line, whichever spelling (escaped or not) it
// uses, since either value could be the meant one; an unknown key may repeat.
TEST(RemoteIdLine, JsonEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    const char* source = "k";
  };
  // A valid start that ends in a comma. Each case appends one member and the closing brace, so a
  // refusal comes from that member alone. Closing it at once gives the trailing comma case.
  const std::string ok_head = R"({"source":"k","data":"",)";
  // The outer object counts as a level, so nested(31) is 32 containers deep, the most that is
  // accepted, and nested(32) is 33.
  const auto nested = [&](std::size_t depth) {
    return ok_head + R"("x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Values under unknown keys are skipped but must still be valid JSON, so most cases put the
  // oddity under "x". The raw NUL case gives its length of 7, since a plain literal would end at
  // the NUL and leave a valid line. An rssi of -6e1 is refused although it equals -60, because an
  // exponent makes it no integer. A number too large for a double, such as 1e309, is refused,
  // while one too small, such as 1e-400, is accepted.
  const Case cases[] = {
      // Escapes
      {"escaped letters", R"({"source":"A\u0042c\/\"\\","data":""})", true, "ABc/\"\\"},
      {"escaped key", R"({"sou\u0072ce":"k","data":""})", true},
      {"escaped control in source", R"({"source":"a\nb","data":""})", false},
      {"surrogate pair", ok_head + R"("x":"\ud83d\ude00"})", true},
      {"lone high surrogate", ok_head + R"("x":"\ud83d"})", false},
      {"high surrogate, then not a low one", ok_head + R"("x":"\ud83d\u0041"})", false},
      {"lone low surrogate", ok_head + R"("x":"\ude00"})", false},
      {"unknown escape", ok_head + R"("x":"\x41"})", false},
      {"cut \\u escape", ok_head + R"("x":"\u12"})", false},
      {"escaped NUL", ok_head + R"("x":"\u0000"})", true},
      {"raw UTF-8", ok_head + "\"x\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"}", true},
      {"cut UTF-8", ok_head + "\"x\":\"\xC3\"}", false},
      {"overlong UTF-8", ok_head + "\"x\":\"\xC0\xAF\"}", false},
      {"UTF-8 surrogate", ok_head + "\"x\":\"\xED\xA0\x80\"}", false},
      {"raw tab in a string", ok_head + "\"x\":\"a\tb\"}", false},
      {"raw NUL", ok_head + std::string("\"x\":1}\0", 7), false},
      // Duplicate keys
      {"data twice", R"({"source":"k","data":"","data":""})", false},
      {"rssi twice", ok_head + R"("rssi":1,"rssi":1})", false},
      {"source twice, once escaped", R"({"source":"k","\u0073ource":"k","data":""})", false},
      {"unknown key twice", ok_head + R"("x":1,"x":2})", true},
      // Nesting
      {"containers 32 deep", nested(31), true},
      {"containers 33 deep", nested(32), false},
      {"object under a known key", R"({"source":{"a":"k"},"data":""})", false},
      {"array under rssi", ok_head + R"("rssi":[1]})", false},
      {"nested object under an unknown key", ok_head + R"("x":{"source":"j","y":[true,false,null,{}]}})", true},
      // Numbers
      {"rssi INT32_MIN", ok_head + R"("rssi":-2147483648})", true},
      {"rssi INT32_MAX", ok_head + R"("rssi":2147483647})", true},
      {"rssi below INT32_MIN", ok_head + R"("rssi":-2147483649})", false},
      {"rssi beyond 64 bits", ok_head + R"("rssi":99999999999999999999})", false},
      {"rssi -0", ok_head + R"("rssi":-0})", true},
      {"rssi with exponent", ok_head + R"("rssi":-6e1})", false},
      {"largest finite double", ok_head + R"("x":1.7976931348623157e308})", true},
      {"double overflow", ok_head + R"("x":1e309})", false},
      {"negative double overflow", ok_head + R"("x":-0.00001e314})", false},
      {"integer overflowing a double", ok_head + R"("x":1)" + std::string(309, '0') + "}", false},
      {"integer beyond 64 bits", ok_head + R"("x":18446744073709551616})", true},
      {"underflow reads as zero", ok_head + R"("x":1e-400})", true},
      {"zero with a huge exponent", ok_head + R"("x":0e999999})", true},
      {"leading zero", ok_head + R"("x":01})", false},
      {"fraction without digits", ok_head + R"("x":1.})", false},
      {"exponent without digits", ok_head + R"("x":1e+})", false},
      {"plus sign", ok_head + R"("x":+1})", false},
      {"bare minus", ok_head + R"("x":-})", false},
      // Literals, white space and structure
      {"misspelt literal", ok_head + R"("x":nul})", false},
      {"byte order mark", "\xEF\xBB\xBF" + ok_head + R"("x":1})", true},
      {"byte order mark after white space", " \xEF\xBB\xBF" + ok_head + R"("x":1})", false},
      {"JSON white space", "\r\n\t {\t\"source\" : \"k\" ,\r\n\"data\":\"\"\r\n}\r", true},
      {"form feed is no white space", "\f" + ok_head + R"("x":1})", false},
      {"trailing comma", ok_head + "}", false},
      {"missing comma", R"({"source":"k" "data":""})", false},
      {"missing colon", R"({"source" "k","data":""})", false},
      {"single quotes", R"({'source':'k','data':''})", false},
  };
  FrameLine line;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_frame_line(c.text, line), c.accepted);
    // The source is compared only for accepted lines, since a refused line promises nothing about
    // the fields.
    if (c.accepted) {
      EXPECT_EQ(line.source, c.source);
    }
  }
  // Negative zero must arrive as plain 0, and escapes are resolved in the receiver before it is
  // checked and stored.
  ASSERT_TRUE(read_frame_line(ok_head + R"("rssi":-0,"receiver":"r\u0031"})", line));
  EXPECT_EQ(line.rssi, 0);
  EXPECT_EQ(line.receiver, "r1");
}

TEST(RemoteIdLine, HexText) {
  PayloadBuffer out;
  const auto bytes = parse_hex("0aFf7B", out);
  // ASSERT, since the next line dereferences the result. Upper and lower case digits may be mixed.
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), (std::vector<std::uint8_t>{0x0A, 0xFF, 0x7B}));
  // An odd number of digits, a non-hex character in either half of a byte and a space between
  // bytes are each refused.
  EXPECT_FALSE(parse_hex("0a0", out));
  EXPECT_FALSE(parse_hex("0g", out));
  EXPECT_FALSE(parse_hex("g0", out));
  EXPECT_FALSE(parse_hex("0a 0b", out));
  // Empty text is a success with zero bytes, not a failure, so callers must tell an empty payload
  // from a refused one.
  EXPECT_EQ(parse_hex("", out)->size(), 0u);
  // Two digits make a byte, so the longest accepted text is twice kMaxPayloadBytes. One more byte
  // is refused rather than cut short.
  EXPECT_EQ(parse_hex(std::string(2 * kMaxPayloadBytes, 'a'), out)->size(), kMaxPayloadBytes);
  EXPECT_FALSE(parse_hex(std::string(2 * kMaxPayloadBytes + 2, 'a'), out));
}

TEST(RemoteIdLine, DatagramLines) {
  std::vector<std::string> lines;
  // Copies each line into a string, so that the comparison doesn't depend on how long the views
  // passed to the callback stay valid.
  auto collect = [&](std::string_view d) {
    lines.clear();
    for_each_datagram_line(d, [&](std::string_view l) { lines.emplace_back(l); });
    return lines;
  };
  EXPECT_EQ(collect("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  // Only the line feed splits. The carriage return stays on the line, an empty line in the middle
  // is passed on, and the last line needs no line feed. A final line feed adds no empty line, as
  // the case above shows.
  EXPECT_EQ(collect("a\r\n\nb"), (std::vector<std::string>{"a\r", "", "b"}));
  EXPECT_EQ(collect(""), std::vector<std::string>{});
}

TEST(RemoteIdSerial, Cta2063Form) {
  struct Case {
    const char* id;
    bool valid;
  };
  const Case cases[] = {
      {"1581F5FJD229G00A", false},  // length character F says 15, 11 follow
      {"1581A0123456789", true},   {"ABCD1X", true},       {"ABCD9123456789", true},
      {"ABCDF123456789ABCDEF", true}, {"ABCD0X", false},    {"ABCDGX", false},
      {"ABCD2X", false},           {"ABCD1XY", false},     {"ABOD1X", false},
      {"ABID1X", false},           {"abcd1X", false},      {"ABCD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_cta2063_serial(c.id), c.valid);
  }
}

// Each test gets a new fixture, so the tracker starts empty. The observations pile up in "out"
// over all calls within a test, and the indexes and sizes checked count from the start of that
// test.
class TrackerTest : public ::testing::Test {
 protected:
  // Feeds the tracker one frame. All the messages given are decoded and joined into a single list,
  // so they count as heard together from one source at one time. The time is passed in, which lets
  // the tests step over the 30-second limits without waiting.
  Tracker::Outcome add(std::string_view source, const std::vector<t::Bytes>& messages, std::uint64_t now,
                       std::optional<std::string> receiver = std::nullopt) {
    // The data text stays empty because the tracker is handed the decoded messages directly. The
    // rssi of -60 turns up again in the details test.
    FrameLine line{std::string(source), "", -60, std::move(receiver)};
    std::vector<Message> decoded;
    for (const auto& m : messages) {
      std::vector<Message> one;
      EXPECT_TRUE(decode_payload(m, one));
      decoded.insert(decoded.end(), one.begin(), one.end());
    }
    return tracker.add(line, decoded, now, out);
  }

  // The 77 must come back as the source_epoch of the observations.
  Tracker tracker{77};
  std::vector<realtime::Observation> out;
};

TEST_F(TrackerTest, LocationBeforeBasicIdWaitsThenAppliesUnderTheId) {
  const auto loc = t::location_at(39.9, 116.4, 80, 270);
  // The location is counted as awaiting an id and is not kept for later: the id that arrives at
  // 2000 produces no observation by itself. Only the next location, at 3000, does.
  EXPECT_EQ(add("mac1", {loc}, 1000).awaiting_id, 1u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(add("mac1", {t::basic_id("1581F5FJD229G00A")}, 2000).awaiting_id, 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(add("mac1", {loc}, 3000).awaiting_id, 0u);
  ASSERT_EQ(out.size(), 1u);
  const realtime::Observation& o = out[0];
  EXPECT_EQ(o.target_id, "1581F5FJD229G00A");
  // The receiver id used when the line names none.
  EXPECT_EQ(o.receiver_id, "RID");
  EXPECT_EQ(o.source_epoch, 77u);
  EXPECT_NEAR(o.latitude, 39.9, 1e-9);
  EXPECT_NEAR(o.longitude, 116.4, 1e-9);
  EXPECT_EQ(o.altitude_m, 80.0f);
  EXPECT_EQ(o.heading_deg, 270.0f);
  EXPECT_TRUE(realtime::is_valid(o));
}

TEST_F(TrackerTest, BasicIdInTheSamePackNamesItsLocation) {
  // The location comes first in the pack, yet it carries the id. Ids of a frame must therefore be
  // taken in before its locations are applied.
  add("mac1", {t::pack({t::location_at(1, 2, 3, 4), t::basic_id("SN-A")})}, 1000, "rx_9");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].target_id, "SN-A");
  EXPECT_EQ(out[0].receiver_id, "rx_9");
}

TEST_F(TrackerTest, ANewBasicIdRenamesAndTheSerialNumberWins) {
  const auto loc = t::location_at(1, 2, 3, 4);
  add("mac1", {t::basic_id("SN-A"), loc}, 1000);
  add("mac1", {t::basic_id("SN-B"), loc}, 2000);
  add("mac1", {t::basic_id("CAA-REG", 2), loc}, 3000);  // a registration does not displace the serial number
  add("mac2", {t::basic_id("CAA-ONLY", 2), loc}, 3000);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].target_id, "SN-A");
  EXPECT_EQ(out[1].target_id, "SN-B");
  EXPECT_EQ(out[2].target_id, "SN-B");
  EXPECT_EQ(out[3].target_id, "CAA-ONLY");
  // Sequence numbers rise strictly across targets and transmitters, even for the last two frames,
  // which share the time 3000.
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i].sequence, out[i - 1].sequence);
  // After the rename no transmitter names SN-A, so its details are gone instead of going stale.
  EXPECT_EQ(tracker.details("SN-A"), std::nullopt);
  ASSERT_TRUE(tracker.details("SN-B"));
  EXPECT_EQ(tracker.details("SN-B")->source, "mac1");
  EXPECT_EQ(tracker.details("CAA-ONLY")->id_type, 2);
}

TEST_F(TrackerTest, TwoTransmittersOfOneIdServeTheDetailsOfTheOneHeardLast) {
  const auto loc = t::location_at(1, 2, 3, 4);
  add("mac1", {t::basic_id("SN-A")}, 1000);
  add("mac2", {t::basic_id("SN-A")}, 2000);
  // This frame has no id in it but still makes mac1 the one heard last, ahead of mac2 at 2000, and
  // its location goes out under the id learned at 1000.
  add("mac1", {loc}, 3000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].target_id, "SN-A");
  EXPECT_EQ(tracker.details("SN-A")->source, "mac1");
  add("mac2", {t::basic_id("SN-B")}, 4000);  // mac2 renames; mac1 still names SN-A
  EXPECT_EQ(tracker.details("SN-A")->source, "mac1");
  EXPECT_EQ(tracker.details("SN-B")->source, "mac2");
}

TEST_F(TrackerTest, ABasicIdIsForgottenAfter30Seconds) {
  const auto loc = t::location_at(1, 2, 3, 4);
  add("mac1", {t::basic_id("SN-A")}, 10000);
  // The 30 seconds run from the last basic id, not from the last frame. This location at 39999 is
  // still named but doesn't extend the time, so the one a millisecond later is left waiting.
  EXPECT_EQ(add("mac1", {loc}, 10000 + 29999).awaiting_id, 0u);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(add("mac1", {loc}, 10000 + 30000).awaiting_id, 1u);
  EXPECT_EQ(out.size(), 1u);
  // A serial number that lapsed lets a fresher registration name the transmitter.
  add("mac1", {t::basic_id("CAA-REG", 2), loc}, 50000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].target_id, "CAA-REG");
}

TEST_F(TrackerTest, AltitudeFallsBackAndUnknownPositionsApplyNothing) {
  t::LocationFields f;
  f.latitude_e7 = 100000000;
  f.longitude_e7 = 200000000;
  // The geodetic altitude stays at its unknown default, so the pressure altitude of 55 m is used
  // in its place. With both unknown, the observation carries -1000 as its altitude. The third
  // location, at 0/0, yields no observation, which is why the size stays at two.
  f.pressure_altitude = t::altitude_raw(55);
  add("mac1", {t::basic_id("SN-A"), t::location(f)}, 1000);
  f.pressure_altitude = 0;
  add("mac1", {t::location(f)}, 1001);
  f.latitude_e7 = f.longitude_e7 = 0;
  add("mac1", {t::location(f)}, 1002);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].altitude_m, 55.0f);
  EXPECT_EQ(out[0].heading_deg, 0.0f);  // direction unknown
  EXPECT_EQ(out[1].altitude_m, -1000.0f);
}

TEST_F(TrackerTest, DetailsCollectEveryMessageType) {
  t::LocationFields f;
  f.latitude_e7 = 100000000;
  f.longitude_e7 = 200000000;
  // In wire units: 40 * 0.25 = 10 m/s, and the vertical speed of 4 * 0.5 = 2 m/s.
  f.speed = 40;
  f.vertical_speed = 4;
  f.height = t::altitude_raw(42);
  add("mac1", {t::pack({t::basic_id("1581A0123456789"), t::location(f), t::self_id("Survey"),
                        t::system(10.5, 20.5, 1, 1, 2), t::operator_id("CHN-OP-1"), t::header(2, 2)})},
      1234);
  const auto d = tracker.details("1581A0123456789");
  ASSERT_TRUE(d);
  const auto j = details_to_json(*d);
  // Comparing the whole text fixes the key names, their order and the number format together, so a
  // change to any of them fails here. Category 1 and class 2 come out as "open" and "C1".
  EXPECT_EQ(j.dump(),
            R"({"idType":"serial-number","uaType":"helicopter-or-multirotor","serialValid":true,"speedMps":10.0,)"
            R"("verticalSpeedMps":2.0,"heightM":42.0,"status":"airborne","operatorId":"CHN-OP-1",)"
            R"("operatorLatitude":10.5,"operatorLongitude":20.5,"selfId":"Survey",)"
            R"("classification":{"category":"open","class":"C1"},"rssi":-60,"source":"mac1","lastMessageMs":1234})");
  // A transmitter with nothing but its id: every other value is null.
  add("mac2", {t::basic_id("CAA-REG", 2)}, 5);
  const auto bare = details_to_json(*tracker.details("CAA-REG"));
  // The validity of the serial is false here and not null, unlike the values checked below.
  EXPECT_EQ(bare["serialValid"], false);
  for (const char* key : {"speedMps", "heightM", "status", "operatorId", "operatorLatitude", "selfId",
                          "classification"})
    EXPECT_TRUE(bare[key].is_null()) << key;
}

// All places are taken at 1000. At 30999 the others have been silent for 29999 ms, so none can be
// dropped and a newcomer is refused. At 31000 they reach 30000 ms and make room, except mac0,
// which was heard a millisecond before.
TEST_F(TrackerTest, FullTrackerDropsSilentTransmittersOrRefuses) {
  for (std::size_t i = 0; i < Tracker::kMaxTransmitters; ++i)
    ASSERT_FALSE(add("mac" + std::to_string(i), {t::basic_id("SN" + std::to_string(i))}, 1000).refused);
  EXPECT_TRUE(add("new", {t::basic_id("SN-NEW")}, 1000 + 29999).refused);
  EXPECT_FALSE(add("mac0", {t::basic_id("SN0")}, 1000 + 29999).refused);  // a known transmitter still fits
  EXPECT_FALSE(add("new", {t::basic_id("SN-NEW")}, 1000 + 30000).refused);
  EXPECT_EQ(tracker.transmitters(), 2u);  // mac0 spoke within 30 s, "new" just arrived
  EXPECT_TRUE(tracker.details("SN0"));
  EXPECT_FALSE(tracker.details("SN1"));
}

}  // namespace
}  // namespace vantor::receiver::rid
