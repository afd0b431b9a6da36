/*
 * Writes the index as a JSON array and keeps a layout of it: the sort key and byte size of each
 * entry. IndexText builds the text from rows, read_index_layout recovers the layout from an
 * existing file, and splice_index uses it to make the next file, copying unchanged entries as
 * bytes and formatting only changed records. All three rely on the same exact form: "[\n", entries
 * separated by ",\n", then "\n]", or "[]" when there are none. A change to the indentation or
 * separators in one place has to be made in all of them.
 */
#include "index_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <utility>
#include <nlohmann/json.hpp>

#include "file_util.h"
#include "records/station.h"

namespace vantor::archive::detail {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` whose lead byte is >= 0x80, or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not well formed).
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The size test comes first, so a sequence cut off at the end of the text is rejected without
  // reading past it.
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below 0xA0 would encode a code point under U+0800, which has a shorter form.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // Stopping at 0x9F keeps out the surrogates, which begin at U+D800 (ED A0 80).
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point, so a higher second byte is refused.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// True when the library would write `text` between quotation marks unchanged.
bool verbatim(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Returning false only sends the text to the library's writer, so being too strict costs
      // time, while being too lax would produce broken JSON.
      if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return false;
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void member(std::string& out, std::string_view key) {
  out += "    \"";
  out += key;
  out += "\": ";
}

void string_member(std::string& out, std::string_view key, std::string_view value, bool last = false) {
  member(out, key);
  append_json_string(out, value);
  out += last ? "\n" : ",\n";
}

// A member whose value is a path made of fixed parts and the record id (already known to be plain ASCII).
void link_member(std::string& out, std::string_view key, std::initializer_list<std::string_view> parts) {
  // Nothing is escaped here, so a part containing a quotation mark or backslash would break the
  // JSON. The comma is unconditional, so this cannot write an entry's last member.
  member(out, key);
  out += '"';
  for (std::string_view p : parts) out += p;
  out += "\",\n";
}

}  // namespace

// Ordinary text costs one scan and one copy, without building a json value. In the fallback,
// invalid UTF-8 is replaced by U+FFFD instead of making dump throw.
void append_json_string(std::string& out, std::string_view text) {
  if (verbatim(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Rare (control characters, quotation marks, invalid UTF-8): the library's own writer decides.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}


// The key is created_at, a NUL and the id. NUL sorts below every other byte, so comparing whole
// keys compares the dates first and then the ids, provided created_at holds no NUL itself. Entries
// store 32-bit offsets into `keys`, which stay valid when the string reallocates but limit it to 4
// GiB. `size` excludes the separator between entries.
void IndexLayout::add(std::string_view created_at, std::string_view id, std::uint32_t size) {
  const auto at = static_cast<std::uint32_t>(keys.size());
  keys += created_at;
  keys += '\0';
  keys += id;
  entries.push_back({at, static_cast<std::uint32_t>(keys.size() - at), size});
}

// The change time is compared because, unlike the modification time, a program cannot simply set
// it back. The layout's `file` therefore has to be taken after the last operation that touches the
// inode.
bool same_index_file(const IndexLayout& layout, const struct stat& st) {
  const struct stat& f = layout.file;
  return S_ISREG(st.st_mode) && st.st_dev == f.st_dev && st.st_ino == f.st_ino && st.st_size == f.st_size &&
         st.st_ctim.tv_sec == f.st_ctim.tv_sec && st.st_ctim.tv_nsec == f.st_ctim.tv_nsec;
}

// Members in ascending byte order, as records::public_record builds them.
void append_index_entry(std::string& out, const store::RecordRow& row) {
  out += "  {\n";
  const std::string_view id = row.id;
  link_member(out, "archiveUrl", {records::kCardPagePrefix, id});
  string_member(out, "createdAt", row.created_at);
  link_member(out, "downloadArchiveUrl", {records::kRecordApiPrefix, id, records::kCardDownloadSuffix});
  string_member(out, "id", id);
  string_member(out, "modelName", row.model_name);
  string_member(out, "ownerName", row.owner_name);
  if (row.photo1) {
    link_member(out, "photo1Url", {records::kRecordApiPrefix, id, records::kPhotoInfix, "1"});
  } else {
    member(out, "photo1Url");
    out += "null,\n";
  }
  if (row.photo2) {
    link_member(out, "photo2Url", {records::kRecordApiPrefix, id, records::kPhotoInfix, "2"});
  } else {
    member(out, "photo2Url");
    out += "null,\n";
  }
  link_member(out, "qrUrl", {records::kStationOrigin, records::kCardPagePrefix, id});
  string_member(out, "serialNo", row.serial_no);
  string_member(out, "source", "local-vantor-registry");
  string_member(out, "uasCode", row.uas_code, true);
  // No newline or comma follows: separators belong to the callers, and the recorded entry size
  // runs from the first space to this brace.
  out += "  }";
}

namespace {

// The value of the string member that starts at `prefix` (its line's newline, indentation, name and opening quotation
// mark) inside one entry's text; empty when missing or when the writer escaped it.
std::string_view plain_member(std::string_view entry, std::string_view prefix) {
  // The prefix starts with a raw newline, which JSON strings can hold only in escaped form, so
  // text inside another member's value cannot match it.
  const auto at = entry.find(prefix);
  if (at == std::string_view::npos) return {};
  const auto value = entry.substr(at + prefix.size());
  const auto end = value.find('"');
  // In a value such as a\"b the first quotation mark found is the escaped one; the backslash
  // before it gives that away and the value is refused rather than cut short.
  if (end == std::string_view::npos || value.substr(0, end).find('\\') != std::string_view::npos) return {};
  return value.substr(0, end);
}

}  // namespace

std::optional<IndexLayout> read_index_layout(int fd, const struct stat& st) {
  constexpr std::string_view kEntryStart = "  {\n", kEntryEnd = "\n  }";
  // The shortest index is "[]", two bytes.
  if (!S_ISREG(st.st_mode) || st.st_size < 2) return std::nullopt;
  MappedFile file(fd, static_cast<std::size_t>(st.st_size));
  if (!file.ok()) return std::nullopt;
  const std::string_view text = file.text();
  IndexLayout layout;
  layout.file = st;
  if (text == "[]") return layout;
  if (!text.starts_with("[\n")) return std::nullopt;
  // These views point into the mapping, which lives until the function returns; the layout takes
  // its own copy of each key.
  std::string_view previous_created, previous_id;
  for (std::size_t at = 2;;) {
    if (text.substr(at, kEntryStart.size()) != kEntryStart) return std::nullopt;
    // Line breaks inside values are escaped, so the first match is the end of this entry.
    const auto end = text.find(kEntryEnd, at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view entry = text.substr(at, end + kEntryEnd.size() - at);
    const auto created = plain_member(entry, "\n    \"createdAt\": \"");
    const auto id = plain_member(entry, "\n    \"id\": \"");
    // A NUL in createdAt would make the key split at the wrong place later on.
    if (created.empty() || created.find('\0') != std::string_view::npos || !store::is_record_id(id))
      return std::nullopt;
    // List order is descending (createdAt, id), the key's byte order.
    if (!layout.entries.empty() && std::pair(created, id) >= std::pair(previous_created, previous_id))
      return std::nullopt;
    previous_created = created;
    previous_id = id;
    layout.add(created, id, static_cast<std::uint32_t>(entry.size()));
    // With a first entry of 300 bytes, `at` goes from 2 to 302, where either the closing "\n]" or
    // a separator must stand, and the next entry starts at 304.
    at += entry.size();
    if (text.substr(at) == "\n]") return layout;
    if (text.substr(at, 2) != ",\n") return std::nullopt;
    at += 2;
  }
}

// Rows must arrive in list order, descending by createdAt and then id: nothing is sorted here, and
// read_index_layout rejects a file in another order. The separator goes in before `start` is
// taken, so it is not counted in the entry's size.
void IndexText::add(const store::RecordRow& row) {
  out_ += any_ ? ",\n" : "[\n";
  any_ = true;
  const std::size_t start = out_.size();
  append_index_entry(out_, row);
  if (layout_ != nullptr) layout_->add(row.created_at, row.id, static_cast<std::uint32_t>(out_.size() - start));
}

void IndexText::finish() { out_ += any_ ? "\n]" : "[]"; }

namespace {

// Copies `length` bytes at `offset` of `in` to the current position of `out`, inside the kernel where it can.
// Returns 0 or errno; EIO when `in` ends early.
int copy_range(int in, std::uint64_t offset, std::uint64_t length, int out) {
  auto at = static_cast<off64_t>(offset);
  while (length > 0) {
    // The input offset is passed by pointer, so `in` keeps its own file position, while `out`
    // advances. Both `at` and `length` stay current, so the fallback below can take over even
    // after part of the range has been copied.
    const ssize_t n = ::copy_file_range(in, &at, out, nullptr, length, 0);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return errno;
    break;  // not between these files: read and write instead
  }
  // The buffer is at most 1 MiB, and smaller when less than that remains.
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)), '\0');
  while (length > 0) {
    const ssize_t n = ::pread(in, buf.data(), std::min<std::size_t>(buf.size(), length), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    if (int err = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return err;
    at += n;
    length -= static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace

// Expects `old` to describe the bytes of `old_fd` exactly, since offsets are computed from its
// sizes and never checked against the file. Output goes to the current position of `out_fd`, in
// order. `changed` may be unsorted and hold duplicates.
store::Result<IndexLayout> splice_index(store::RegistryStore& store, int old_fd, const IndexLayout& old,
                                        const std::vector<std::string>& changed, int out_fd,
                                        const std::filesystem::path& out_path) {
  // Sorted for the binary search below; a duplicate left in would give its record two entries.
  std::vector<std::string> ids = changed;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // An entry of the new file: the old file's entry at `offset`, or fresh text (offset -1 - its index in `texts`).
  struct Piece {
    // A view into `keys` or `old.keys`, neither of which may change while pieces are in use.
    std::string_view key;
    std::uint32_t size;
    std::int64_t offset;
  };
  std::vector<std::string> keys, texts;
  keys.reserve(ids.size());
  texts.reserve(ids.size());
  for (const auto& id : ids) {
    store::Result<void> bad;
    // An id for which the callback does not run, without an error, adds no text; as its old entry
    // is dropped below, it disappears from the index. The callback cannot return an error itself,
    // so it leaves one in `bad`.
    VANTOR_TRY(store::visit_record(store, id, [&](const store::RecordRow& row) {
      if (!store::is_record_id(row.id)) {
        bad = store::ApiError::bad_request("档案 ID 无效");
        return;
      }
      keys.push_back(std::string(row.created_at) + '\0' + std::string(row.id));
      append_index_entry(texts.emplace_back(), row);
    }));
    VANTOR_TRY(std::move(bad));
  }
  const auto later = [](const Piece& a, const Piece& b) { return a.key > b.key; };
  std::vector<Piece> added;
  // Text 0 gets offset -1, text 1 gets -2 and so on, so the sign alone tells fresh text from old
  // bytes.
  for (std::size_t i = 0; i < texts.size(); ++i)
    added.push_back({keys[i], static_cast<std::uint32_t>(texts[i].size()), -1 - static_cast<std::int64_t>(i)});
  std::sort(added.begin(), added.end(), later);

  std::vector<Piece> kept;
  kept.reserve(old.entries.size());
  std::int64_t offset = 2;  // after "[\n"
  for (const auto& e : old.entries) {
    const std::string_view key = old.key(e);
    const std::string_view id = key.substr(key.find('\0') + 1);
    // The old entry of a changed id is left out even if its key is the same, so a record cannot
    // appear both as kept and as added.
    if (!std::binary_search(ids.begin(), ids.end(), id, std::less<>{})) kept.push_back({key, e.size, offset});
    // Advances past dropped entries too. Sizes of 300 and 310 put the entries at 2 and 304, and a
    // third at 616.
    offset += static_cast<std::int64_t>(e.size) + 2;
  }
  std::vector<Piece> pieces;
  pieces.reserve(kept.size() + added.size());
  // Both inputs must already be in descending key order: `added` was sorted above, and `kept`
  // inherits the order of the old layout.
  std::merge(kept.begin(), kept.end(), added.begin(), added.end(), std::back_inserter(pieces), later);
  kept = {};

  // Runs of old entries that stand together in the old file are copied as one range, separators included.
  std::string text = pieces.empty() ? "[]" : "[\n";
  std::int64_t run_begin = -1, run_end = 0;
  // Writes the pending text before the range, because that text stands ahead of it in the new
  // file. Without an open run it does nothing, and fresh entries keep gathering in `text`.
  const auto put_run = [&]() -> int {
    if (run_begin < 0) return 0;
    int err = write_all(out_fd, text);
    text.clear();
    if (err == 0)
      err = copy_range(old_fd, static_cast<std::uint64_t>(run_begin), static_cast<std::uint64_t>(run_end - run_begin),
                       out_fd);
    run_begin = -1;
    return err;
  };
  int err = 0;
  for (std::size_t i = 0; i < pieces.size() && err == 0; ++i) {
    const Piece& p = pieces[i];
    // The 2 is the separator's length. A run over 2 to 302 is extended by an entry of 310 bytes at
    // 304, and then 612 bytes are copied at once. A dropped or inserted entry in between ends the
    // run.
    if (p.offset >= 0 && run_begin >= 0 && p.offset == run_end + 2) {
      run_end = p.offset + p.size;
      continue;
    }
    err = put_run();
    if (i > 0) text += ",\n";
    if (p.offset >= 0) {
      run_begin = p.offset;
      run_end = p.offset + p.size;
    } else {
      text += texts[static_cast<std::size_t>(-1 - p.offset)];
    }
  }
  // The loop leaves its last run open, and it has to be written before the closing bracket.
  if (err == 0) err = put_run();
  if (!pieces.empty()) text += "\n]";
  if (err == 0) err = write_all(out_fd, text);
  if (err != 0) return io_error(out_path, err);

  // Describes the new file in the order just written, so it can serve as `old` for the next
  // splice. Its `file` is not set here; the caller has to fill it in before same_index_file can
  // use it.
  IndexLayout layout;
  layout.keys.reserve(old.keys.size() + 128 * keys.size());
  layout.entries.reserve(pieces.size());
  for (const Piece& p : pieces) {
    const std::size_t nul = p.key.find('\0');
    layout.add(p.key.substr(0, nul), p.key.substr(nul + 1), p.size);
  }
  return layout;
}

}  // namespace vantor::archive::detail
