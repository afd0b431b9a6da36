#include "store/records.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <optional>
#include <unordered_set>
#include <vector>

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

// The records whose texts hold the search text, from the search index (records_search, created with the schema):
// ?2 is one FTS5 phrase of the text's trigrams, which the index matches at consecutive positions within one column,
// so it finds exactly what the plain condition finds.
constexpr std::string_view kIndexMatches =
    "r.rowid IN (SELECT rowid FROM records_search WHERE records_search MATCH ?2)";

// A search of this many characters or more reaches its records through the index; shorter ones scan the table.
constexpr std::size_t kIndexedMinChars = 3;
// Up to this many matches, a page is chosen by sorting all of them; above it, by walking the list order
// (records_by_created) until the page is full, which costs at most one pass over that index.
constexpr std::int64_t kDenseMatches = 1000;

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

// How one search text is answered: the condition on `records r` and its parameters (?1 the text, ?2 the index's
// MATCH expression when the index serves it).
class SearchPlan {
 public:
  explicit SearchPlan(std::string_view search) : search_(search) {
    if (!is_valid_utf8(search) || search.find('\0') != std::string_view::npos) return;
    const std::string lowered = ascii_lower(search);  // lower() of SQLite's core folds exactly these
    std::size_t chars = 0;
    for (const char c : lowered) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars < kIndexedMinChars) return;
    // One quoted FTS5 string ('"' doubled), so nothing in the text acts as query syntax.
    std::string match = "\"";
    for (const char c : lowered) match += c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1);
    match += '"';
    match_ = std::move(match);
  }

  bool indexed() const { return match_.has_value(); }
  // The index's MATCH expression; only when indexed().
  std::string_view match() const { return *match_; }

  // The condition on `records r`: through the index when it serves the text, else a scan of the table.
  std::string_view condition() const { return indexed() ? kIndexMatches : kSearchCondition; }

  // The parameters of condition(), followed by `more` (numbered from ?3 with the index, ?2 without).
  std::vector<Param> params(std::initializer_list<Param> more = {}) const {
    std::vector<Param> out{search_};
    if (indexed()) out.emplace_back(std::string_view(*match_));
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  // "?N" for the n-th parameter after those of condition().
  std::string next_param(int n) const { return "?" + std::to_string((indexed() ? 2 : 1) + n); }

 private:
  std::string_view search_;
  std::optional<std::string> match_;
};

// How many records match; from the index alone whenever it serves the text.
Result<std::int64_t> count_matches(RegistryStore& store, const SearchPlan& plan) {
  const std::string sql = plan.indexed() ? "SELECT COUNT(*) FROM records_search WHERE records_search MATCH ?2"
                                         : "SELECT COUNT(*) FROM records r WHERE " + std::string(plan.condition());
  std::int64_t count = 0;
  VANTOR_TRY(for_each_row(store.db, sql, plan.params(), [&](const Row& r) { count = r.integer(0); }));
  return count;
}

// The rowids of the records the index matches, ascending (the order the index gives them in).
Result<std::vector<std::int64_t>> indexed_matches(RegistryStore& store, const SearchPlan& plan) {
  return query_rows(store.db, "SELECT rowid FROM records_search WHERE records_search MATCH ?1", {plan.match()},
                    [](const Row& r) { return r.integer(0); });
}

std::string json_array(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (const std::int64_t v : values) {
    if (out.size() > 1) out += ',';
    out += std::to_string(v);
  }
  return out + "]";
}

// The rowids of one page of `matches` (any order) in list order, by sorting all of them.
Result<std::vector<std::int64_t>> sorted_page(RegistryStore& store, const std::vector<std::int64_t>& matches,
                                              std::int64_t offset, std::int64_t page_size) {
  const std::string ids = json_array(matches);
  return query_rows(store.db,
                    "SELECT r.rowid FROM records r WHERE r.rowid IN (SELECT value FROM json_each(?1))" +
                        std::string(kOrder) + " LIMIT ?2 OFFSET ?3",
                    {std::string_view(ids), page_size, offset}, [](const Row& r) { return r.integer(0); });
}

// Whether a rowid is one of `matches` (ascending): a bit per rowid of their span when that span is small, else a
// binary search.
class RowidSet {
 public:
  explicit RowidSet(const std::vector<std::int64_t>& matches)
      : matches_(matches), first_(static_cast<std::uint64_t>(matches.front())) {
    const std::uint64_t span = static_cast<std::uint64_t>(matches.back()) - first_;
    if (span / 64 > matches.size()) return;
    bits_.assign(span + 1, false);
    for (const std::int64_t r : matches) bits_[static_cast<std::uint64_t>(r) - first_] = true;
  }

  bool contains(std::int64_t rowid) const {
    if (rowid < matches_.front() || rowid > matches_.back()) return false;
    if (bits_.empty()) return std::binary_search(matches_.begin(), matches_.end(), rowid);
    return bits_[static_cast<std::uint64_t>(rowid) - first_];
  }

 private:
  const std::vector<std::int64_t>& matches_;  // not empty
  std::uint64_t first_;                      // the lowest match, as the base of the bits' two's-complement offsets
  std::vector<bool> bits_;
};

// Looking one match up and sorting it costs about this many times what stepping past one entry of the list order
// costs (measured at 100,000 records).
constexpr double kSortToStep = 4;

