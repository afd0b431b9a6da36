#include "store/records.h"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include "common/text.h"

namespace vantor::store {
namespace {

using nlohmann::json;

// The two EXISTS columns report whether each photo slot is filled without loading the image.
constexpr std::string_view kQueryBase =
    "SELECT r.id,serial_no,uas_code,model_name,owner_name,created_at,"
    "EXISTS(SELECT 1 FROM photos WHERE record_id=r.id AND slot=1),"
    "EXISTS(SELECT 1 FROM photos WHERE record_id=r.id AND slot=2) FROM records r";

// ?1 is the search text; SQLite's lower() folds ASCII letters only, which is the intended matching rule.
constexpr std::string_view kSearchCondition =
    "(?1='' OR instr(lower(serial_no),lower(?1))>0 OR instr(lower(uas_code),lower(?1))>0 OR "
    "instr(lower(model_name),lower(?1))>0 OR instr(lower(owner_name),lower(?1))>0 OR "
    "instr(lower(created_at),lower(?1))>0)";

constexpr std::string_view kOrder = " ORDER BY created_at DESC,id DESC";

constexpr std::size_t kMaxSearchUnits = 60;
constexpr std::uint64_t kMaxPageSize = 100;

RecordRow record_row(const Row& row) {
  return RecordRow{row.text_view(0), row.text_view(1), row.text_view(2), row.text_view(3), row.text_view(4),
                   row.text_view(5), row.integer(6) != 0, row.integer(7) != 0};
}

RecordView view_from_row(const Row& row) { return record_view(record_row(row)); }

Result<void> check_search(std::string_view search) {
  if (utf16_length(search) > kMaxSearchUnits) return ApiError::bad_request("搜索关键词不能超过 60 字");
  return {};
}

}  // namespace

// ?1 is a JSON array of distinct candidate serial numbers. The cross join keeps the ids as the outer loop, so each
// id is one lookup in the index on lower(serial_no); within an id the preferred record comes first.
const std::string_view kMatchQuery =
    "SELECT t.value,r.id,r.serial_no,r.uas_code,r.model_name,r.owner_name FROM json_each(?1) t "
    "CROSS JOIN records r ON lower(r.serial_no)=lower(t.value) "
    "ORDER BY t.value,r.serial_no=t.value DESC,r.created_at,r.id";

std::string_view string_member(const RecordView& record, std::string_view key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

Result<RecordView> get_record(RegistryStore& store, std::string_view id) {
  VANTOR_ASSIGN(auto row, find_record(store, id));
  if (!row) return ApiError::not_found("档案不存在");
  return std::move(*row);
}

Result<nlohmann::json> list_records_page(RegistryStore& store, std::string_view search, std::uint64_t page,
                                         std::uint64_t page_size) {
  VANTOR_TRY(check_search(search));
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (page == 0 || page_size == 0 || page_size > kMaxPageSize || (page - 1) > kMaxOffset / page_size)
    return ApiError::bad_request("分页参数无效");
  const auto offset = static_cast<std::int64_t>((page - 1) * page_size);

  const std::string count_sql = "SELECT COUNT(*) FROM records WHERE " + std::string(kSearchCondition);
  VANTOR_ASSIGN(auto count, query_row(store.db, count_sql, {search}, [](const Row& r) { return r.integer(0); }));
  const std::int64_t total = count.value_or(0);

  const std::string rows_sql =
      std::string(kQueryBase) + " WHERE " + std::string(kSearchCondition) + std::string(kOrder) + " LIMIT ?2 OFFSET ?3";
  VANTOR_ASSIGN(auto rows, query_rows(store.db, rows_sql,
                                      {search, static_cast<std::int64_t>(page_size), offset},
                                      view_from_row));

  const auto utotal = static_cast<std::uint64_t>(total);
  json out = json::object();
  out["page"] = page;
  out["pageSize"] = page_size;
  out["records"] = json(std::move(rows));
  out["total"] = total;
  out["totalPages"] = utotal / page_size + (utotal % page_size != 0 ? 1 : 0);
  return out;
}

Result<std::vector<RecordView>> list_all_records(RegistryStore& store, std::string_view search) {
  VANTOR_TRY(check_search(search));
  const std::string sql = std::string(kQueryBase) + " WHERE " + std::string(kSearchCondition) + std::string(kOrder);
  return query_rows(store.db, sql, {search}, view_from_row);
}

Result<json> match_serial_numbers(RegistryStore& store, const std::vector<std::string>& ids) {
  // Only text that could be a serial number can match one; the rest never reaches the query.
  json candidates = json::array();
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (is_serial_no(id) && seen.insert(id).second) candidates.push_back(id);
  }
  json out = json::object();
  if (candidates.empty()) return out;
  const std::string param = candidates.dump();
  VANTOR_TRY(for_each_row(store.db, kMatchQuery, {std::string_view(param)}, [&](const Row& row) {
    std::string id = row.text(0);
    if (out.contains(id)) return;  // a less preferred record of the same id
    json record = json::object();
    record["id"] = row.text(1);
    record["serialNo"] = row.text(2);
    record["uasCode"] = row.text(3);
    record["modelName"] = row.text(4);
    record["ownerName"] = row.text(5);
    out[std::move(id)] = std::move(record);
  }));
  return out;
}

RecordView record_view(const RecordRow& row) {
  json v = json::object();
  v["id"] = row.id;
  v["serialNo"] = row.serial_no;
  v["uasCode"] = row.uas_code;
  v["modelName"] = row.model_name;
  v["ownerName"] = row.owner_name;
  v["createdAt"] = row.created_at;
  v["photo1"] = row.photo1;
  v["photo2"] = row.photo2;
  return v;
}

Result<void> for_each_record(RegistryStore& store, std::string_view search,
                             const std::function<void(const RecordRow&)>& on_row) {
  VANTOR_TRY(check_search(search));
  const std::string sql = std::string(kQueryBase) + " WHERE " + std::string(kSearchCondition) + std::string(kOrder);
  return for_each_row(store.db, sql, {search}, [&](const Row& row) { on_row(record_row(row)); });
}

Result<std::optional<RecordView>> find_record(RegistryStore& store, std::string_view id) {
  const std::string sql = std::string(kQueryBase) + " WHERE r.id=?1";
  return query_row(store.db, sql, {id}, view_from_row);
}

Result<bool> visit_record(RegistryStore& store, std::string_view id, const std::function<void(const RecordRow&)>& on_row) {
  const std::string sql = std::string(kQueryBase) + " WHERE r.id=?1";
  bool found = false;
  VANTOR_TRY(for_each_row(store.db, sql, {id}, [&](const Row& row) {
    found = true;
    on_row(record_row(row));
  }));
  return found;
}

Result<std::vector<PhotoSlot>> photo_slots(RegistryStore& store, std::string_view id) {
  return query_rows(store.db, "SELECT slot,mime_type FROM photos WHERE record_id=?1 ORDER BY slot", {id},
                    [](const Row& r) { return PhotoSlot{static_cast<int>(r.integer(0)), r.text(1)}; });
}

Result<std::optional<Photo>> get_photo(RegistryStore& store, std::string_view id, int slot) {
  return query_row(store.db, "SELECT mime_type,image FROM photos WHERE record_id=? AND slot=?",
                   {id, static_cast<std::int64_t>(slot)},
                   [](const Row& r) { return Photo{r.text(0), r.blob(1)}; });
}

Result<std::uint64_t> photo_bytes(RegistryStore& store, std::string_view id) {
  VANTOR_ASSIGN(auto total, query_row(store.db, "SELECT COALESCE(SUM(length(image)),0) FROM photos WHERE record_id=?",
                                      {id}, [](const Row& r) { return r.integer(0); }));
  return static_cast<std::uint64_t>(total.value_or(0));
}

Result<std::uint64_t> count_records(RegistryStore& store) {
  VANTOR_ASSIGN(auto count,
                query_row(store.db, "SELECT COUNT(*) FROM records", {}, [](const Row& r) { return r.integer(0); }));
  return static_cast<std::uint64_t>(count.value_or(0));
}

}  // namespace vantor::store
