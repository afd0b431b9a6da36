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
  std::string attachment_name;  // "Vantor-archive.zip" or "Vantor-records.xlsx"
};

// The endpoint operations: `body` is the request's JSON body (absent when there was none). Applies the selection
// rules (an object whose `ids` holds 1..5000 record ids; "请先勾选要导出的档案", "档案 ID 无效"), drops duplicate
// ids, fetches the records (a missing one → BadRequest "选择的档案已不存在，请刷新记录"), orders them like the
// record list and builds the file. A failure while building is Internal "导出失败：" + message.
Result<ExportFile> export_archive_package(store::RegistryStore& store, const std::optional<nlohmann::json>& body);
Result<ExportFile> export_spreadsheet(store::RegistryStore& store, const std::optional<nlohmann::json>& body);

// The selection step alone: the distinct ids in request order.
Result<std::vector<std::string>> parse_export_selection(const std::optional<nlohmann::json>& body);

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
