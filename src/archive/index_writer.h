// The archive index "记录索引.json" written straight from the rows: the JSON array of every record's public view,
// pretty-printed with two-space indentation and keys in ascending byte order, byte for byte what the JSON
// library's dump(2) of the same array of records::public_record objects gives. Internal to the archive library.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace vantor::archive::detail {

// Appends `text` as a JSON string: UTF-8 kept as it is, quotation mark, backslash and control characters escaped,
// invalid UTF-8 replaced by U+FFFD, exactly as the JSON library writes it.
void append_json_string(std::string& out, std::string_view text);

// Where each entry of an index file lies, so that the next index can copy the entries that did not change instead
// of formatting every row again. The file is "[\n", the entries joined by ",\n", then "\n]"; "[]" when empty.
struct IndexLayout {
  struct Entry {
    std::uint32_t key_at = 0;  // in `keys`
    std::uint32_t key_size = 0;
    std::uint32_t size = 0;  // bytes from the entry's "  {" to its "  }"
  };
  // Each entry's key, back to back: created_at, NUL, id. List order is descending byte order of the key.
  std::string keys;
  std::vector<Entry> entries;  // in list order
  // The file as fstat saw it once it had its name. Any later write, truncation or rename of it changes its ctime.
  struct stat file {};
  // Only `file` is known (an index the manifest vouched for at start): the entries are read back from the file when
  // it is next spliced.
  bool entries_unread = false;

  std::string_view key(const Entry& e) const { return std::string_view(keys).substr(e.key_at, e.key_size); }
  void add(std::string_view created_at, std::string_view id, std::uint32_t size);
};

// True when `st` is the file `layout` was recorded from, unchanged since.
bool same_index_file(const IndexLayout& layout, const struct stat& st);

// The layout of the index file open as `fd`, whose fstat is `st`, read back from its text: nullopt when the text is
// not laid out as IndexText writes it (an entry out of order, or its createdAt or id missing, escaped or not valid).
std::optional<IndexLayout> read_index_layout(int fd, const struct stat& st);

// Builds the index in pieces: begin, one entry per record in list order, end. The pieces concatenated are the
// whole file; a caller may write out and clear `out` between calls. With `layout`, each entry is recorded there.
class IndexText {
 public:
  explicit IndexText(std::string& out, IndexLayout* layout = nullptr) : out_(out), layout_(layout) {}
  // REQUIRES: store::is_record_id(row.id) (links are built from it without escaping).
  void add(const store::RecordRow& row);
  void finish();

 private:
  std::string& out_;
  IndexLayout* layout_;
  bool any_ = false;
};

// Appends the entry of one record, from its "  {" to its "  }". REQUIRES: store::is_record_id(row.id).
void append_index_entry(std::string& out, const store::RecordRow& row);

// Writes to `out_fd` the index after the records `changed` were written (inserted, edited or deleted), copying every
// other entry from `old_fd`, which holds the file `old` describes. `out_path` names `out_fd` in errors. Returns the new file's
// entries; their `file` is for the caller to record once the file has its name. Runs one query per changed id.
store::Result<IndexLayout> splice_index(store::RegistryStore& store, int old_fd, const IndexLayout& old,
                                        const std::vector<std::string>& changed, int out_fd,
                                        const std::filesystem::path& out_path);

}  // namespace vantor::archive::detail
