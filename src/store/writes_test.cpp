/*
 * Tests the write functions against a real SQLite registry: text conversion, photo decoding,
 * generated ids and codes, then registering, editing and deleting. The database tests share a
 * fixture that owns a temporary store with a manual clock. Besides the returned value, many of
 * them check row counts and the archive marker, and they clear the marker between steps so that
 * its next value comes from the write under test.
 */
#include "store/writes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/text.h"
#include "common/time.h"
#include "temp_store.h"

namespace vantor::store {
namespace {

using nlohmann::json;
using testing::data_url;
using testing::image_bytes;
using testing::TempStore;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 60 characters at one UTF-16 unit each, exactly the model limit; adding one more gives the 61
// used in the refusal cases.
const std::string kHan60 = repeat("机", 60);
// At 31 code points this would pass a limit of 60 characters counted that way; counting UTF-16
// units is what refuses it.
const std::string kAstral31 = repeat("\xF0\x9F\x9A\x81", 31);  // 62 UTF-16 units

// The error message of a failed result, or "" on success.
template <class T>
std::string message_of(const Result<T>& r) {
  return r.ok() ? std::string() : r.error().message;
}

// The expected values pin down which JSON values count as empty. The inner double space must
// survive, since trimming touches the ends alone.
TEST(FieldText, ConvertsAndTrimsEveryJsonKind) {
  const json body = {{"null", nullptr},
                     {"false", false},
                     {"true", true},
                     {"zero", 0},
                     {"zeroFloat", -0.0},
                     {"number", 12345678},
                     {"float", 1.5},
                     {"text", " \t\u3000ABC 123\u00A0\n"},
                     {"inner", "a  b"},
                     {"array", json::array({1, "x"})},
                     {"object", {{"k", 1}}}};
  struct Case {
    const char* key;
    const char* want;
  };
  for (const Case& c : {Case{"absent", ""}, Case{"null", ""}, Case{"false", ""}, Case{"true", "true"},
                        Case{"zero", ""}, Case{"zeroFloat", ""}, Case{"number", "12345678"}, Case{"float", "1.5"},
                        Case{"text", "ABC 123"}, Case{"inner", "a  b"}, Case{"array", R"([1,"x"])"},
                        Case{"object", R"({"k":1})"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(field_text(body, c.key), c.want);
  }
  // A body that is not an object reads like one without the key.
  EXPECT_EQ(field_text(json::array(), "x"), "");
}

TEST(DecodePhoto, AcceptsEachTypeAndNoPhotoForms) {
  for (std::string_view subtype : {"jpeg", "png", "webp"}) {
    SCOPED_TRACE(subtype);
    const std::string bytes = image_bytes(subtype, 100);
    auto r = decode_photo_data_url(data_url(subtype, bytes));
    ASSERT_TRUE(r.ok()) << message_of(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->mime_type, "image/" + std::string(subtype));
    EXPECT_EQ((*r)->bytes, bytes);
  }
  // Null and "" are both valid ways to send no photo: the call succeeds and the optional is empty.
  for (const json& none : {json(nullptr), json("")}) {
    auto r = decode_photo_data_url(none);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(DecodePhoto, RefusesWithTheMessageOfTheFirstFailingRule) {
  const std::string jpeg = image_bytes("jpeg", 10);
  // Cuts off the 23 characters of the prefix and keeps the Base64 text. Ten bytes encode to 16
  // characters ending in "==", so the cases built from it have a valid payload and fail for their
  // prefix or for the added character.
  const std::string jpeg_b64 = data_url("jpeg", jpeg).substr(std::string("data:image/jpeg;base64,").size());
  const std::string kFormat = "照片格式无效", kType = "照片仅支持 JPG、PNG 或 WebP", kB64 = "照片 Base64 格式无效",
                    kSize = "照片须小于 5 MB", kSig = "照片内容与格式不符";
  struct Case {
    const char* name;
    json value;
    std::string want;
  };
  // The payload "/9j/" decodes to FF D8 FF, the JPEG signature, so the padding and alphabet cases
  // built on it fail for their Base64 form and not for their content. Seven characters without "="
  // pass the URL pattern and fail in the decoder, while three "=" already fail the pattern.
  const std::vector<Case> cases = {
      {"number", 5, kFormat},
      {"boolean", true, kFormat},
      {"object", json::object(), kFormat},
      {"subtype jpg", "data:image/jpg;base64," + jpeg_b64, kType},
      {"subtype gif", "data:image/gif;base64,R0lGODlh", kType},
      {"upper-case prefix", "DATA:image/jpeg;base64," + jpeg_b64, kType},
      {"upper-case subtype", "data:image/JPEG;base64," + jpeg_b64, kType},
      {"no base64 marker", "data:image/jpeg," + jpeg_b64, kType},
      {"empty payload", "data:image/jpeg;base64,", kType},
      {"only padding", "data:image/jpeg;base64,====", kType},
      {"three pads", "data:image/jpeg;base64,/9j/AA===", kType},
      {"trailing line feed", "data:image/jpeg;base64," + jpeg_b64 + "\n", kType},
      {"leading space", " data:image/jpeg;base64," + jpeg_b64, kType},
      {"inner space", "data:image/jpeg;base64,/9j/ AAAA", kType},
      {"url-safe alphabet", "data:image/jpeg;base64,/9j_-AAA", kType},
      {"padding inside", "data:image/jpeg;base64,/9j=AAAA", kType},
      {"missing padding", "data:image/jpeg;base64,/9j/AAA", kB64},
      {"last bits not zero", "data:image/jpeg;base64,/9j/AB==", kB64},
      {"jpeg declared as png", data_url("png", jpeg), kSig},
      {"jpeg too short", data_url("jpeg", "\xFF\xD8"), kSig},
      {"png seven bytes", data_url("png", image_bytes("png", 7)), kSig},
      {"webp without WEBP", data_url("webp", std::string("RIFF\0\0\0\0WEBX", 12)), kSig},
      {"webp eleven bytes", data_url("webp", std::string("RIFF\0\0\0\0WEB", 11)), kSig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_photo_data_url(c.value);
    ASSERT_FALSE(r.ok());
    // Compares the whole error, so a wrong kind fails even when the message is right.
    EXPECT_EQ(r.error(), ApiError::bad_request(c.want));
  }
}

// 5 x 1024 x 1024 is 5,242,880 bytes. Encoded, that is 6,990,508 Base64 characters, which shows
// that the limit applies to the decoded size and not to the text.
TEST(DecodePhoto, SizeLimitIsExactlyFiveMebibytes) {
  auto at_limit = decode_photo_data_url(data_url("png", image_bytes("png", kMaxPhotoBytes)));
  ASSERT_TRUE(at_limit.ok()) << message_of(at_limit);
  EXPECT_EQ((*at_limit)->bytes.size(), 5'242'880u);

  auto over = decode_photo_data_url(data_url("png", image_bytes("png", kMaxPhotoBytes + 1)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "照片须小于 5 MB");

  // The smallest signatures are enough.
  EXPECT_TRUE(decode_photo_data_url(data_url("jpeg", "\xFF\xD8\xFF")).ok());
  // The length 12 is given because the zero bytes inside the literal would otherwise end the
  // string after "RIFF".
  EXPECT_TRUE(decode_photo_data_url(data_url("webp", std::string("RIFF\0\0\0\0WEBP", 12))).ok());
}

TEST(Generators, IdsAndCodesHaveTheirShapes) {
  // A set drops duplicates, so its final size of 200 proves that the ids differ. Codes are not
  // compared with each other, because random codes may repeat and register_record is what checks
  // them against the table.
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generate_record_id();
    EXPECT_TRUE(is_record_id(id)) << id;
    ids.insert(id);
    const std::string code = generate_fpv_code();
    // ASSERT stops the test on a wrong length before the parts of the code are examined.
    ASSERT_EQ(code.size(), 11u);
    EXPECT_EQ(code.substr(0, 3), "FPV");
    // The search starts behind "FPV"; npos means that no character other than a digit follows.
    EXPECT_EQ(code.find_first_not_of("0123456789", 3), std::string::npos) << code;
  }
  EXPECT_EQ(ids.size(), 200u);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// store and a clock at the start time.
class WritesTest : public ::testing::Test {
 protected:
  Result<json> reg(json body) { return register_record(t.store(), body); }
  // Uses EXPECT because an ASSERT cannot leave a function that returns a value. On failure the
  // test is marked as failed and the caller gets a null JSON value.
  json must_register(json body) {
    auto r = reg(std::move(body));
    EXPECT_TRUE(r.ok()) << message_of(r);
    return r.ok() ? *r : json();
  }
  std::int64_t records() { return t.count("SELECT COUNT(*) FROM records"); }
  std::int64_t photos() { return t.count("SELECT COUNT(*) FROM photos"); }
  // Deletes the marker row, so the next write starts as if no archive work were pending. A failing
  // ASSERT leaves this helper but not the test that called it.
  void clear_marker() { ASSERT_TRUE(execute(t.store().db, "DELETE FROM registry_meta WHERE key='archive_pending'").ok()); }
  TempStore t;
};

// Covers each field's limits as well as the order of the checks: the cases with "before" in their
// name hold two bad fields and expect the message of the earlier check.
TEST_F(WritesTest, RegisterValidationInOrder) {
  const std::string sn = "ABC-123456";
  const std::string kSn = "SN 须为 6–40 位字母、数字或连字符", kModel = "机型不能超过 60 字符",
                    kOwner = "登记人不能超过 40 字符", kCode = "FPV 编号须为 FPV 加 8 位数字";
  struct Case {
    const char* name;
    json body;
    std::string want;  // "" = accepted
  };
  // Numbers go through field_text first. A serial number of 0 becomes "" and fails the pattern,
  // and a numeric code becomes "12345678", which lacks the FPV prefix. Full-width digits show that
  // ASCII digits alone are accepted, since upper-casing leaves them unchanged.
  const std::vector<Case> cases = {
      {"array body", json::array({1}), "登记内容格式无效"},
      {"string body", "x", "登记内容格式无效"},
      {"no SN", json::object(), kSn},
      {"SN 5 chars", {{"serialNo", "ABCDE"}}, kSn},
      {"SN 41 chars", {{"serialNo", std::string(41, 'A')}}, kSn},
      {"SN underscore", {{"serialNo", "ABC_123456"}}, kSn},
      {"SN inner space", {{"serialNo", "ABC 123456"}}, kSn},
      {"SN non-ASCII", {{"serialNo", "ABC１２３４５６"}}, kSn},
      {"SN zero", {{"serialNo", 0}}, kSn},
      {"SN bad before model", {{"serialNo", "x"}, {"modelName", kHan60 + "机"}}, kSn},
      {"model 61", {{"serialNo", sn}, {"modelName", kHan60 + "机"}}, kModel},
      {"model astral 62 units", {{"serialNo", sn}, {"modelName", kAstral31}}, kModel},
      {"model before owner", {{"serialNo", sn}, {"modelName", kHan60 + "机"}, {"ownerName", kHan60}}, kModel},
      {"owner 41", {{"serialNo", sn}, {"ownerName", repeat("人", 41)}}, kOwner},
      {"code 7 digits", {{"serialNo", sn}, {"uasCode", "FPV1234567"}}, kCode},
      {"code 9 digits", {{"serialNo", sn}, {"uasCode", "FPV123456789"}}, kCode},
      {"code full-width digits", {{"serialNo", sn}, {"uasCode", "FPV１２３４５６７８"}}, kCode},
      {"code number", {{"serialNo", sn}, {"uasCode", 12345678}}, kCode},
      {"code before photo", {{"serialNo", sn}, {"uasCode", "X"}, {"photo1", 5}}, kCode},
      {"photo1 before photo2",
       {{"serialNo", sn}, {"photo1", "data:image/jpg;base64,AAAA"}, {"photo2", 5}},
       "照片仅支持 JPG、PNG 或 WebP"},
      {"photo2", {{"serialNo", sn}, {"photo2", false}}, "照片格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reg(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ApiError::bad_request(c.want));
  }
  // Checked once after the loop: none of the refused bodies may have left a record or a marker.
  EXPECT_EQ(records(), 0);
  EXPECT_EQ(t.marker(), "");
}

// The accepted side of the limits: serial numbers of 6 and 40 characters, a model of 60 units, and
// an owner of 20 characters that take two units each, which makes 40.
TEST_F(WritesTest, RegisterAcceptsBoundaryValues) {
  struct Case {
    const char* name;
    json body;
    std::string sn;
  };
  const std::vector<Case> cases = {
      {"SN as number", {{"serialNo", 12345678}}, "12345678"},
      {"SN 6 chars trimmed", {{"serialNo", "\u3000 aB-0z9 \t"}}, "aB-0z9"},
      {"SN 40 chars", {{"serialNo", std::string(40, 'z')}}, std::string(40, 'z')},
      {"model 60 han", {{"serialNo", "SN-000003"}, {"modelName", kHan60}}, "SN-000003"},
      {"owner 20 astral = 40 units", {{"serialNo", "SN-000004"}, {"ownerName", repeat("\xF0\x9F\x9A\x81", 20)}}, "SN-000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = must_register(c.body);
    // The returned serial number is the trimmed text with its case kept, and a number comes back
    // as a string.
    EXPECT_EQ(r["record"]["serialNo"], c.sn);
  }
}

TEST_F(WritesTest, RegisterNewRecordGeneratesIdCodeAndTime) {
  // Moves the clock off its start value, so the expected time ends in .250 and must come from this
  // clock.
  t.clock().advance(250);
  const json r = must_register({{"serialNo", "ABC-123456"}, {"modelName", " 天空 "}, {"ownerName", "张三"}});
  EXPECT_EQ(r["existing"], false);
  const json& rec = r["record"];
  EXPECT_TRUE(is_record_id(rec["id"].get<std::string>()));
  const std::string code = rec["uasCode"];
  EXPECT_EQ(code.substr(0, 3), "FPV");
  EXPECT_EQ(code.size(), 11u);
  EXPECT_EQ(rec["createdAt"], "2026-05-01T08:30:00.250Z");  // the store's clock, to the millisecond
  EXPECT_EQ(rec["modelName"], "天空");
  // The record view reports a photo as a true or false flag and does not carry its bytes.
  EXPECT_EQ(rec["photo1"], false);
  EXPECT_EQ(t.marker(), "retain");

  auto stored = get_record(t.store(), rec["id"].get<std::string>());
  ASSERT_TRUE(stored.ok());
  // A separate read after the commit must equal the view that was built inside the transaction.
  EXPECT_EQ(*stored, rec);
}

// Spaces are trimmed before the case changes, so both differences from the stored form disappear.
TEST_F(WritesTest, RegisterUpperCasesTheGivenCode) {
  const json r = must_register({{"serialNo", "SN-LOWER"}, {"uasCode", " fpv00001234 "}});
  EXPECT_EQ(r["record"]["uasCode"], "FPV00001234");
  EXPECT_EQ(r["existing"], false);
}

// Registers one serial number repeatedly to show what a repeat may change: texts that are not
// empty, and nothing else in the record.
TEST_F(WritesTest, ReRegisterKeepsIdCodeTimeAndOnlyReplacesNonEmptyTexts) {
  const json first = must_register({{"serialNo", "ABC-123456"}, {"modelName", "M1"}, {"ownerName", "O1"}});
  clear_marker();
  // One minute passes between the two calls, so equal createdAt values mean that the first time
  // was kept and not written again.
  t.clock().advance(60'000);
  const json again = must_register({{"serialNo", "ABC-123456"}, {"modelName", ""}, {"ownerName", "O2"}});
  EXPECT_EQ(again["existing"], true);
  const json &a = first["record"], &b = again["record"];
  EXPECT_EQ(b["id"], a["id"]);
  EXPECT_EQ(b["uasCode"], a["uasCode"]);
  EXPECT_EQ(b["createdAt"], a["createdAt"]);
  // The second body sent an empty model, which leaves "M1" in place.
  EXPECT_EQ(b["modelName"], "M1");
  EXPECT_EQ(b["ownerName"], "O2");
  EXPECT_EQ(t.marker(), "retain");
  EXPECT_EQ(records(), 1);

  // The same code in lower case is the same code; a different one is refused and changes nothing.
  const std::string code = a["uasCode"];
  EXPECT_TRUE(reg({{"serialNo", "ABC-123456"}, {"uasCode", vantor::ascii_lower(code)}}).ok());
  // The accepted call just above set the marker again, so it has to go before the refused call is
  // checked.
  clear_marker();
  auto other = reg({{"serialNo", "ABC-123456"}, {"uasCode", "FPV99999999"}, {"modelName", "M3"}});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), ApiError::bad_request("该 SN 已登记其他 FPV 编号"));
  // The code conflict is found before the update and the marker call, so neither the marker nor
  // the model "M3" is stored.
  EXPECT_EQ(t.marker(), "");
  EXPECT_EQ(get_record(t.store(), a["id"].get<std::string>())->at("modelName"), "M1");
}

// Two serial numbers that differ in case alone give two records, unlike codes, which are
// upper-cased first.
TEST_F(WritesTest, SerialNumbersAreCaseSensitive) {
  must_register({{"serialNo", "abc-123456"}});
  const json upper = must_register({{"serialNo", "ABC-123456"}});
  EXPECT_EQ(upper["existing"], false);
  EXPECT_EQ(records(), 2);
}

TEST_F(WritesTest, CodeOfAnotherSnIsRefused) {
  must_register({{"serialNo", "SN-000001"}, {"uasCode", "FPV00000001"}});
  clear_marker();
  // The lower-case code must be recognised as the stored one. The serial number is new, so this
  // takes the insert path, where a code in use is refused instead of being replaced by a generated
  // one.
  auto r = reg({{"serialNo", "SN-000002"}, {"uasCode", "fpv00000001"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ApiError::bad_request("该 FPV 编号已登记其他 SN"));
  // The refusal comes before the insert, so the first record is still alone in the table.
  EXPECT_EQ(records(), 1);
  EXPECT_EQ(t.marker(), "");
}

// Uses three payloads of different type and length, so a mix-up between slots shows in the bytes
// as well as in the MIME type.
TEST_F(WritesTest, RegisterPhotosFillAndReplaceSlots) {
  const std::string p1 = image_bytes("jpeg", 50), p2 = image_bytes("png", 60), p2b = image_bytes("webp", 70);
  const json first = must_register({{"serialNo", "SN-PHOTO"}, {"photo1", data_url("jpeg", p1)}, {"photo2", data_url("png", p2)}});
  const std::string id = first["record"]["id"];
  EXPECT_EQ(first["record"]["photo1"], true);
  EXPECT_EQ(first["record"]["photo2"], true);

  // A re-registration with only photo2 replaces slot 2 and leaves slot 1 alone.
  must_register({{"serialNo", "SN-PHOTO"}, {"photo1", ""}, {"photo2", data_url("webp", p2b)}});
  auto s1 = get_photo(t.store(), id, 1);
  auto s2 = get_photo(t.store(), id, 2);
  // Both results and both optionals are checked before they are dereferenced below.
  ASSERT_TRUE(s1.ok() && s1->has_value() && s2.ok() && s2->has_value());
  EXPECT_EQ((*s1)->bytes, p1);
  EXPECT_EQ((*s1)->mime_type, "image/jpeg");
  EXPECT_EQ((*s2)->bytes, p2b);
  EXPECT_EQ((*s2)->mime_type, "image/webp");
  // Still two rows: the second upload overwrote slot 2 and did not add a row.
  EXPECT_EQ(photos(), 2);
}

// Forces an error late in a registration, after the record row has been inserted, to show that the
// rollback takes that row back as well.
TEST_F(WritesTest, FailureInsideTheTransactionLeavesNothingBehind) {
  // RAISE(ABORT) undoes the failing statement alone and leaves the transaction open. The empty
  // records table checked below is therefore the work of the rollback in the transaction helper.
  ASSERT_TRUE(execute(t.store().db,
                      "CREATE TRIGGER refuse_photos BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT,'photo refused'); END")
                  .ok());
  auto r = reg({{"serialNo", "SN-ATOMIC"}, {"photo1", data_url("jpeg", image_bytes("jpeg", 10))}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiError::Kind::Internal);
  EXPECT_NE(r.error().message.find("photo refused"), std::string::npos);
  EXPECT_EQ(r.error().sqlite_code, SQLITE_CONSTRAINT_TRIGGER);  // the cause survives the write's layers
  EXPECT_EQ(records(), 0);
  EXPECT_EQ(t.marker(), "");
  // An open transaction here would make the next BEGIN on this connection fail.
  EXPECT_FALSE(t.store().db.in_transaction());
}

// Tests the edit rules, which are stricter than those for registering: texts must be strings,
// unknown keys are refused and an empty photo string is an error.
TEST_F(WritesTest, UpdateValidation) {
  const std::string id = must_register({{"serialNo", "SN-EDIT01"}})["record"]["id"];
  const std::string kKeys = "登记修改仅支持机型、登记人与照片";
  struct Case {
    const char* name;
    json body;
    std::string want;
  };
  // A number or null as the model is refused here, although registering would convert it to text.
  // In the case that checks model before owner both fields are bad, and the expected message is
  // the one for the model's type.
  const std::vector<Case> cases = {
      {"not an object", json::array(), "登记内容格式无效"},
      {"empty object", json::object(), kKeys},
      {"unknown key", {{"serialNo", "SN-OTHER1"}}, kKeys},
      {"unknown key beside known", {{"modelName", "x"}, {"uasCode", "FPV00000001"}}, kKeys},
      {"model number", {{"modelName", 5}}, "登记字段须为字符串"},
      {"model null", {{"modelName", nullptr}}, "登记字段须为字符串"},
      {"owner bool", {{"ownerName", false}}, "登记字段须为字符串"},
      {"model 61", {{"modelName", kHan60 + "机"}}, "登记字段过长"},
      {"model astral", {{"modelName", kAstral31}}, "登记字段过长"},
      {"owner 41", {{"ownerName", repeat("人", 41)}}, "登记字段过长"},
      {"model checked before owner", {{"modelName", 1}, {"ownerName", repeat("人", 41)}}, "登记字段须为字符串"},
      {"photo empty", {{"photo1", ""}}, "照片替换内容不能为空"},
      {"photo number", {{"photo2", 1}}, "照片格式无效"},
      {"photo bad type", {{"photo1", "data:image/gif;base64,AAAA"}}, "照片仅支持 JPG、PNG 或 WebP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = update_record(t.store(), id, c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ApiError::bad_request(c.want));
  }
  // The body is valid, so the call gets past the checks and reaches the lookup. The id is 36 hex
  // digits long, the shape generate_record_id gives, but belongs to no record.
  auto missing = update_record(t.store(), std::string(36, 'f'), {{"modelName", "x"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ApiError::not_found("档案不存在"));
}

// An edit may set a model of 60 and a registrant of 40 UTF-16 units; one unit more is refused.
TEST_F(WritesTest, UpdateTextLimitsOnBothSides) {
  const std::string id = must_register({{"serialNo", "SN-EDIT03"}})["record"]["id"];
  const std::string kAstral = "\xF0\x9F\x9A\x81";  // two UTF-16 units
  struct Case {
    const char* name;
    const char* key;
    std::string text;
    bool ok;
  };
  // The mixed cases cross the limit with one astral character: 59 + 2 = 61 units for the model and
  // 39 + 2 = 41 for the owner, although they hold just 60 and 40 characters. The pure astral cases
  // land exactly on the limit.
  const std::vector<Case> cases = {
      {"model 60", "modelName", repeat("机", 60), true},
      {"model 61", "modelName", repeat("机", 61), false},
      {"model 30 astral = 60 units", "modelName", repeat(kAstral, 30), true},
      {"model 59 + 1 astral = 61 units", "modelName", repeat("机", 59) + kAstral, false},
      {"owner 40", "ownerName", repeat("人", 40), true},
      {"owner 41", "ownerName", repeat("人", 41), false},
      {"owner 20 astral = 40 units", "ownerName", repeat(kAstral, 20), true},
      {"owner 39 + 1 astral = 41 units", "ownerName", repeat("人", 39) + kAstral, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = update_record(t.store(), id, {{c.key, c.text}});
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << message_of(r);
      // Reads back the full text, so silent shortening would fail the test.
      EXPECT_EQ((*r)["record"][c.key], c.text);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), ApiError::bad_request("登记字段过长"));
    }
  }
}

TEST_F(WritesTest, UpdateTextsPresentReplaceAbsentKeep) {
  const std::string id =
      must_register({{"serialNo", "SN-EDIT02"}, {"modelName", "M"}, {"ownerName", "O"}})["record"]["id"];
  // The text trims to "". Because the key is present, this clears the model, while the absent
  // owner key keeps "O".
  auto cleared = update_record(t.store(), id, {{"modelName", " \u3000 "}});
  ASSERT_TRUE(cleared.ok()) << message_of(cleared);
  EXPECT_EQ((*cleared)["record"]["modelName"], "");
  EXPECT_EQ((*cleared)["record"]["ownerName"], "O");
  // An update answers with "record" alone; the "existing" flag belongs to registration.
  EXPECT_EQ(cleared->size(), 1u);

  auto owner = update_record(t.store(), id, {{"ownerName", " 李四 "}});
  ASSERT_TRUE(owner.ok());
  // The model cleared by the first edit stays empty, since this edit does not mention it.
  EXPECT_EQ((*owner)["record"]["modelName"], "");
  EXPECT_EQ((*owner)["record"]["ownerName"], "李四");
  EXPECT_EQ(t.marker(), "retain");
}

// Follows one record through replacing, removing and a mix of both, and checks that a removal
// leaves "delete" where a replacement leaves "retain".
TEST_F(WritesTest, UpdatePhotosAndTheMarkerTheyLeave) {
  const std::string id = must_register({{"serialNo", "SN-EDIT03"},
                                        {"photo1", data_url("jpeg", image_bytes("jpeg", 20))},
                                        {"photo2", data_url("png", image_bytes("png", 20))}})["record"]["id"];
  clear_marker();
  auto replaced = update_record(t.store(), id, {{"photo1", data_url("webp", image_bytes("webp", 30))}});
  ASSERT_TRUE(replaced.ok()) << message_of(replaced);
  EXPECT_EQ(t.marker(), "retain");
  auto slot1 = get_photo(t.store(), id, 1);
  ASSERT_TRUE(slot1.ok() && slot1->has_value());
  EXPECT_EQ((*slot1)->mime_type, "image/webp");

  clear_marker();
  // Null removes slot 2; photo1 is not in the body, so slot 1 must survive.
  auto removed = update_record(t.store(), id, {{"photo2", nullptr}});
  ASSERT_TRUE(removed.ok()) << message_of(removed);
  EXPECT_EQ((*removed)["record"]["photo2"], false);
  EXPECT_EQ((*removed)["record"]["photo1"], true);
  EXPECT_EQ(t.marker(), "delete");

  // A later retaining write never weakens a pending 'delete'.
  ASSERT_TRUE(update_record(t.store(), id, {{"modelName", "x"}}).ok());
  EXPECT_EQ(t.marker(), "delete");

  // Deleting and replacing in one edit: the slot with null goes, the other is replaced.
  auto both = update_record(t.store(), id, {{"photo1", nullptr}, {"photo2", data_url("jpeg", image_bytes("jpeg", 5))}});
  ASSERT_TRUE(both.ok()) << message_of(both);
  EXPECT_EQ((*both)["record"]["photo1"], false);
  EXPECT_EQ((*both)["record"]["photo2"], true);
}

TEST_F(WritesTest, DeletePhoto) {
  const std::string id =
      must_register({{"serialNo", "SN-DELP01"}, {"photo2", data_url("png", image_bytes("png", 20))}})["record"]["id"];
  clear_marker();
  // The values on both sides of the valid range 1 to 2, and a negative one. The record exists, so
  // the slot number is the sole reason for the refusal.
  for (std::int64_t slot : {0, 3, -1}) {
    auto r = delete_photo(t.store(), id, slot);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ApiError::bad_request("照片槽位无效"));
  }
  EXPECT_EQ(t.marker(), "");

  // Slot 1 was never filled. The call still reports success and sets the marker, and the photo in
  // slot 2 stays.
  auto empty_slot = delete_photo(t.store(), id, 1);
  ASSERT_TRUE(empty_slot.ok());
  EXPECT_EQ(*empty_slot, (json{{"deleted", true}}));
  EXPECT_EQ(t.marker(), "delete");
  EXPECT_EQ(photos(), 1);

  // Slot 2 does hold a photo, so this call removes the last row.
  ASSERT_TRUE(delete_photo(t.store(), id, 2).ok());
  EXPECT_EQ(photos(), 0);

  // The slot is valid here, so the error can come from the record lookup alone.
  auto missing = delete_photo(t.store(), std::string(36, '0'), 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ApiError::not_found("档案不存在"));
}

// Checks that deleting a record removes its two photos and touches nothing that belongs to another
// record.
TEST_F(WritesTest, DeleteRecordTakesItsPhotos) {
  const std::string id = must_register({{"serialNo", "SN-DELR01"},
                                        {"photo1", data_url("jpeg", image_bytes("jpeg", 20))},
                                        {"photo2", data_url("png", image_bytes("png", 20))}})["record"]["id"];
  // The second record and its photo must survive, which is why both counts below expect 1 and not
  // 0.
  must_register({{"serialNo", "SN-KEEP01"}, {"photo1", data_url("jpeg", image_bytes("jpeg", 20))}});
  clear_marker();
  auto r = delete_record(t.store(), id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (json{{"deleted", true}}));
  EXPECT_EQ(records(), 1);
  EXPECT_EQ(photos(), 1);
  EXPECT_EQ(t.marker(), "delete");

  // Deleting the same id again reports not found, so a caller can tell a repeated call from the
  // one that did the work.
  auto again = delete_record(t.store(), id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), ApiError::not_found("档案不存在"));
}

}  // namespace
}  // namespace vantor::store