// The rowids of one page of `matches` (ascending rowids) in list order. Few matches are sorted whole. Many are found
// by walking the list order until the page is full, which is cheap when they are spread over the list; when the walk
// has gone four times as far as an even spread would need without filling the page, the matches sit further down
// and the rest is done by whichever is cheaper at worst: sorting them, or walking on to the list's end.
Result<std::vector<std::int64_t>> page_of(RegistryStore& store, const std::vector<std::int64_t>& matches,
                                          std::int64_t offset, std::int64_t page_size) {
  const auto total = static_cast<std::int64_t>(matches.size());
  if (offset >= total) return std::vector<std::int64_t>{};
  if (total <= kDenseMatches) return sorted_page(store, matches, offset, page_size);
  // The highest rowid stands in for the number of records (rowids are handed out in increasing order).
  VANTOR_ASSIGN(const auto highest, query_row(store.db, "SELECT max(rowid) FROM records", {},
                                              [](const Row& r) { return static_cast<double>(r.integer(0)); }));
  const double records = std::max(highest.value_or(0), static_cast<double>(total));
  const double spread = static_cast<double>(offset + page_size) * records / static_cast<double>(total);
  const auto budget = static_cast<std::int64_t>(std::min({4 * spread, records, 1e18}));
  const RowidSet member(matches);
  sqlite::Statement walk(store.db, "SELECT rowid FROM records INDEXED BY records_by_created" + std::string(kOrder));
  if (!walk) return sqlite_error(store.db);
  std::vector<std::int64_t> out;
  std::int64_t skip = offset;
  for (std::int64_t walked = 0; static_cast<std::int64_t>(out.size()) < page_size; ++walked) {
    if (walked == budget && kSortToStep * static_cast<double>(total) < records - static_cast<double>(walked))
      return sorted_page(store, matches, offset, page_size);
    const int rc = walk.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_error(store.db);
    const std::int64_t rowid = walk.row().integer(0);
    if (!member.contains(rowid)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(rowid);
  }
  return out;
}

// Rows of the list's top checked by the plain condition before the index is asked for every match.
constexpr std::int64_t kTopRows = 400;

// A page near the top of the list, found by checking the list's first rows themselves: a search that many records
// match (a date, a prefix all serial numbers share) fills it within a few rows, and then only the count needs the
// index, which counts its matches faster than it lists them. Empty when the page is not full within four rows per
// match it skips or shows (or kTopRows), so that sparser matches are listed from the index instead.
Result<std::optional<std::vector<std::int64_t>>> page_from_top(RegistryStore& store, std::string_view search,
                                                               std::int64_t offset, std::int64_t page_size) {
  using Page = std::optional<std::vector<std::int64_t>>;
  if (offset > kTopRows / 4 - page_size) return Page();
  const std::int64_t rows = 4 * (offset + page_size);
  std::vector<std::int64_t> out;
  std::int64_t read = 0, skip = offset;
  VANTOR_TRY(for_each_row(store.db,
                          "SELECT r.rowid," + std::string(kSearchCondition) + " FROM records r INDEXED BY "
                          "records_by_created" + std::string(kOrder) + " LIMIT ?2",
                          {search, rows}, [&](const Row& r) {
                            ++read;
                            if (r.integer(1) == 0 || static_cast<std::int64_t>(out.size()) == page_size) return;
                            if (skip > 0) {
                              --skip;
                              return;
                            }
                            out.push_back(r.integer(0));
                          }));
  if (static_cast<std::int64_t>(out.size()) < page_size && read == rows) return Page();
  return Page(std::move(out));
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

  const SearchPlan plan(search);
  std::int64_t total = 0;
  std::vector<RecordView> rows;
  // The page's rows are chosen first and only they are read in full (photo flags included).
  if (plan.indexed()) {
    VANTOR_ASSIGN(auto chosen, page_from_top(store, search, offset, static_cast<std::int64_t>(page_size)));
    if (chosen) {
      VANTOR_ASSIGN(total, count_matches(store, plan));
    } else {
      VANTOR_ASSIGN(const auto matches, indexed_matches(store, plan));
      total = static_cast<std::int64_t>(matches.size());
      VANTOR_ASSIGN(chosen, page_of(store, matches, offset, static_cast<std::int64_t>(page_size)));
    }
    if (!chosen->empty()) {
      const std::string ids = json_array(*chosen);
      VANTOR_ASSIGN(rows, query_rows(store.db,
                                     std::string(kQueryBase) + " WHERE r.rowid IN (SELECT value FROM json_each(?1))" +
                                         std::string(kOrder),
                                     {std::string_view(ids)}, view_from_row));
    }
  } else {
    VANTOR_ASSIGN(total, count_matches(store, plan));
    const std::string walk = total > kDenseMatches ? " INDEXED BY records_by_created" : "";
    const std::string rows_sql = std::string(kQueryBase) + " WHERE r.rowid IN (SELECT r.rowid FROM records r" +
                                 walk + " WHERE " + std::string(plan.condition()) + std::string(kOrder) + " LIMIT " +
                                 plan.next_param(1) + " OFFSET " + plan.next_param(2) + ")" + std::string(kOrder);
    VANTOR_ASSIGN(rows, query_rows(store.db, rows_sql, plan.params({static_cast<std::int64_t>(page_size), offset}),
                                   view_from_row));
  }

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
  const SearchPlan plan(search);
  const std::string sql = std::string(kQueryBase) + " WHERE " + std::string(plan.condition()) + std::string(kOrder);
  return query_rows(store.db, sql, plan.params(), view_from_row);
}

Result<std::int64_t> count_records_matching(RegistryStore& store, std::string_view search) {
  VANTOR_TRY(check_search(search));
  return count_matches(store, SearchPlan(search));
}

Result<std::vector<RecordView>> list_plain_scan(RegistryStore& store, std::string_view search) {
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
  const SearchPlan plan(search);
  const std::string sql = std::string(kQueryBase) + " WHERE " + std::string(plan.condition()) + std::string(kOrder);
  return for_each_row(store.db, sql, plan.params(), [&](const Row& row) { on_row(record_row(row)); });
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
