// The archive index "记录索引.json" written straight from the rows: the JSON array of every record's public view,
// pretty-printed with two-space indentation and keys in ascending byte order, byte for byte what the JSON
// library's dump(2) of the same array of http::public_record objects gives. Internal to the archive library.
#pragma once

#include <string>
#include <string_view>

#include "store/records.h"

namespace vantor::archive::detail {

// Appends `text` as a JSON string: UTF-8 kept as it is, quotation mark, backslash and control characters escaped,
// invalid UTF-8 replaced by U+FFFD, exactly as the JSON library writes it.
void append_json_string(std::string& out, std::string_view text);

// Builds the index in pieces: begin, one entry per record in list order, end. The pieces concatenated are the
// whole file; a caller may write out and clear `out` between calls.
class IndexText {
 public:
  explicit IndexText(std::string& out) : out_(out) {}
  // REQUIRES: store::is_record_id(row.id) (links are built from it without escaping).
  void add(const store::RecordRow& row);
  void finish();

 private:
  std::string& out_;
  bool any_ = false;
};

}  // namespace vantor::archive::detail
