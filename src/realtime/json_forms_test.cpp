/*
 * Pins down which JSON texts the parsers accept or refuse and the exact text the writers produce.
 * The parser tests check whether an optional comes back and, for some inputs, what it holds; the
 * writer tests compare whole strings, so a change of key order, spacing or number format fails
 * them. The tests share no mutable state.
 */
#include "realtime/json_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantor::realtime {
namespace {

// source_epoch is 2^64-1, which a detour through a signed integer or a double would not preserve.
// The fractions are exact in binary, so the results compare equal without a tolerance.
constexpr const char* kObject =
    R"({"target_id":"T1","receiver_id":"rx","source_epoch":18446744073709551615,"sequence":3,)"
    R"("longitude":116.5,"latitude":-39.25,"altitude_m":120.5,"heading_deg":359.5})";
constexpr const char* kArray = R"(["T1","rx",18446744073709551615,3,116.5,-39.25,120.5,359.5])";

TEST(ObservationJson, ObjectAndArrayFormsAgree) {
  const Observation expected{"T1", "rx", std::numeric_limits<std::uint64_t>::max(), 3, 116.5, -39.25, 120.5f,
                             359.5f};
  auto a = parse_observation_json(kObject);
  // Whitespace around the value is legal JSON, so strict parsing must not take the tab for
  // trailing text.
  auto b = parse_observation_json(std::string(" \n") + kArray + "\t");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, expected);
  EXPECT_EQ(*b, expected);
}

TEST(ObservationJson, UnknownKeysAreIgnoredWhateverTheirShape) {
  // The ignored keys hold containers, which a known field would refuse. The coordinates are
  // written as integers and must still convert.
  auto o = parse_observation_json(
      R"({"extra":{"a":[1,{"b":null}]},"target_id":"T","receiver_id":"r","source_epoch":0,"sequence":0,)"
      R"("longitude":1,"latitude":2,"altitude_m":3,"heading_deg":4,"more":[true,"x"]})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->longitude, 1.0);
  EXPECT_EQ(o->heading_deg, 4.0f);
}

TEST(ObservationJson, Refusals) {
  // Completes an object whose first fields a case spells out, so the reason for the refusal sits
  // in the part written there.
  const std::string base_tail =
      R"("longitude":1,"latitude":2,"altitude_m":3,"heading_deg":4})";
  struct Case {
    const char* name;
    std::string text;
  };
  // Integers are judged by their spelling: 1.0 and 1e2 reach the reader as floats, and so does
  // 18446744073709551616, one above the 64-bit maximum. Seven elements fail when the array closes,
  // nine at the ninth scalar. In the NUL case the parser would otherwise stop at that byte and
  // accept the valid array before it.
  const Case cases[] = {
      {"duplicate known key",
       R"({"target_id":"T","target_id":"U","receiver_id":"r","source_epoch":0,"sequence":0,)" + base_tail},
      {"duplicate unknown key",
       R"({"x":1,"x":2,"target_id":"T","receiver_id":"r","source_epoch":0,"sequence":0,)" + base_tail},
      {"missing key", R"({"target_id":"T","receiver_id":"r","source_epoch":0,)" + base_tail},
      {"fractional integer",
       R"({"target_id":"T","receiver_id":"r","source_epoch":1.0,"sequence":0,)" + base_tail},
      {"exponent integer", R"({"target_id":"T","receiver_id":"r","source_epoch":1e2,"sequence":0,)" + base_tail},
      {"negative integer", R"({"target_id":"T","receiver_id":"r","source_epoch":-1,"sequence":0,)" + base_tail},
      {"integer above 2^64-1",
       R"({"target_id":"T","receiver_id":"r","source_epoch":18446744073709551616,"sequence":0,)" + base_tail},
      {"number as id", R"({"target_id":7,"receiver_id":"r","source_epoch":0,"sequence":0,)" + base_tail},
      {"string as coordinate",
       R"({"target_id":"T","receiver_id":"r","source_epoch":0,"sequence":0,"longitude":"1","latitude":2,)"
       R"("altitude_m":3,"heading_deg":4})"},
      {"null coordinate",
       R"({"target_id":"T","receiver_id":"r","source_epoch":0,"sequence":0,"longitude":null,"latitude":2,)"
       R"("altitude_m":3,"heading_deg":4})"},
      {"container in a known field",
       R"({"target_id":["T"],"receiver_id":"r","source_epoch":0,"sequence":0,)" + base_tail},
      {"seven elements", R"(["T","r",0,0,1,2,3])"},
      {"nine elements", R"(["T","r",0,0,1,2,3,4,5])"},
      {"nested array element", R"(["T","r",0,0,[1],2,3,4])"},
      {"trailing garbage", std::string(kArray) + "x"},
      {"two values", std::string(kArray) + kArray},
      {"NUL byte ends nothing", std::string(kArray) + std::string(1, '\0') + "[x"},
      {"bare scalar", "5"},
      {"empty", ""},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_observation_json(c.text));
  }
}

TEST(ObservationJson, Float32NarrowingMakesOutOfRangeInfinite) {
  // 1e300 and -1e39 fit a double but exceed the float maximum of about 3.4e38. Parsing therefore
  // succeeds, and it is is_valid that refuses the observation.
  auto o = parse_observation_json(R"(["T","r",0,0,1,2,1e300,-1e39])");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->altitude_m, std::numeric_limits<float>::infinity());
  EXPECT_EQ(o->heading_deg, -std::numeric_limits<float>::infinity());
  EXPECT_FALSE(is_valid(*o));
}

