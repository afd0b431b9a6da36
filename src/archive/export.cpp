/*
 * Turns a selection of register records into a download: a ZIP package of HTML cards, photos and a
 * JSON listing, or an XLSX table. A request body is parsed into either ids or a query, the records
 * are loaded and sorted newest first, and the result is written to a file without a name. The ZIP
 * side registers callbacks with libzip, so cards and photos are rendered only while the archive is
 * being closed; whatever those callbacks refer to has to live until then. Both formats end by
 * measuring and rewinding the file before it is handed out. Errors travel as Result values, and
 * exceptions are turned into them at the build functions.
 */
#include "archive/export.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "archive/archive.h"
#include "archive/xlsx_table.h"
#include "common/text.h"
#include "common/time.h"
#include "file_util.h"

namespace vantor::archive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using store::RecordView;
using store::RegistryStore;

constexpr std::size_t kMaxExportRecords = 10'000;
constexpr zip_uint32_t kDeflateLevel = 6;
constexpr std::string_view kPackageReadme = "每个档案卡 HTML 均包含照片，可离线打开。照片原件见照片目录。";
constexpr const char* kZipType = "application/zip";

// A file in `dir` that has no name: no other process can open it, and it is gone once the descriptor closes,
// whatever happens to this process. Exports live on the data root's disk, not in memory.
Result<platform::OwnedFile> open_unlinked_file(const fs::path& dir) {
  // An existing directory is no error here; ec is set only when the path can't be made or is
  // something else.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return detail::io_error(dir, ec);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A kernel that doesn't know O_TMPFILE sees a directory opened for writing and answers EISDIR.
    // These three codes lead to the fallback, while others, such as a full disk or missing
    // permission, are reported at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return detail::io_error(dir, errno);
    // Filesystems without O_TMPFILE: a private name that is removed at once.
    std::string name = (dir / "export-XXXXXX").string();
    // mkostemp replaces the X characters in place, so afterwards `name` holds the real path that
    // has to be unlinked.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return detail::io_error(dir, errno);
    ::unlink(name.c_str());
  }
  // The size is 0 for now; finish_file puts in the real one after the content is written.
  return platform::OwnedFile(fd, 0);
}

// Serves both as the place of the unnamed export file and as the scratch directory of the
// spreadsheet writer.
fs::path export_directory(const RegistryStore& store) { return store.data_root / "registry" / "data"; }

// Has to run after the last write. It takes the length from the file itself, because the writers
// work on the bare descriptor and the OwnedFile still carries the 0 it was opened with.
Result<void> finish_file(platform::OwnedFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || ::lseek(file.fd(), 0, SEEK_SET) != 0)
    return ApiError::internal(std::string("导出文件：") + std::strerror(errno));
  // The descriptor is released before it is wrapped again, so that two owners never hold it at the
  // same time.
  const int fd = file.release();
  file = platform::OwnedFile(fd, static_cast<std::uint64_t>(st.st_size));
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// ZIP package. libzip writes every entry at zip_close; each entry is a lazy source that produces its bytes when
// libzip opens it and drops them when libzip closes it, so only one entry is held in memory at a time.

struct PackageBuild;

// The user data of one libzip source. libzip keeps its raw address, so an entry is held through a
// unique_ptr, whose target stays put when the vector of entries grows.
struct LazyEntry {
  PackageBuild* build = nullptr;
  std::function<Result<std::string>()> produce;
  std::string data;
  bool loaded = false;
  std::optional<std::size_t> size;  // known after the first load; libzip asks again once the entry is written
  std::size_t pos = 0;
  zip_error_t error{};
};

struct PackageBuild {
  std::vector<std::unique_ptr<LazyEntry>> entries;
  std::optional<ApiError> failure;  // the first error of a lazy entry, reported instead of libzip's text
  std::time_t export_time = 0;
};

