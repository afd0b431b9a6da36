/*
 * Answers queries on the stored history: pages of encounters, a target's track, downloads of both,
 * and a replay of a time window. Each reply function first turns the query into a window or
 * filter, or into a refusal that it returns at once; it then reads rows through the store and
 * builds the whole body in memory. List and spreadsheet share one filter and row query, and the
 * track formats share one loader, so they select alike. A failed database read becomes a 500
 * reply.
 */
#include "history/api.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "archive/xlsx_table.h"
#include "common/json.h"
#include "common/time.h"
#include "realtime/wire.h"

namespace vantor::history {

namespace {

using nlohmann::ordered_json;

// Receiver id given to every replayed observation; the position columns read here name no
// receiver.
constexpr std::string_view kReplayReceiver = "history";

// Milliseconds, with both ends included.
struct Window {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

ApiReply refusal(std::string_view message, unsigned status = 400) { return {status, "application/json", error_json(message)}; }

// The store's own error is not passed on to the client.
ApiReply internal() { return {500, "application/json", error_json("内部错误")}; }

// Accepts decimal digits only. A missing or empty value, a sign, a space, trailing text such as
// "12x" and a value beyond 64 bits all give nothing, so a caller that must tell absent from
// malformed has to look for the key itself.
std::optional<std::uint64_t> number(const Query& q, const char* name) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const char* end = it->second.data() + it->second.size();
  auto [ptr, ec] = std::from_chars(it->second.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// `from` and `to` are both required, non-negative and from <= to.
std::variant<Window, ApiReply> window(const Query& q) {
  auto from = number(q, "from");
  auto to = number(q, "to");
  if (!from || !to) return refusal(kWindowInvalidMessage);
  if (*from > *to) return refusal(kWindowReversedMessage);
  return Window{*from, *to};
}

// Turns a scaled integer column back into its value: 1164000000 with factor 1e7 is 116.4.
double unscale(std::int64_t v, double factor) { return static_cast<double>(v) / factor; }

Position position_of(const store::Row& row) {  // columns: s, lon, lat, alt, heading
  // Times are stored in whole seconds and handed out in milliseconds. Altitude and heading are in
  // tenths, so 1200 reads as 120.0.
  return {static_cast<std::uint64_t>(row.integer(0) * 1000), unscale(row.integer(1), 1e7), unscale(row.integer(2), 1e7),
          static_cast<float>(unscale(row.integer(3), 10)), static_cast<float>(unscale(row.integer(4), 10))};
}

// The ascending order matters to the callers: a limit cuts off the newest positions, and the
// replay searches forward for the last one before its window.
constexpr const char* kPositionsOfTarget =
    "SELECT s, lon, lat, alt, heading FROM positions WHERE target = ?1 AND s BETWEEN ?2 AND ?3 ORDER BY s LIMIT ?4";

// The stored positions of target number `target` whose times lie in `w`, at most `limit`, oldest first.
store::Result<std::vector<Position>> positions(HistoryDb& db, std::int64_t target, Window w, std::uint64_t limit) {
  // The start is rounded up and the end down to whole seconds, so no position outside the window
  // is returned. For 1500 to 3500 ms, (1500 + 999) / 1000 = 2 and 3500 / 1000 = 3, which selects
  // seconds 2 and 3.
  return store::query_rows(db.connection(), kPositionsOfTarget,
                           {target, static_cast<std::int64_t>((w.from + 999) / 1000),
                            static_cast<std::int64_t>(w.to / 1000), static_cast<std::int64_t>(limit)},
                           position_of);
}

}  // namespace

namespace {

// The encounters a query selects: overlapping the window, the id containing `q` (ASCII case ignored) and, with
// unregistered=1, only those the register had no match for at the last sighting (unknown ones are left out).
struct EncounterFilter {
  Window window;
  std::string q;
  bool only_unregistered = false;

