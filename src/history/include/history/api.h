// The history API's request logic, free of Beast: each function runs blocking SQLite work on the calling thread,
// so the routes call them only through the blocking helper. Times are milliseconds since 1970-01-01 UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "history/database.h"

namespace vantor::history {

inline constexpr std::size_t kEncounterPageSize = 50;
inline constexpr std::size_t kTrackLimit = 100000;
// Rows of one encounters workbook; a window selecting more is refused.
inline constexpr std::size_t kEncounterExportLimit = 100000;
inline constexpr std::uint64_t kReplayWindowLimitMs = 7 * kDayMs;
// A replay is built in memory; a window holding more stored positions than this is refused.
inline constexpr std::uint64_t kReplayPositionLimit = 2000000;
// A target missing this long in a replay is listed as removed, as the live table expires it.
inline constexpr std::uint64_t kReplayTtlMs = 30000;

inline constexpr std::string_view kWindowInvalidMessage = "时间范围无效";
inline constexpr std::string_view kWindowReversedMessage = "开始时间不能晚于结束时间";
inline constexpr std::string_view kReplayWindowMessage = "回放时间范围不能超过 7 天";
inline constexpr std::string_view kReplayTooLargeMessage = "时间范围内的位置过多，请缩短时间范围";
inline constexpr std::string_view kTrackIdMessage = "缺少目标编号";
inline constexpr std::string_view kPageInvalidMessage = "页码无效";
inline constexpr std::string_view kEncounterExportTooLargeMessage = "时间范围内的遭遇记录过多，请缩短时间范围";

using Query = std::map<std::string, std::string>;

// A reply: status, content type and body; an error's body is the error envelope {"error": message}.
struct ApiReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string attachment = {};  // a download's file name, when the reply is one
};

// GET /api/history/encounters?from=&to=&q=&unregistered=1&page=
ApiReply encounters_reply(HistoryDb& db, const Query& query);
// GET /api/history/export/encounters.xlsx?from=&to=&q=&unregistered=1: every encounter the list would show (all
// pages, newest first) as a workbook of one sheet, at most kEncounterExportLimit rows. Times are RFC 3339 UTC.
ApiReply encounters_export_reply(HistoryDb& db, const Query& query);
// GET /api/history/track?id=&from=&to=
ApiReply track_reply(HistoryDb& db, const Query& query);
enum class TrackFormat { GeoJson, Kml, Csv };
// GET /api/history/export/track.{geojson,kml,csv}?id=&from=&to=: the track as a download, at most kTrackLimit
// positions. CSV columns: time (RFC 3339, UTC), time in ms, longitude, latitude, altitude (m), heading (degrees).
ApiReply track_export_reply(HistoryDb& db, const Query& query, TrackFormat format);
// GET /api/history/replay?from=&to=: varint-length-prefixed binary `RealtimeUpdate`s, one per second of the window.
ApiReply replay_reply(HistoryDb& db, const Query& query);

}  // namespace vantor::history