// Makes the entry's bytes present, doing nothing if they already are. It can run more than once in
// an entry's life, since release_entry drops the bytes but keeps `size`.
bool load_entry(LazyEntry& e) {
  if (e.loaded) return true;
  try {
    auto r = e.produce();
    // The size has already been told to libzip, so a later load must match it: a card of 5000
    // bytes at the first load and 5001 at the next fails the export instead of giving an entry
    // that contradicts its header.
    if (r.ok() && e.size && r.value().size() != *e.size) r = ApiError::internal("导出内容在写入期间改变");
    if (!r.ok()) {
      if (!e.build->failure) e.build->failure = std::move(r).error();
      zip_error_set(&e.error, ZIP_ER_INTERNAL, 0);
      return false;
    }
    e.data = std::move(r).value();
    e.size = e.data.size();
  } catch (const std::exception& ex) {
    // Exceptions stop here because the caller is libzip, and a C++ exception must not pass through
    // its C frames.
    if (!e.build->failure) e.build->failure = ApiError::internal(ex.what());
    zip_error_set(&e.error, ZIP_ER_MEMORY, 0);
    return false;
  }
  e.loaded = true;
  e.pos = 0;
  return true;
}

void release_entry(LazyEntry& e) {
  // Swapping with an empty string gives the memory back; clear() would usually keep the capacity,
  // and the buffers would add up over the entries.
  std::string().swap(e.data);
  e.loaded = false;
  e.pos = 0;
}