  // An encounter overlaps when it starts no later than the window's end and ends no earlier than
  // its start: one from 1000 to 5000 matches the window 4000 to 9000. instr compares the text
  // literally, so '_' in an id is no wildcard as it would be with LIKE. An unknown registration is
  // NULL, which "= 0" does not match.
  std::string where() const {
    // The targets are looked up once for `q` and joined only to the page's rows, so that counting reads the
    // covering index encounters_by_window alone.
    return std::string(" FROM encounters e WHERE e.first_ms <= ?1 AND e.last_ms >= ?2 AND (?3 = '' OR e.target IN "
                       "(SELECT number FROM targets WHERE instr(lower(id), lower(?3)) > 0))") +
           (only_unregistered ? " AND e.registered = 0" : "");
  }
  // The order must follow the placeholders in where(): ?1 is the window's end, ?2 its start, ?3
  // the text. Further parameters are numbered from ?4.
  std::vector<store::Param> params() const {
    return {static_cast<std::int64_t>(window.to), static_cast<std::int64_t>(window.from), std::string_view(q)};
  }
};

// Only the value "1" switches the unregistered filter on; other values are ignored, not refused.
std::variant<EncounterFilter, ApiReply> encounter_filter(const Query& query) {
  auto w = window(query);
  if (auto* r = std::get_if<ApiReply>(&w)) return *r;
  const auto unregistered = query.find("unregistered");
  return EncounterFilter{std::get<Window>(w), query.contains("q") ? query.at("q") : std::string(),
                         unregistered != query.end() && unregistered->second == "1"};
}

// Newest first: by last sighting, then by encounter id.
store::Result<std::vector<Encounter>> encounter_rows(HistoryDb& db, const EncounterFilter& f, std::uint64_t limit,
                                                     std::uint64_t offset) {
  std::vector<store::Param> params = f.params();
  params.emplace_back(static_cast<std::int64_t>(limit));
  params.emplace_back(static_cast<std::int64_t>(offset));
  // The encounter id breaks ties between equal last sightings. Without it such rows could change
  // places between two page queries and be shown twice or not at all.
  return store::query_rows(
      db.connection(),
      "SELECT e.id, (SELECT id FROM targets WHERE number = e.target), e.first_ms, e.last_ms, e.positions, "
      "e.min_alt, e.max_alt, e.registered" + f.where() +
          " ORDER BY e.last_ms DESC, e.id DESC LIMIT ?4 OFFSET ?5",
      params, [](const store::Row& r) {
        // Altitudes are stored in tenths of a metre. A NULL registration stays an empty optional,
        // so that unknown is kept apart from unregistered.
        return Encounter{r.integer(0),
                         r.text(1),
                         static_cast<std::uint64_t>(r.integer(2)),
                         static_cast<std::uint64_t>(r.integer(3)),
                         static_cast<std::uint64_t>(r.integer(4)),
                         unscale(r.integer(5), 10),
                         unscale(r.integer(6), 10),
                         r.is_null(7) ? std::nullopt : std::optional<bool>(r.integer(7) != 0)};
      });
}

}  // namespace

ApiReply encounters_reply(HistoryDb& db, const Query& query) {
  auto filter = encounter_filter(query);
  if (auto* r = std::get_if<ApiReply>(&filter)) return *r;
  const EncounterFilter& f = std::get<EncounterFilter>(filter);
  std::uint64_t page = 1;
  if (query.contains("page")) {
    auto p = number(query, "page");
    // number() gives nothing for malformed text, which is refused here, while a missing page means
    // the first. The upper limit also bounds the offset computed below.
    if (!p || *p == 0 || *p > 1000000) return refusal(kPageInvalidMessage);
    page = *p;
  }
  auto total = store::query_rows(db.connection(), "SELECT count(*)" + f.where(), f.params(),
                                 [](const store::Row& r) { return r.integer(0); });
  if (!total.ok()) return internal();
  // Page 1 starts at offset 0 and page 3 after two full pages. A page beyond the end is not an
  // error: it gives an empty list beside the true total.
  auto rows = encounter_rows(db, f, kEncounterPageSize, (page - 1) * kEncounterPageSize);
  if (!rows.ok()) return internal();
  ordered_json list = ordered_json::array();
  for (const auto& e : *rows) {
    list.push_back({{"id", e.id},
                    {"targetId", e.target_id},
                    {"firstMs", e.first_ms},
                    {"lastMs", e.last_ms},
                    {"positions", e.positions},
                    {"minAltitudeM", e.min_altitude_m},
                    {"maxAltitudeM", e.max_altitude_m},
                    {"registered", e.registered ? ordered_json(*e.registered) : ordered_json(nullptr)}});
  }
  ordered_json j;
  j["encounters"] = std::move(list);
  j["total"] = total->empty() ? 0 : total->front();
  j["page"] = page;
  j["pageSize"] = kEncounterPageSize;
  return {200, "application/json", j.dump()};
}

namespace {

// Positions run oldest first. When truncated is set, the newest part of the window is what was
// left out.
struct Track {
  std::string id;
  std::vector<Position> positions;
  bool truncated = false;
};

// The track the query names, or the refusal.
std::variant<Track, ApiReply> load_track(HistoryDb& db, const Query& query) {
  auto w = window(query);
  if (auto* r = std::get_if<ApiReply>(&w)) return *r;
  auto id = query.find("id");
  if (id == query.end() || id->second.empty()) return refusal(kTrackIdMessage);
  // Positions refer to targets by number, so the id is looked up first.
  auto number_of = store::query_row(db.connection(), "SELECT number FROM targets WHERE id = ?1", {id->second},
                                    [](const store::Row& r) { return r.integer(0); });
  if (!number_of.ok()) return internal();
  Track track{id->second, {}, false};
  // An id the database does not know is no refusal: the track stays empty and the reply is still
  // 200.
  if (*number_of) {
    // Asks for one position more than the limit. Getting it is the sign that the window holds more
    // than is returned, and it is cut off again below.
    auto p = positions(db, **number_of, std::get<Window>(w), kTrackLimit + 1);
    if (!p.ok()) return internal();
    track.positions = std::move(*p);
  }
  track.truncated = track.positions.size() > kTrackLimit;
  if (track.truncated) track.positions.resize(kTrackLimit);
  return track;
}

// GeoJSON coordinates have no place for a time, so the times go into a separate list in which
// entry i belongs to coordinate i. Both lists are filled in the same loop to keep them in step.
std::string geojson(const Track& track) {
  ordered_json coordinates = ordered_json::array();
  ordered_json times = ordered_json::array();
  for (const auto& p : track.positions) {
    coordinates.push_back({p.longitude, p.latitude, p.altitude_m});
    times.push_back(p.t_ms);
  }
  ordered_json j;
  j["type"] = "Feature";
  // nlohmann::json reads a braced list as an object when each element is a pair starting with a
  // string, which is the case for these.
  j["geometry"] = {{"type", "LineString"}, {"coordinates", std::move(coordinates)}};
  j["properties"] = {{"targetId", track.id}, {"times", std::move(times)}, {"truncated", track.truncated}};
  return j.dump();
}

std::string utc(std::uint64_t ms) {
  return format_rfc3339_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// Fixed notation with a given number of places, never an exponent: 116.4 with 7 places is
// "116.4000000". Seven places match the 1e7 scale of stored coordinates.
std::string decimal(double v, int places) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

// Target ids are ASCII letters, digits, '-' and '_' (the table refuses others), so they need no escaping.
std::string kml(const Track& track) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n<Document>\n"
      "<name>" + track.id + "</name>\n<Placemark>\n<name>" + track.id + "</name>\n";
  // The first and last positions are the earliest and latest because the track is sorted by time.
  // An empty track has neither, so the element is left out.
  if (!track.positions.empty()) {
    out += "<TimeSpan><begin>" + utc(track.positions.front().t_ms) + "</begin><end>" +
           utc(track.positions.back().t_ms) + "</end></TimeSpan>\n";
  }
  // Without the absolute mode a KML viewer clamps the line to the ground and ignores the
  // altitudes.
  out += "<LineString>\n<altitudeMode>absolute</altitudeMode>\n<coordinates>\n";
  for (const auto& p : track.positions) {
    out += decimal(p.longitude, 7) + "," + decimal(p.latitude, 7) + "," + decimal(p.altitude_m, 1) + "\n";
  }
  out += "</coordinates>\n</LineString>\n</Placemark>\n</Document>\n</kml>\n";
  return out;
}

std::string csv(const Track& track) {
  std::string out = "time_utc,time_ms,longitude,latitude,altitude_m,heading_deg\r\n";
  for (const auto& p : track.positions) {
    // The fields are numbers and timestamps without commas or quotes, so none needs quoting.
    out += utc(p.t_ms) + "," + std::to_string(p.t_ms) + "," + decimal(p.longitude, 7) + "," +
           decimal(p.latitude, 7) + "," + decimal(p.altitude_m, 1) + "," + decimal(p.heading_deg, 1) + "\r\n";
  }
  return out;
}

}  // namespace

ApiReply track_reply(HistoryDb& db, const Query& query) {
  auto track = load_track(db, query);
  if (auto* r = std::get_if<ApiReply>(&track)) return *r;
  return {200, "application/geo+json", geojson(std::get<Track>(track))};
}

// Same loader as track_reply, so the window, limit and refusals are the same. The fourth value of
// a reply is the download's file name, which the plain track reply leaves unset.
ApiReply track_export_reply(HistoryDb& db, const Query& query, TrackFormat format) {
  auto loaded = load_track(db, query);
  if (auto* r = std::get_if<ApiReply>(&loaded)) return *r;
  const Track& track = std::get<Track>(loaded);
  switch (format) {
    case TrackFormat::GeoJson:
      return {200, "application/geo+json", geojson(track), "track-" + track.id + ".geojson"};
    case TrackFormat::Kml:
      return {200, "application/vnd.google-earth.kml+xml", kml(track), "track-" + track.id + ".kml"};
    // CSV is built after the switch, which gives the function a return on every path.
    case TrackFormat::Csv:
      break;
  }
  return {200, "text/csv; charset=utf-8", csv(track), "track-" + track.id + ".csv"};
}

namespace {

// The order must match the cells filled in encounters_export_reply.
constexpr std::array<archive::XlsxColumn, 7> kEncounterColumns = {{{"目标编号", 24},
                                                                  {"首次出现 (UTC)", 26},
                                                                  {"最后出现 (UTC)", 26},
                                                                  {"位置数", 10},
                                                                  {"最低高度 (m)", 14},
                                                                  {"最高高度 (m)", 14},
                                                                  {"登记状态", 12}}};

std::string registration_text(const std::optional<bool>& registered) {
  if (!registered) return "—";
  return *registered ? "已登记" : "未登记";
}

// The whole of an open file from offset 0.
std::optional<std::string> read_all(const platform::OwnedFile& file) {
  std::string bytes(file.size(), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread may return less than asked for, so the loop goes on from what has been read. It takes
    // its own offset and does not depend on where the file's position was left after writing.
    const ssize_t n = ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero before the expected size means that the file is shorter than it said; that counts as a
    // failure, not as a short result.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

ApiReply encounters_export_reply(HistoryDb& db, const Query& query) {
  auto filter = encounter_filter(query);
  if (auto* r = std::get_if<ApiReply>(&filter)) return *r;
  // One row over the limit is enough to know that the export is too large. Unlike a track, it is
  // refused and not cut, so a spreadsheet never lacks rows unnoticed.
  auto rows = encounter_rows(db, std::get<EncounterFilter>(filter), kEncounterExportLimit + 1, 0);
  if (!rows.ok()) return internal();
  if (rows->size() > kEncounterExportLimit) return refusal(kEncounterExportTooLargeMessage);
  // Scratch and output files go beside the database: the history folder is on the data root's disk.
  const std::string db_file = db.connection().filename();
  // Without a file name there is no folder to build the spreadsheet in.
  if (db_file.empty()) return internal();
  auto next = rows->begin();
  auto file = archive::build_xlsx_table(
      std::filesystem::path(db_file).parent_path(), kEncounterColumns, [&](std::vector<archive::XlsxCell>& cells) {
        // The builder calls this for one row at a time; false tells it that the rows are finished.
        if (next == rows->end()) return false;
        const Encounter& e = *next++;
        // The count is converted to double to be a number cell. The times go in as UTC text.
        cells = {e.target_id,
                 utc(e.first_ms),
                 utc(e.last_ms),
                 static_cast<double>(e.positions),
                 e.min_altitude_m,
                 e.max_altitude_m,
                 registration_text(e.registered)};
        return true;
      });
  if (!file.ok()) return internal();
  auto bytes = read_all(*file);
  if (!bytes) return internal();
  return {200, archive::kSpreadsheetType, std::move(*bytes), "encounters.xlsx"};
}

ApiReply replay_reply(HistoryDb& db, const Query& query) {
  auto w = window(query);
  if (auto* r = std::get_if<ApiReply>(&w)) return *r;
  const Window win = std::get<Window>(w);
  // The subtraction cannot wrap, since window() has refused a start after the end.
  if (win.to - win.from > kReplayWindowLimitMs) return refusal(kReplayWindowMessage);
  // The snapshot opens with what the live table would hold at `from`: each target's newest position of the
  // kReplayTtlMs before it. A window replayed in consecutive parts therefore reads as the whole window would.
  const Window lookback{win.from >= kReplayTtlMs ? win.from - kReplayTtlMs : 0, win.to};

  struct Target {
    std::int64_t number;
    std::string id;
    std::uint64_t positions;  // stored in encounters overlapping the window: an upper bound
  };
  // Selects by the lookback's start, not the window's, so a target last seen shortly before the
  // window still appears in the snapshot. Grouping gives one row per target with the positions of
  // all its selected encounters added up.
  auto targets = store::query_rows(db.connection(),
                                   "SELECT e.target, t.id, sum(e.positions) FROM encounters e "
                                   "JOIN targets t ON t.number = e.target "
                                   "WHERE e.first_ms <= ?1 AND e.last_ms >= ?2 GROUP BY e.target",
                                   {static_cast<std::int64_t>(win.to), static_cast<std::int64_t>(lookback.from)},
                                   [](const store::Row& r) {
                                     return Target{r.integer(0), r.text(1), static_cast<std::uint64_t>(r.integer(2))};
                                   });
  if (!targets.ok()) return internal();
  // A target has at most one stored position a second: an encounter reaching far beyond the window (a target
  // present all day) bounds the window's share by its length, not by the encounter's.
  const std::uint64_t per_target = (lookback.to - lookback.from) / 1000 + 1;
  std::uint64_t bound = 0;
  // Takes the smaller of the two limits for each target. A lookback from 50000 to 120000 ms allows
  // 70 + 1 = 71 positions: a target with 40000 stored counts as 71, one with 12 as 12. The sum
  // decides on a refusal before any position is read.
  for (const auto& t : *targets) bound += std::min(t.positions, per_target);
  if (bound > kReplayPositionLimit) return refusal(kReplayTooLargeMessage);

  struct Item {
    std::uint64_t t_ms;
    std::size_t target;  // index into *targets
    Position p;
  };
  std::vector<Item> items;
  items.reserve(bound);
  for (std::size_t i = 0; i < targets->size(); ++i) {
    auto p = positions(db, (*targets)[i].number, lookback, kReplayPositionLimit);
    if (!p.ok()) return internal();
    // With a window from 10500 and positions at 8000, 9000, 10000 and 11000, the search stops at
    // 10000 and keeps it, as 11000 lies in a later second. With a window from 10000 it stops at
    // 9000, finds 10000 in the window's first second and starts there, so the snapshot does not
    // list the target twice.
    auto first = p->begin();  // positions are oldest first: only the newest before `from` is kept
    while (first != p->end() && std::next(first) != p->end() && std::next(first)->t_ms < win.from) ++first;
    // ... and not even that when the first update has a newer one of the target.
    if (first != p->end() && first->t_ms < win.from && std::next(first) != p->end() &&
        std::next(first)->t_ms / 1000 == win.from / 1000)
      ++first;
    for (auto pos = first; pos != p->end(); ++pos) items.push_back({pos->t_ms, i, *pos});
  }
  // Items were gathered target by target; the pass below takes them once in time order. Stability
  // keeps targets with equal times in query order, so the same data gives the same bytes.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.t_ms < b.t_ms; });

  // One update per second of the window: the first a snapshot, then deltas; a target unseen for kReplayTtlMs is
  // listed as removed once, as the live table would expire it.
  std::string out;
  realtime::wire::Writer framing(out);
  // Holds the targets currently shown. An entry is dropped on expiry and comes back if the target
  // is seen again.
  std::unordered_map<std::size_t, std::uint64_t> seen;  // target index -> last position time
  std::size_t next = 0;
  std::string update;
  std::uint64_t sequence = 0;
  // Both end seconds are included: 10500 to 12200 gives updates for seconds 10, 11 and 12. A
  // second without positions still gets an update, which keeps the steps even and lets expiry go
  // on.
  for (std::uint64_t second = win.from / 1000; second <= win.to / 1000; ++second) {
    realtime::RealtimeUpdate u;
    u.sequence = ++sequence;
    u.snapshot = sequence == 1;
    // The end of the second, but not past the window: in that example 10999, 11999 and 12200.
    u.server_time_ms = std::min(win.to, second * 1000 + 999);
    // next only moves forward, so each item is sent once. The first turn also takes the lookback
    // positions, as their seconds are not later than the first one.
    for (; next < items.size() && items[next].t_ms / 1000 <= second; ++next) {
      const Item& it = items[next];
      realtime::TrackedTarget t;
      t.observation.target_id = (*targets)[it.target].id;
      t.observation.receiver_id = kReplayReceiver;
      // The position time serves as the sequence, so it rises from one position of a target to the
      // next.
      t.observation.sequence = it.t_ms;
      t.observation.longitude = it.p.longitude;
      t.observation.latitude = it.p.latitude;
      t.observation.altitude_m = it.p.altitude_m;
      t.observation.heading_deg = it.p.heading_deg;
      t.received_at_ms = it.t_ms;
      u.targets.push_back(std::move(t));
      seen[it.target] = it.t_ms;
    }
    for (auto s = seen.begin(); s != seen.end();) {
      // No position taken so far is later than server_time_ms, so the unsigned difference cannot
      // wrap.
      if (u.server_time_ms - s->second >= kReplayTtlMs) {
        u.removed.push_back((*targets)[s->first].id);
        // erase returns the following entry; advancing an iterator to the erased one would be
        // undefined.
        s = seen.erase(s);
      } else {
        ++s;
      }
    }
    // The buffer is reused, and it must hold this update alone because its size becomes the length
    // in front of it.
    update.clear();
    realtime::wire::encode_update(u, update);
    // Updates differ in size and follow one another in a single body, so the length in front is
    // what lets a reader find where each ends.
    framing.varint(update.size());
    out += update;
  }
  return {200, "application/octet-stream", std::move(out)};
}

}  // namespace vantor::history
