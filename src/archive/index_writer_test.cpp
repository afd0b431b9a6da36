/*
 * Checks the index text and its recorded layout by producing each in two ways. The same rows go
 * through IndexText and through the JSON library, and the two strings must match byte for byte,
 * with awkward text in several fields. The layout tests put index text in a memory file, read its
 * layout back and compare keys, offsets and sizes with what IndexText recorded while writing.
 * Damaged or misordered texts take the same path and must yield no layout.
 */
#include "index_writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "records/station.h"

namespace vantor::archive::detail {
namespace {

using nlohmann::json;

// The index as the JSON library writes it from the records' public views.
std::string library_index(const std::vector<store::RecordRow>& rows) {
  json array = json::array();
  for (const auto& r : rows) {
    // The library's default object type keeps its keys sorted, so the order in which the fields
    // are listed here has no effect on the text.
    json view = {{"id", r.id},           {"serialNo", r.serial_no}, {"uasCode", r.uas_code},
                 {"modelName", r.model_name}, {"ownerName", r.owner_name}, {"createdAt", r.created_at},
                 {"photo1", r.photo1},   {"photo2", r.photo2}};
    array.push_back(records::public_record(view));
  }
  // The library's default handler throws on invalid UTF-8, which the cases below contain on
  // purpose; with replace it writes U+FFFD instead.
  return array.dump(2, ' ', false, json::error_handler_t::replace);
}

// The rows go in as given, unsorted, so a test can also build an index in the wrong list order.
std::string streamed_index(const std::vector<store::RecordRow>& rows) {
  std::string out;
  IndexText index(out);
  for (const auto& r : rows) index.add(r);
  index.finish();
  return out;
}

TEST(IndexText, SameBytesAsTheJsonLibrary) {
  const std::string id = "0123456789abcdef0123456789abcdef0123";
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", "Model X-1"},
      {"empty", ""},
      {"chinese and emoji", "测试登记人 🚁"},
      {"quotation mark and backslash", "a\"b\\c"},
      {"short escapes", "\b\f\n\r\t"},
      {"other control characters", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0')},
      {"html", "<b>&'</b>"},
      {"invalid: lone continuation", "a\x80z"},
      {"invalid: truncated sequence at the end", "ab\xe6\xb5"},
      {"invalid: overlong slash", "\xc0\xaf"},
      {"invalid: surrogate", "\xed\xa0\x80"},
      {"invalid: above U+10FFFF", "\xf4\x90\x80\x80"},
      {"invalid: lead byte then ASCII", "\xe6z\xe6\xb5z"},
      {"largest code point", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, json(c.text).dump(-1, ' ', false, json::error_handler_t::replace));
    // Between them the two rows put the case's text in the serial number, model name, owner name
    // and createdAt, and they bring in the separator between entries.
    const std::vector<store::RecordRow> rows = {
        {id, "SN-000001", "FPV00000001", c.text, "", "2026-05-01T08:30:00.000Z", true, false},
        {id, c.text, "FPV00000002", "m", c.text, c.text, false, true},
    };
    EXPECT_EQ(streamed_index(rows), library_index(rows));
  }
}

TEST(IndexText, EmptyAndSingleRegister) {
  EXPECT_EQ(streamed_index({}), "[]");
  const std::vector<store::RecordRow> one = {
      {"ffffffffffffffffffffffffffffffffffff", "SN-1234567", "FPV12345678", "", "", "t", false, false}};
  EXPECT_EQ(streamed_index(one), library_index(one));
}

// The layout read back from an index file, or nullopt; `text` is put in a memory file.
std::optional<IndexLayout> layout_read_back(std::string_view text) {
  platform::UniqueFd fd(::memfd_create("index", MFD_CLOEXEC));
  EXPECT_TRUE(fd) << errno;
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  struct stat st {};
  // The size in `st` is right only after the write. The write also leaves the file offset at the
  // end, so the reader has to find the start of the text by itself.
  EXPECT_EQ(::fstat(fd.get(), &st), 0);
  return read_index_layout(fd.get(), st);
}

// An index the station did not write in this process (one the manifest vouched for at start) yields the very
// layout its writer recorded; any text not laid out that way yields none, so the caller formats the index afresh.
TEST(IndexLayout, ReadBackFromTheFileEqualsTheWritersOwn) {
  auto row = [](std::string_view id, std::string_view created, std::string_view owner = "登记人") {
    return store::RecordRow{id, "SN-000001", "FPV00000001", "型号 \"X\"", owner, created, true, false};
  };
  // In list order: createdAt descending, equal times by id descending; a createdAt that is a prefix of another.
  const std::vector<store::RecordRow> rows = {
      row("ffffffffffffffffffffffffffffffffffff", "2026-05-01T08:30:00.000Z", "a\n  }\nb"),
      row("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "2026-05-01T08:30:00.000Z"),
      row("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "2026-05-01T08:30:00.000Z"),
      row("cccccccccccccccccccccccccccccccccccc", "2026-05-01T08:30:00"),
      row("dddddddddddddddddddddddddddddddddddd", "2025-12-31T23:59:59.999Z"),
  };
  // Zero rows give the special form "[]", one row has no separator, and five rows cover the
  // ordering.
  for (std::size_t n : {0, 1, 5}) {
    SCOPED_TRACE(n);
    std::string text;
    IndexLayout written;
    IndexText index(text, &written);
    for (std::size_t i = 0; i < n; ++i) index.add(rows[i]);
    index.finish();
    const auto read = layout_read_back(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->keys, written.keys);
    ASSERT_EQ(read->entries.size(), written.entries.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Keys lie back to back: the first is 24 bytes of time, a NUL and 36 of id, so the second
      // entry's key_at is 61.
      EXPECT_EQ(read->entries[i].key_at, written.entries[i].key_at);
      EXPECT_EQ(read->entries[i].key_size, written.entries[i].key_size);
      EXPECT_EQ(read->entries[i].size, written.entries[i].size);
    }
    EXPECT_FALSE(read->entries_unread);
  }

  const std::string whole = streamed_index(rows);
  struct Case {
    const char* name;
    std::string text;
  };
  auto with = [&](auto change) {
    std::string t = whole;
    change(t);
    return t;
  };
  // Keys must strictly descend, so an entry repeated is refused like one out of order. The
  // createdAt case swaps 11 bytes for 11, which leaves every size as it was and changes only the
  // field's name.
  const std::vector<Case> refused = {
      {"out of order", streamed_index({rows[1], rows[0], rows[2]})},
      {"the same entry twice", streamed_index({rows[1], rows[1]})},
      {"escaped createdAt", streamed_index({row(rows[0].id, "2026\"05")})},
      {"not a record id", streamed_index({row("not-an-id", "2026-05-01T08:30:00.000Z")})},
      {"truncated", whole.substr(0, whole.size() - 1)},
      {"cut between entries", whole.substr(0, whole.find(",\n")) + "\n"},
      {"bytes after the end", whole + "\n"},
      {"createdAt missing", with([](std::string& t) { t.replace(t.find("\"createdAt\""), 11, "\"created\"  "); })},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(layout_read_back(c.text).has_value());
  }
}

}  // namespace
}  // namespace vantor::archive::detail
