// The station's one-sheet XLSX writer, shared by the register's spreadsheet export and other tabular downloads.
// Any thread; the work is blocking file I/O.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/time.h"
#include "platform/owned_file.h"
#include "store/api_error.h"

namespace vantor::archive {

inline constexpr const char* kSpreadsheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

struct XlsxColumn {
  const char* header;
  double width;  // in characters
};

// The number format of date-time cells.
inline constexpr const char* kXlsxDateTimeFormat = "yyyy-mm-dd hh:mm:ss";

// A cell: text, a number written as a number, or a local date and time written as a date-time value shown with
// kXlsxDateTimeFormat.
using XlsxCell = std::variant<std::string, double, LocalDateTime>;

// Fills `cells` (cleared by the caller, one per column) with the next row; false when there are no more rows.
using XlsxRows = std::function<bool(std::vector<XlsxCell>& cells)>;

// A workbook of one sheet, built into a new unlinked file in `dir` and ready to read from offset 0: the header row
// bold, white on blue and frozen, the column widths, an autofilter over every row written. Rows are streamed to a
// scratch file in `dir` as they come, so memory does not grow with their number. Errors are Internal with the
// writer's text.
store::Result<platform::OwnedFile> build_xlsx_table(const std::filesystem::path& dir, std::span<const XlsxColumn> columns,
                                          const XlsxRows& next_row);

}  // namespace vantor::archive
