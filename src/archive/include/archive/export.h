// The two exports: the ZIP archive package ("/api/export/archive") and the XLSX register ("/api/export/excel").
// Runs on the database thread. The file is built one record at a time into an unlinked temporary file, so memory
// stays bounded by a few records whatever the selection, and nothing of a failed export remains.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/api_error.h"
#include "store/records.h"
#include "platform/owned_file.h"
#include "store/registry_store.h"

namespace vantor::archive {

using store::ApiError;
using store::Result;

enum class ExportKind { Package, Spreadsheet };

// A finished export: an open, unlinked file (read it from offset 0; it vanishes when the descriptor closes), its
// size in bytes, and how to offer it.
struct ExportFile {
  platform::OwnedFile file;
  std::string content_type;     // "application/zip" or the spreadsheet type
  // What the download is called: by build_export "Vantor-archive.zip" or "Vantor-records.xlsx"; by the endpoint
  // operations "Vantor-档案库-{yyyymmdd}-{n}条.zip" or "Vantor-登记记录-{yyyymmdd}-{n}条.xlsx" (the station's local
  // date and the number of records), with `ascii_name` "Vantor-archive-{yyyymmdd}-{n}.zip" or
  // "Vantor-records-{yyyymmdd}-{n}.xlsx" for clients that cannot take a UTF-8 name.
  std::string attachment_name;
  std::string ascii_name;
};

// The refusal of a selection of more than 10,000 records (ids or the matches of a query).
extern const char* const kTooManyForExport;

// The endpoint operations: `body` is the request's JSON body (absent when there was none). Applies the selection
// rules (parse_export_selection), fetches the records (a missing id, or a query that now matches nothing →
// BadRequest "选择的档案已不存在，请刷新记录"; a query matching more than 10,000 → kTooManyForExport), orders them
// like the record list and builds the file. A failure while building is Internal "导出失败：" + message.
Result<ExportFile> export_archive_package(store::RegistryStore& store, const std::optional<nlohmann::json>& body);
Result<ExportFile> export_spreadsheet(store::RegistryStore& store, const std::optional<nlohmann::json>& body);

// What an export selects: the listed records, or every record the record list finds for a search text.
struct ExportSelection {
  std::vector<std::string> ids;      // distinct, in request order; empty for a query
  std::optional<std::string> query;  // the search text, trimmed as the list trims it ("" selects every record)
};

// The selection step alone. The body is an object with exactly one of `ids` (an array of 1 to 10,000 record ids:
// more → kTooManyForExport, an element that is not one → "档案 ID 无效"; duplicates dropped) and `query` (a string);
// anything else (no body, no object, neither or both members, a wrong type, an empty array) → BadRequest
// "请先勾选要导出的档案".
Result<ExportSelection> parse_export_selection(const std::optional<nlohmann::json>& body);

// The ids a selection stands for: its own, or the matches of its query in list order (the query's errors and
// limit as for the endpoint operations).
Result<std::vector<std::string>> selected_ids(store::RegistryStore& store, const ExportSelection& selection);

// A generous estimate of the finished file's size in bytes, from the selected records' stored photo sizes: the
// package holds each photo once as a file and once base64-encoded in its card. Unknown ids count as empty records.
Result<std::uint64_t> estimate_export_size(store::RegistryStore& store, const std::vector<std::string>& ids,
                                           ExportKind kind);

// Builds the file from records already ordered (createdAt descending, then id descending). Errors are those of
// the records (BadRequest "SN 无效", "档案 ID 无效", "照片格式无效"), of photo reads, or Internal with the writer's
// text; the endpoint operations add the "导出失败：" prefix.
Result<ExportFile> build_export(store::RegistryStore& store, const std::vector<store::RecordView>& records,
                                ExportKind kind);

}  // namespace vantor::archive