TEST(ObservationJson, NestingLimit) {
  // The arrays sit inside the outer object, so a depth of 100 makes 101 levels and 200 makes 201.
  auto nested = [](int depth) {
    std::string inner(depth, '[');
    inner += std::string(depth, ']');
    return R"({"x":)" + inner + R"(,"target_id":"T","receiver_id":"r","source_epoch":0,"sequence":0,)" +
           R"("longitude":1,"latitude":2,"altitude_m":3,"heading_deg":4})";
  };
  EXPECT_TRUE(parse_observation_json(nested(100)));
  EXPECT_FALSE(parse_observation_json(nested(200)));
  // With no object around them, the brackets are refused at the second one, because an array-form
  // observation takes no nested container; the depth limit is not reached.
  EXPECT_FALSE(parse_observation_json(std::string(100000, '[')));
}

// Observation forms may nest 128 levels deep, counting every array and object from the outermost one.
TEST(ObservationJson, NestingLimitIsExact) {
  // An observation object whose ignored key "x" holds `inner` arrays: 1 + inner levels.
  auto observation = [](int inner) {
    return R"({"x":)" + std::string(inner, '[') + std::string(inner, ']') +
           R"(,"target_id":"T","receiver_id":"r","source_epoch":0,"sequence":0,)" +
           R"("longitude":1,"latitude":2,"altitude_m":3,"heading_deg":4})";
  };
  EXPECT_TRUE(parse_observation_json(observation(127))) << "128 levels";
  EXPECT_FALSE(parse_observation_json(observation(128))) << "129 levels";
  // In a batch the array is one more level.
  EXPECT_TRUE(parse_observation_array_json("[" + observation(126) + "]")) << "128 levels";
  EXPECT_FALSE(parse_observation_array_json("[" + observation(127) + "]")) << "129 levels";
  EXPECT_TRUE(parse_observation_frame_json("[" + observation(126) + "]")) << "128 levels";
  // Both passes of the frame parser have to refuse this: the batch pass at the depth limit, the
  // single pass because an object cannot be an element of an array-form observation.
  EXPECT_FALSE(parse_observation_frame_json("[" + observation(127) + "]")) << "129 levels";
  EXPECT_FALSE(parse_observation_frame_json(observation(128))) << "129 levels";
}

TEST(ObservationJson, ArraysAndFrames) {
  const std::string two = std::string("[") + kObject + "," + kArray + "]";
  auto list = parse_observation_array_json(two);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // An empty batch is a successful parse without observations, distinct from nullopt;
  // handle_ingest has its own test for it.
  auto none = parse_observation_array_json("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(parse_observation_array_json(kObject)) << "a single object is not an array";
  EXPECT_FALSE(parse_observation_array_json("[1,2]"));

  // a receiver frame: an array of observations, else one observation
  auto frame_one = parse_observation_frame_json(kArray);
  ASSERT_TRUE(frame_one);
  EXPECT_EQ(frame_one->size(), 1u);
  auto frame_obj = parse_observation_frame_json(kObject);
  ASSERT_TRUE(frame_obj);
  EXPECT_EQ(frame_obj->size(), 1u);
  // A carriage return is JSON whitespace, so a frame that still carries one parses.
  auto frame_two = parse_observation_frame_json(two + "\r");
  ASSERT_TRUE(frame_two);
  EXPECT_EQ(frame_two->size(), 2u);
  EXPECT_FALSE(parse_observation_frame_json(""));
}

TEST(UpdateJson, KeyOrderAndShortestFloats) {
  RealtimeUpdate u;
  u.epoch = 18446744073709551615ull;
  u.sequence = 2;
  u.snapshot = true;
  u.server_time_ms = 1700000000123;
  // latitude is the double 0.1 and altitude_m the float 0.1f, and both must print as 0.1. Widening
  // the float first would print 0.10000000149011612.
  u.targets.push_back({{"T1", "rx", 9, 8, 116.397, 0.1, 0.1f, 359.99f}, 1700000000000});
  u.removed = {"gone"};
  EXPECT_EQ(update_to_json(u),
            R"({"version":1,"epoch":18446744073709551615,"sequence":2,"snapshot":true,)"
            R"("server_time_ms":1700000000123,"targets":[{"observation":{"target_id":"T1","receiver_id":"rx",)"
            R"("source_epoch":9,"sequence":8,"longitude":116.397,"latitude":0.1,"altitude_m":0.1,)"
            R"("heading_deg":359.99},"received_at_ms":1700000000000}],"removed":["gone"]})");

  // the output is JSON that reads back to the same values
  const auto j = nlohmann::json::parse(update_to_json(u));
  // The text holds the shortest digits for a float, so the parsed double must be narrowed before
  // it equals 359.99f.
  EXPECT_EQ(static_cast<float>(j["targets"][0]["observation"]["heading_deg"].get<double>()), 359.99f);
}

TEST(MetricsJson, KeysInOrder) {
  // Seven different values reveal a key paired with the wrong counter.
  EXPECT_EQ(metrics_to_json({1, 2, 3, 4, 5, 6, 7}).dump(),
            R"({"active_targets":1,"accepted":2,"stale":3,"rejected":4,"expired":5,"capacity":6,"sequence":7})");
}

}  // namespace
}  // namespace vantor::realtime