// Answers libzip's commands for one entry. A negative result means failure, after which libzip
// fetches the details with ZIP_SOURCE_ERROR, so each failing branch has to leave them in
// `e.error`.
zip_int64_t entry_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& e = *static_cast<LazyEntry*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      // The list ends with -1. Seeking isn't offered, so libzip reads an entry from front to back
      // after each open.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &e.error);
      // A STAT before the first OPEN has to produce the content to know its length. The bytes stay
      // loaded, so the OPEN that follows doesn't produce them again; a STAT after CLOSE is
      // answered from `size` alone.
      if (!st || (!e.size && !load_entry(e))) return -1;
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      st->size = *e.size;
      st->mtime = e.build->export_time;
      return sizeof(*st);
    }
    case ZIP_SOURCE_OPEN:
      if (!load_entry(e)) return -1;
      e.pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // At the end n is 0, which tells libzip that the entry is complete. With 10000 bytes and a
      // buffer of 8192, the calls return 8192, 1808 and 0.
      const std::size_t n = std::min<std::size_t>(len, e.data.size() - e.pos);
      std::memcpy(data, e.data.data() + e.pos, n);
      e.pos += n;
      return static_cast<zip_int64_t>(n);
    }
    // FREE drops the bytes but not the LazyEntry, which belongs to PackageBuild and is still
    // needed for its error state.
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      release_entry(e);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e.error, data, len);
    default:
      zip_error_set(&e.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The archive itself: a writable, seekable source over the unlinked file. It reports "no such file" until the
// archive is committed, so libzip starts a new archive instead of reading one.
struct OutputFile {
  // Borrowed: the caller owns the descriptor and closes it.
  int fd = -1;
  std::uint64_t write_pos = 0;
  std::uint64_t read_pos = 0;
  // The furthest byte written so far, which can lie beyond write_pos after a seek back.
  std::uint64_t size = 0;
  std::uint64_t written_back = 0;  // bytes written when writeback was last started
  bool committed = false;
  zip_error_t error{};
};

// An export's file is written back to disk as it grows, this many bytes at a time: left to pile up, the dirty pages
// of a package of hundreds of megabytes hold up the register's own flushes for up to a second.
constexpr std::uint64_t kWritebackBytes = 8u << 20;

// Answers libzip's commands for the archive file. Reading and writing keep separate positions and
// pass them to pread and pwrite_all, so the descriptor's own offset plays no part.
zip_int64_t output_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& out = *static_cast<OutputFile*>(user);
  // Reads errno, so it has to be called directly after the system call that failed.
  auto fail_errno = [&](int zip_code) {
    zip_error_set(&out.error, zip_code, errno);
    return zip_int64_t{-1};
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT: {
      if (!out.committed) {
        // libzip takes ZIP_ER_READ together with ENOENT as an absent file; another pair would make
        // opening the archive fail.
        zip_error_set(&out.error, ZIP_ER_READ, ENOENT);
        return -1;
      }
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &out.error);
      if (!st) return -1;
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE;
      st->size = out.size;
      return sizeof(*st);
    }
    // Starting, rolling back and removing all come down to an empty file, as there is no temporary
    // copy to drop and no name to unlink.
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      if (::ftruncate(out.fd, 0) != 0) return fail_errno(ZIP_ER_WRITE);
      out.write_pos = out.size = 0;
      out.committed = false;
      return 0;
    case ZIP_SOURCE_WRITE: {
      if (int err = detail::pwrite_all(out.fd, std::string_view(static_cast<const char*>(data), len),
                                       out.write_pos)) {
        zip_error_set(&out.error, ZIP_ER_WRITE, err);
        return -1;
      }
      out.write_pos += len;
      // libzip seeks back to complete an entry's header once its sizes are known, so the end must
      // not follow write_pos down. With size 1000, 30 bytes written at 200 leave write_pos at 230
      // and size at 1000.
      out.size = std::max(out.size, out.write_pos);
      if (out.size - out.written_back >= kWritebackBytes) {
        detail::start_writeback(out.fd);
        out.written_back = out.size;
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      // The offset and its origin arrive in `data`. The helper resolves them against the current
      // position and the size, and sets the error itself when the target is out of range.
      const zip_int64_t pos = zip_source_seek_compute_offset(out.write_pos, out.size, data, len, &out.error);
      if (pos < 0) return -1;
      out.write_pos = static_cast<std::uint64_t>(pos);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(out.write_pos);
    case ZIP_SOURCE_COMMIT_WRITE:
      // The bytes are already in place, so committing only lets STAT report the file as existing.
      out.committed = true;
      return 0;
    case ZIP_SOURCE_OPEN:
      out.read_pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // A short count is fine, and 0 at the end of the file is passed on as the end of the data.
      const ssize_t n = ::pread(out.fd, data, len, static_cast<off_t>(out.read_pos));
      if (n < 0) return fail_errno(ZIP_ER_READ);
      out.read_pos += static_cast<std::uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t pos = zip_source_seek_compute_offset(out.read_pos, out.size, data, len, &out.error);
      if (pos < 0) return -1;
      out.read_pos = static_cast<std::uint64_t>(pos);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(out.read_pos);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&out.error, data, len);
    default:
      zip_error_set(&out.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Compares the exact lower-case type. A type without an extension here makes write_package refuse
// the whole export, since the photo couldn't be given a name.
std::optional<std::string_view> photo_extension(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/png") return "png";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

// The serial number becomes part of entry names, so only ASCII letters, digits and hyphens pass.
// That keeps out path separators, dots and spaces; an empty one is refused because a card would be
// named just ".html".
bool is_file_safe_sn(const json& sn) {
  if (!sn.is_string()) return false;
  const auto& s = sn.get_ref<const std::string&>();
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// Owns the libzip archive together with the state its callbacks use. Call open once, then add for
// each entry, then close; a writer destroyed before a successful close discards the archive.
class ZipWriter {
 public:
  explicit ZipWriter(int fd) { out_.fd = fd; }
  ~ZipWriter() {
    // Discarding comes first: it frees the sources, whose callbacks still touch out_ and the
    // entries.
    if (za_) zip_discard(za_);
    zip_error_fini(&out_.error);
    for (auto& e : build_.entries) zip_error_fini(&e->error);
  }
  // libzip holds the addresses of out_ and of the entries, and each entry points to build_, so a
  // copy would refer to the wrong object.
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Result<void> open(std::time_t export_time) {
    build_.export_time = export_time;
    zip_error_t err;
    zip_error_init(&err);
    zip_error_init(&out_.error);
    zip_source_t* src = zip_source_function_create(output_callback, &out_, &err);
    if (src) za_ = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za_) {
      // The archive takes over the source only when opening succeeds; until then it has to be
      // freed here.
      if (src) zip_source_free(src);
      // The text belongs to `err`, so it is copied before the error is finalised.
      std::string msg = zip_error_strerror(&err);
      zip_error_fini(&err);
      return ApiError::internal(std::move(msg));
    }
    zip_error_fini(&err);
    return {};
  }

  // Adds an entry whose bytes `produce` makes when libzip writes it.
  Result<void> add(const std::string& name, std::function<Result<std::string>()> produce) {
    auto entry = std::make_unique<LazyEntry>();
    entry->build = &build_;
    entry->produce = std::move(produce);
    zip_error_init(&entry->error);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(entry_callback, entry.get(), &err);
    // Stored before the result is checked, so the destructor finalises the entry's error on every
    // path, and the entry outlives the source that points to it.
    build_.entries.push_back(std::move(entry));
    if (!src) {
      std::string msg = zip_error_strerror(&err);
      zip_error_fini(&err);
      return ApiError::internal(std::move(msg));
    }
    zip_error_fini(&err);
    // On success the archive owns the source, on failure it is still ours to free. Without the
    // overwrite flag a name that is already present is an error, so two records with one serial
    // number can't silently replace each other.
    const zip_int64_t index = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return ApiError::internal(zip_strerror(za_));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_mtime(za_, i, build_.export_time, 0) != 0)
      return ApiError::internal(zip_strerror(za_));
    return {};
  }

  // Writes every entry and the central directory.
  Result<void> close() {
    // Success frees the archive, so the pointer is cleared to keep the destructor from discarding
    // it again. After a failure the archive is still open, and the destructor disposes of it.
    if (zip_close(za_) == 0) {
      za_ = nullptr;
      return {};
    }
    if (build_.failure) return *build_.failure;
    return ApiError::internal(zip_strerror(za_));
  }

 private:
  OutputFile out_;
  PackageBuild build_;
  zip_t* za_ = nullptr;
};

// Checks the records and registers their entries first; the producers run inside zip.close() at
// the end. A bad serial number, id or photo type therefore stops the export before any entry is
// written.
Result<void> write_package(RegistryStore& store, const std::vector<RecordView>& records, int fd) {
  ZipWriter zip(fd);
  // Taken once, so that all entries carry the same time however long the export runs.
  VANTOR_TRY(zip.open(std::time(nullptr)));
  VANTOR_TRY(zip.add("档案库/使用说明.txt", [] { return Result<std::string>(std::string(kPackageReadme)); }));

  json listing = json::array();
  for (const RecordView& record : records) {
    const json sn = record.value("serialNo", json());
    if (!is_file_safe_sn(sn)) return ApiError::bad_request("SN 无效");
    const json id = record.value("id", json());
    if (!id.is_string()) return ApiError::bad_request("档案 ID 无效");
    const auto& sn_text = sn.get_ref<const std::string&>();
    const auto& id_text = id.get_ref<const std::string&>();

    // `record` may be captured by reference because the caller's vector outlives close(); loop
    // locals such as sn_text may not.
    VANTOR_TRY(zip.add("档案库/档案卡/" + sn_text + ".html", [&store, &record] {
      return render_record_card(store, record, PhotoMode::Embedded);
    }));

    VANTOR_ASSIGN(auto slots, store::photo_slots(store, id_text));
    // Indexed by slot minus one; a slot without a photo stays null. A record with only a photo in
    // slot 2 is listed as null followed by a path.
    std::array<json, 2> names{json(), json()};
    for (const store::PhotoSlot& info : slots) {
      if (info.slot != 1 && info.slot != 2) continue;
      const auto ext = photo_extension(info.mime_type);
      if (!ext) return ApiError::bad_request("照片格式无效");
      std::string name = "档案库/照片/" + sn_text + "-" + std::to_string(info.slot) + "." + std::string(*ext);
      // id_text and info are copied, since the loop's own variables are gone when this runs. The
      // photo is read afresh then, and its type is compared again because the extension in the
      // entry name was chosen from the earlier one.
      VANTOR_TRY(zip.add(name, [&store, id_text, info]() -> Result<std::string> {
        VANTOR_ASSIGN(auto photo, store::get_photo(store, id_text, info.slot));
        if (!photo || photo->mime_type != info.mime_type) return ApiError::internal("照片在导出期间被修改");
        return std::move(photo->bytes);
      }));
      names[static_cast<std::size_t>(info.slot - 1)] = std::move(name);
    }

    json item = json::object();
    // A member the record lacks is written as null, so the listing's objects keep these keys.
    item["createdAt"] = record.value("createdAt", json());
    // Beside the stored UTC time, the time as the operator's clock read it (the cards show the same).
    if (const auto created = store::string_member(record, "createdAt"); local_date_time(created)) {
      item["createdAtLocal"] = format_local_datetime(created);
    }
    item["id"] = id;
    item["modelName"] = record.value("modelName", json());
    item["ownerName"] = record.value("ownerName", json());
    item["photos"] = json::array({names[0], names[1]});
    item["serialNo"] = sn;
    item["uasCode"] = record.value("uasCode", json());
    listing.push_back(std::move(item));
  }
  // Invalid UTF-8 in a stored text becomes the replacement character; the default handler would
  // throw and lose the whole export.
  std::string listing_text = listing.dump(2, ' ', false, json::error_handler_t::replace);
  // Frees the JSON tree, so that only its text is held while the archive is written.
  listing = json();
  VANTOR_TRY(zip.add("档案库/records.json", [text = std::move(listing_text)]() mutable {
    return Result<std::string>(text);
  }));
  return zip.close();
}

// ---------------------------------------------------------------------------------------------------------------
// XLSX register.

constexpr std::array<XlsxColumn, 8> kColumns = {{{"模块 SN", 25},
                                                 {"FPV 编号", 19},
                                                 {"机型", 20},
                                                 {"登记人 / 备注", 24},
                                                 {"登记时间", 25},
                                                 {"照片 1", 10},
                                                 {"照片 2", 10},
                                                 {"档案 ID", 40}}};

// A missing member or one that isn't a boolean counts as no photo.
std::string has_photo(const RecordView& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>() ? "有" : "无";
}

// Writes one sheet from a row source: next_row gets an empty vector, fills it with the cells of
// the next row and returns false when there are no more.
Result<void> write_xlsx_table(int fd, const fs::path& scratch_dir, std::span<const XlsxColumn> columns,
                              const XlsxRows& next_row) {
  // libxlsxwriter writes to a file name; /proc/self/fd reaches the unlinked file. Constant-memory mode streams
  // each row to a scratch file (also unlinked) instead of keeping the sheet in memory.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::string tmpdir = scratch_dir.string();
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = tmpdir.data();
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  if (!wb) return ApiError::internal("无法创建工作簿");

  lxw_error error = LXW_NO_ERROR;
  // Keeps the first error and lets the writing go on, so that the function still reaches
  // workbook_close, which also frees the workbook.
  auto keep = [&error](lxw_error e) {
    if (error == LXW_NO_ERROR) error = e;
  };
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  lxw_format* header = workbook_add_format(wb);
  if (!ws || !header) {
    workbook_close(wb);
    return ApiError::internal("无法创建工作表");
  }
  format_set_bold(header);
  format_set_font_color(header, 0xFFFFFF);
  format_set_bg_color(header, 0x206D9F);
  lxw_format* date_time = workbook_add_format(wb);
  if (!date_time) {
    workbook_close(wb);
    return ApiError::internal("无法创建工作表");
  }
  format_set_num_format(date_time, kXlsxDateTimeFormat);

  // Needs at least one column: with none, the subtraction would wrap round.
  const auto last_col = static_cast<lxw_col_t>(columns.size() - 1);
  for (lxw_col_t c = 0; c < columns.size(); ++c) {
    keep(worksheet_set_column(ws, c, c, columns[c].width, nullptr));
    keep(worksheet_write_string(ws, 0, c, columns[c].header, header));
  }
  // Constant-memory mode writes a row out once a later one begins, so the header goes first and
  // the rows strictly downwards.
  lxw_row_t row = 0;
  std::vector<XlsxCell> cells;
  for (cells.clear(); next_row(cells); cells.clear()) {
    ++row;
    // Cells beyond the last column are dropped, and a shorter row leaves its remaining columns
    // blank.
    for (lxw_col_t c = 0; c < cells.size() && c <= last_col; ++c) {
      if (const auto* text = std::get_if<std::string>(&cells[c])) {
        // Without a format, an empty string writes nothing, so the cell stays truly empty.
        keep(worksheet_write_string(ws, row, c, text->c_str(), nullptr));
      } else if (const auto* number = std::get_if<double>(&cells[c])) {
        keep(worksheet_write_number(ws, row, c, *number, nullptr));
      } else {
        const auto& t = std::get<LocalDateTime>(cells[c]);
        lxw_datetime value{t.year, t.month, t.day, t.hour, t.minute, static_cast<double>(t.second)};
        keep(worksheet_write_datetime(ws, row, c, &value, date_time));
      }
    }
  }
  worksheet_freeze_panes(ws, 1, 0);
  // `row` is now the index of the last row written: three records end at 3, which makes the range
  // A1:H4.
  keep(worksheet_autofilter(ws, 0, 0, row, last_col));
  // Assembles the file and frees the workbook whether or not it succeeds, so nothing may use wb,
  // ws or the formats afterwards.
  const lxw_error close_error = workbook_close(wb);
  keep(close_error);
  if (error != LXW_NO_ERROR) return ApiError::internal(lxw_strerror(error));
  return {};
}

// Hands out one record per call through an iterator that the lambda advances, so the rows follow
// the order of `records`.
Result<void> write_spreadsheet(const std::vector<RecordView>& records, int fd, const fs::path& scratch_dir) {
  auto next = records.begin();
  return write_xlsx_table(fd, scratch_dir, kColumns, [&](std::vector<XlsxCell>& cells) {
    if (next == records.end()) return false;
    const RecordView& record = *next++;
    const auto text = [&](const char* key) { return std::string(store::string_member(record, key)); };
    // The registration time in the station's local time; a stored text that is no time stays text.
    const auto created = local_date_time(store::string_member(record, "createdAt"));
    // The order has to match kColumns, because the cells are placed by position.
    cells = {text("serialNo"),
             text("uasCode"),
             text("modelName"),
             text("ownerName"),
             created ? XlsxCell(*created) : XlsxCell(text("createdAt")),
             has_photo(record, "photo1"),
             has_photo(record, "photo2"),
             text("id")};
    return true;
  });
}

// "YYYYMMDD" of the station's local time zone at `ms`.
std::string local_date(std::uint64_t ms) {
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  // A fallback text, so that a failed conversion doesn't throw away an export that is already
  // built.
  if (!::localtime_r(&seconds, &local)) return "00000000";
  char out[40];
  std::snprintf(out, sizeof out, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return out;
}

// The matches of a query (at most kMaxExportRecords), in list order; none at all is a selection that went away.
Result<std::vector<RecordView>> query_records(RegistryStore& store, const std::string& query) {
  // Counting first avoids loading a huge result only to refuse it.
  VANTOR_ASSIGN(const std::int64_t count, store::count_records_matching(store, query));
  if (count > static_cast<std::int64_t>(kMaxExportRecords)) return ApiError::bad_request(kTooManyForExport);
  VANTOR_ASSIGN(auto records, store::list_all_records(store, query));
  // Checked again because the count and the list are separate reads, and records may be added in
  // between.
  if (records.size() > kMaxExportRecords) return ApiError::bad_request(kTooManyForExport);
  if (records.empty()) return ApiError::bad_request("选择的档案已不存在，请刷新记录");
  return records;
}

// The path shared by both formats: parse the body, load the records, sort them, build the file and
// name it.
Result<ExportFile> export_records(RegistryStore& store, ExportKind kind, const std::optional<json>& body) {
  VANTOR_ASSIGN(const ExportSelection selection, parse_export_selection(body));
  std::vector<RecordView> records;
  if (selection.query) {
    VANTOR_ASSIGN(records, query_records(store, *selection.query));
  }
  // A parsed selection has either a query or ids, so after a query this loop has nothing to add.
  records.reserve(selection.ids.size());
  for (const auto& id : selection.ids) {
    auto r = store::get_record(store, id);
    if (!r.ok()) {
      // A record that is gone becomes a bad request asking the user to refresh; other store errors
      // are passed on as they are.
      if (r.error().kind == ApiError::Kind::NotFound) return ApiError::bad_request("选择的档案已不存在，请刷新记录");
      return std::move(r).error();
    }
    records.push_back(std::move(r).value());
  }
  const auto text = store::string_member;
  // Newest first, then larger id first, whichever way the records were selected, so ids in any
  // order give the same file as a query. Times are compared as text, which works for timestamps of
  // one fixed ISO form.
  std::stable_sort(records.begin(), records.end(), [&](const RecordView& a, const RecordView& b) {
    const auto ca = text(a, "createdAt"), cb = text(b, "createdAt");
    if (ca != cb) return ca > cb;
    return text(a, "id") > text(b, "id");
  });
  auto built = build_export(store, records, kind);
  if (!built.ok()) return built.error().wrapped("导出失败：");
  // The name's date comes from the store's clock, unlike the entry times in a package, which come
  // from the system's.
  const std::string date = local_date(store.clock->now_ms());
  const std::string count = std::to_string(records.size());
  const bool package = kind == ExportKind::Package;
  // Replaces the general name set by build_export. Three records on 15 December 2026 give
  // "Vantor-档案库-20261215-3条.zip".
  built->attachment_name = (package ? "Vantor-档案库-" : "Vantor-登记记录-") + date + "-" + count + "条" +
                           (package ? ".zip" : ".xlsx");
  built->ascii_name = (package ? "Vantor-archive-" : "Vantor-records-") + date + "-" + count +
                      (package ? ".zip" : ".xlsx");
  return built;
}

}  // namespace

// The text spells out the limit, so it has to change together with kMaxExportRecords.
const char* const kTooManyForExport = "一次最多导出 10000 条记录，请缩小搜索范围";

// Accepts an object with either `query` or `ids`; both together are refused, even if one of them
// is empty. Other members are ignored.
Result<ExportSelection> parse_export_selection(const std::optional<json>& body) {
  const ApiError nothing_selected = ApiError::bad_request("请先勾选要导出的档案");
  if (!body || !body->is_object()) return nothing_selected;
  const auto query = body->find("query");
  auto it = body->find("ids");
  if (query != body->end()) {
    if (it != body->end() || !query->is_string()) return nothing_selected;
    const auto& text = query->get_ref<const std::string&>();
    // A query that trims to nothing is still a query: it is kept as an empty string and not taken
    // for a missing selection.
    return ExportSelection{{}, std::string(trim_unicode_space(text))};
  }
  if (it == body->end() || !it->is_array() || it->empty()) return nothing_selected;
  // Counts the list as sent, so 10,001 copies of one id are refused too.
  if (it->size() > kMaxExportRecords) return ApiError::bad_request(kTooManyForExport);
  for (const json& id : *it) {
    if (!id.is_string() || !store::is_record_id(id.get_ref<const std::string&>()))
      return ApiError::bad_request("档案 ID 无效");
  }
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const json& id : *it) {
    const auto& s = id.get_ref<const std::string&>();
    // insert reports whether the id is new, so the first occurrence keeps its place: b, a, b, a, b
    // becomes b, a.
    if (seen.insert(s).second) ids.push_back(s);
  }
  return ExportSelection{std::move(ids), std::nullopt};
}

// Gives the ids behind either kind of selection. A query is run now, with the same limit and the
// same error for no match as in an export.
Result<std::vector<std::string>> selected_ids(RegistryStore& store, const ExportSelection& selection) {
  if (!selection.query) return selection.ids;
  VANTOR_ASSIGN(auto records, query_records(store, *selection.query));
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const RecordView& r : records) ids.emplace_back(store::string_member(r, "id"));
  return ids;
}

// Computes the size from sums alone, without building anything. Only a package asks the store,
// once per id, for its photo bytes.
Result<std::uint64_t> estimate_export_size(RegistryStore& store, const std::vector<std::string>& ids,
                                           ExportKind kind) {
  // Fixed parts (workbook or index and readme) and, per record, a card's markup or a spreadsheet row, with room.
  constexpr std::uint64_t kFixedBytes = 64 * 1024;
  constexpr std::uint64_t kCardBytes = 32 * 1024;
  constexpr std::uint64_t kRowBytes = 1024;
  // Ten records give 65536 + 10 * 1024 = 75776 bytes.
  if (kind == ExportKind::Spreadsheet) return kFixedBytes + kRowBytes * ids.size();
  std::uint64_t total = kFixedBytes;
  for (const auto& id : ids) {
    VANTOR_ASSIGN(std::uint64_t photos, store::photo_bytes(store, id));
    // Photos count twice: as original files, and embedded in the card as Base64, which turns each
    // started group of 3 bytes into 4 characters. With 100 photo bytes that is 102 / 3 = 34 groups
    // or 136 characters, so the record adds 32768 + 100 + 136 = 33004.
    total += kCardBytes + photos + (photos + 2) / 3 * 4;
  }
  return total;
}

// Writes the records in the order given, without sorting or limiting them; export_records does
// both beforehand.
Result<ExportFile> build_export(RegistryStore& store, const std::vector<RecordView>& records, ExportKind kind) {
  try {
    VANTOR_ASSIGN(platform::OwnedFile file, open_unlinked_file(export_directory(store)));
    if (kind == ExportKind::Package) {
      VANTOR_TRY(write_package(store, records, file.fd()));
    } else {
      VANTOR_TRY(write_spreadsheet(records, file.fd(), export_directory(store)));
    }
    VANTOR_TRY(finish_file(file));
    ExportFile out;
    out.file = std::move(file);
    out.content_type = kind == ExportKind::Package ? kZipType : kSpreadsheetType;
    out.attachment_name = kind == ExportKind::Package ? "Vantor-archive.zip" : "Vantor-records.xlsx";
    return out;
  } catch (const std::exception& e) {
    return ApiError::internal(e.what());
  }
}

// The same steps for a table of the caller's own columns and rows, with `dir` holding both the
// unnamed file and the scratch data.
Result<platform::OwnedFile> build_xlsx_table(const fs::path& dir, std::span<const XlsxColumn> columns, const XlsxRows& next_row) {
  try {
    VANTOR_ASSIGN(platform::OwnedFile file, open_unlinked_file(dir));
    VANTOR_TRY(write_xlsx_table(file.fd(), dir, columns, next_row));
    VANTOR_TRY(finish_file(file));
    return file;
  } catch (const std::exception& e) {
    return ApiError::internal(e.what());
  }
}

Result<ExportFile> export_archive_package(RegistryStore& store, const std::optional<json>& body) {
  return export_records(store, ExportKind::Package, body);
}

Result<ExportFile> export_spreadsheet(RegistryStore& store, const std::optional<json>& body) {
  return export_records(store, ExportKind::Spreadsheet, body);
}

}  // namespace vantor::archive
