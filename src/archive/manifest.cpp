/*
 * Writes, replays and extends a log of file identities. ManifestText formats the records and
 * chains a checksum through them; parse_manifest recomputes that chain while rebuilding the card
 * list, so both must cut the text into the same pieces. record_sync either appends to the file its
 * ManifestLog describes or rewrites the whole log through write_compacted. The ManifestLog it
 * returns belongs in the next call, since it tells which file to continue and from which checksum.
 * Card ids in a ManifestState are views, so the parsed text must outlive it.
 */
#include "manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "file_util.h"
#include "platform/unique_fd.h"
#include "store/registry_store.h"

namespace vantor::archive::detail {
namespace {

constexpr std::string_view kVersionLine = "vantor archive manifest 2\n";
constexpr std::size_t kChecksumDigits = 16;
constexpr std::size_t kCardLineSize = 110;  // about: a 36-character id, four numbers and the checksum

// A multiply-xor hash over 8-byte words in the machine's byte order, continuing from `h`: finds a torn or
// hand-edited file (a manifest carried to a machine of the other byte order is refused, which means the full check);
// not a defence against a deliberate forgery (whoever can write the manifest can write the cards too). Words rather
// than bytes because the start-up check runs it over the whole log.
std::uint64_t continue_checksum(std::uint64_t h, std::string_view text) {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
  const auto mix = [&](std::uint64_t word) {
    h = (h ^ word) * kMultiplier;
    h ^= h >> 29;
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    mix(word);
  }
  // The tail's length goes into the top byte, which its at most seven bytes leave free.
  std::uint64_t tail = static_cast<std::uint64_t>(text.size() - i) << 56;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  // This step runs even when no bytes are left over, so hashing a text in two calls is not the
  // same as hashing it in one. Reader and writer must both feed one record body per call.
  mix(tail);
  return h;
}

// ManifestText::fresh and parse_manifest both start from this value and then hash the version
// line; changing it makes manifests already on disk unreadable.
constexpr std::uint64_t kChecksumStart = 0xcbf29ce484222325ull;

using HexDigits = std::array<char, kChecksumDigits>;

HexDigits hex(std::uint64_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  HexDigits out;
  // Fills from the last digit backwards, so small values keep their leading zeros: 0x2a becomes
  // fourteen zeros and "2a". The parser relies on the fixed width to find the checksum in a line.
  for (std::size_t i = kChecksumDigits; i-- > 0; value >>= 4) out[i] = kDigits[value & 0xf];
  return out;
}

template <class T>
void append_number(std::string& out, T value) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room and `ec` needs no check.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
  out += ' ';
}

void append_identity(std::string& out, const FileIdentity& f) {
  append_number(out, f.inode);
  append_number(out, f.size);
  append_number(out, f.mtime_ns);
  append_number(out, f.ctime_ns);
}

// Reads the fields of one record's text, each followed by a single space; fails on anything unexpected.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}

  std::string_view field() {
    // A missing space and an empty field both fail, so two spaces in a row are refused. The
    // failure flag is never cleared, which lets a caller read all its fields and ask done() once.
    const auto end = rest_.find(' ');
    if (end == std::string_view::npos || end == 0) {
      ok_ = false;
      return {};
    }
    const auto f = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return f;
  }

  template <class T>
  void number(T& out) {
    const auto f = field();
    // Accepts only the form append_number writes: "0" passes, "007" does not. A value too large
    // for the type, or a minus sign on an unsigned one, fails in from_chars.
    const bool canonical = !f.empty() && (f.size() == 1 || f[0] != '0');
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    if (!canonical || ec != std::errc() || end != f.data() + f.size()) ok_ = false;
  }

  void identity(FileIdentity& f) {
    number(f.inode);
    number(f.size);
    number(f.mtime_ns);
    number(f.ctime_ns);
  }

  // Every field read, nothing left over.
  bool done() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

bool is_token(std::string_view t) {
  if (t.size() != 32) return false;
  for (const char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

store::ApiError not_the_file_left(const std::filesystem::path& path) {
  return store::ApiError::internal(path.string() + "：不是上次同步留下的档案清单");
}

// Writes `text`, a whole manifest, in place of the file at `path` (a crash leaves the old or the new file).
store::Result<ManifestLog> write_fresh(const std::filesystem::path& path, const std::string& text,
                                       std::uint64_t checksum) {
  if (auto failure = platform::write_file_atomically(path, text)) return io_error(failure->path, failure->err);
  // Read only after the file has its final name, because the identity must describe the file now
  // at `path`. The text ends with its single sync record, so its whole size is the compacted size.
  const FileIdentity file = identity_at(path);
  if (!file.known()) return not_the_file_left(path);
  return ManifestLog{file, checksum, text.size()};
}

bool id_less(const ManifestCard& a, const ManifestCard& b) { return a.id < b.id; }

// The manifest of the cards `base` (ascending ids) with `changes` applied, written afresh.
store::Result<ManifestLog> write_compacted(const std::filesystem::path& path, const std::vector<ManifestCard>& base,
                                           const CardChanges& changes, const ManifestSync& sync) {
  std::vector<std::pair<std::string_view, const std::optional<FileIdentity>*>> changed;
  changed.reserve(changes.size());
  for (const auto& [id, f] : changes) changed.emplace_back(id, &f);
  // The map has no order, but a fresh log must list ids ascending. Ids are unique, so the pointers
  // in the pairs never decide a comparison.
  std::sort(changed.begin(), changed.end());
  std::string text;
  text.reserve((base.size() + changes.size()) * kCardLineSize + 256);
  auto out = ManifestText::fresh(text);
  auto next = changed.begin();
  // The changed cards before `id`, or all that are left.
  const auto put_changes_before = [&](const std::string_view* id) {
    for (; next != changed.end() && (!id || next->first < *id); ++next)
      if (*next->second) out.card(next->first, **next->second);
  };
  // Merges two ascending lists. With base a, b, d and the changes "b removed, c written", a is
  // copied, b is skipped because a change names it, and on reaching d the removed b yields nothing
  // and c is written before d.
  for (const auto& card : base) {
    put_changes_before(&card.id);
    if (next == changed.end() || next->first != card.id) out.card(card.id, card.file);
  }
  put_changes_before(nullptr);
  out.sync(sync);
  return write_fresh(path, text, out.checksum());
}

}  // namespace

FileIdentity identity_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return {};
  // Seconds and nanoseconds become one count: 5 s and 7 ns give 5000000007.
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

FileIdentity identity_at(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at `path` counts as unknown even when it
  // points to a regular file.
  if (::lstat(path.c_str(), &st) != 0) return {};
  return identity_of(st);
}

std::filesystem::path manifest_path(const std::filesystem::path& data_root) {
  return store::registry_data_dir(data_root) / "archive-manifest.txt";
}

ManifestText ManifestText::fresh(std::string& out) {
  out += kVersionLine;
  return ManifestText(out, continue_checksum(kChecksumStart, kVersionLine));
}

void ManifestText::close_record(std::size_t start) {
  // Must run before the digits are appended: the checksum covers the record's body up to its last
  // space, but neither the digits nor the newline.
  checksum_ = continue_checksum(checksum_, std::string_view(out_).substr(start));
  const HexDigits digits = hex(checksum_);
  out_.append(digits.data(), digits.size());
  out_ += '\n';
}

void ManifestText::card(std::string_view id, const FileIdentity& f) {
  const std::size_t start = out_.size();
  out_ += "card ";
  out_ += id;
  out_ += ' ';
  append_identity(out_, f);
  close_record(start);
}

void ManifestText::gone(std::string_view id) {
  const std::size_t start = out_.size();
  out_ += "gone ";
  out_ += id;
  out_ += ' ';
  close_record(start);
}

void ManifestText::sync(const ManifestSync& s) {
  const std::size_t start = out_.size();
  out_ += "sync ";
  out_ += s.token;
  out_ += ' ';
  append_number(out_, s.schema);
  append_identity(out_, s.index);
  append_identity(out_, s.copy);
  close_record(start);
}

bool ManifestState::contains(std::string_view id) const {
  // Works only while `cards` is in ascending id order. The empty identity in the probe is ignored,
  // as id_less compares ids alone.
  return std::binary_search(cards.begin(), cards.end(), ManifestCard{id, {}}, id_less);
}

std::optional<ManifestState> parse_manifest(std::string_view text) {
  if (!text.starts_with(kVersionLine)) return std::nullopt;
  ManifestState m;
  m.cards.reserve(text.size() / kCardLineSize);
  struct Appended {
    std::string_view id;
    std::optional<FileIdentity> file;  // nullopt: removed
  };
  std::vector<Appended> appended;
  std::uint64_t checksum = continue_checksum(kChecksumStart, kVersionLine);
  bool synced = false;
  for (std::size_t at = kVersionLine.size(); at < text.size();) {
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos || end - at <= kChecksumDigits + 1) return std::nullopt;
    // The body keeps its trailing space, as close_record hashed it and as Fields expects. For a
    // "gone" line that is 42 bytes: 5 for the word and its space, 36 for the id and 1 for the last
    // space.
    const std::string_view body = text.substr(at, end - at - kChecksumDigits);
    checksum = continue_checksum(checksum, body);
    const HexDigits written = hex(checksum);
    if (text.substr(end - kChecksumDigits, kChecksumDigits) != std::string_view(written.data(), written.size()))
      return std::nullopt;
    at = end + 1;

    Fields fields(body);
    const std::string_view kind = fields.field();
    if (kind == "sync") {
      ManifestSync s;
      s.token = std::string(fields.field());
      fields.number(s.schema);
      fields.identity(s.index);
      fields.identity(s.copy);
      if (!fields.done() || !is_token(s.token)) return std::nullopt;
      m.sync = std::move(s);
      // Zero means that no sync record has been seen yet. The first one ends the fresh part, and
      // later ones leave the size alone.
      if (m.compacted_size == 0) m.compacted_size = at;
      synced = true;
      continue;
    }
    // Cleared by each card or gone record, so a log whose last append broke off before its sync
    // record is refused at the end.
    synced = false;
    const std::string_view id = fields.field();
    if (!store::is_record_id(id)) return std::nullopt;
    std::optional<FileIdentity> file;
    if (kind == "card") {
      fields.identity(file.emplace());
    } else if (kind != "gone") {
      return std::nullopt;
    }
    if (!fields.done()) return std::nullopt;
    // After the first sync record any order and repeated ids are fine. Before it, a "gone" record
    // or an id not above the previous one is refused.
    if (m.compacted_size != 0) {
      appended.push_back({id, file});
    } else if (file && (m.cards.empty() || m.cards.back().id < id)) {
      m.cards.push_back({id, *file});
    } else {
      return std::nullopt;
    }
  }
  if (!synced) return std::nullopt;
  m.checksum = checksum;
  if (appended.empty()) return m;

  // The appended records over the fresh part: for each id its last record wins.
  std::stable_sort(appended.begin(), appended.end(), [](const Appended& a, const Appended& b) { return a.id < b.id; });
  std::vector<ManifestCard> merged;
  merged.reserve(m.cards.size() + appended.size());
  auto base = m.cards.begin();
  for (auto it = appended.begin(); it != appended.end(); ++it) {
    // Only the last of a run of equal ids counts, which is why the sort has to be stable. If b is
    // removed and later written again, the base entry for b is stepped over and the later identity
    // takes its place.
    if (it + 1 != appended.end() && (it + 1)->id == it->id) continue;
    for (; base != m.cards.end() && base->id < it->id; ++base) merged.push_back(*base);
    if (base != m.cards.end() && base->id == it->id) ++base;
    if (it->file) merged.push_back({it->id, *it->file});
  }
  merged.insert(merged.end(), base, m.cards.end());
  m.cards = std::move(merged);
  return m;
}

store::Result<ManifestLog> record_sync(const std::filesystem::path& path, const std::optional<ManifestLog>& log,
                                       const CardChanges& cards, bool every_card, const ManifestSync& sync) {
  // No base is needed, since `cards` is complete: a card missing from it drops out of the
  // manifest.
  if (every_card) return write_compacted(path, {}, cards, sync);
  if (!log) return not_the_file_left(path);
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return io_error(path, errno);
  // Appending to any other file would continue a checksum chain that does not match its content,
  // and the next parse would refuse it.
  if (identity_of(st) != log->file) return not_the_file_left(path);

  std::string text;
  ManifestText out(text, log->checksum);
  for (const auto& [id, f] : cards) {
    if (f) {
      out.card(id, *f);
    } else {
      out.gone(id);
    }
  }
  out.sync(sync);
  // With a compacted size of 1000 bytes, a log of 1900 and 150 new ones would reach 2050, which is
  // over 2000, so the log is rewritten instead of appended to.
  if (log->file.size + text.size() > 2 * log->compacted_size) {
    // The cards parsed below view this mapping, so it has to stay alive until write_compacted
    // returns.
    const MappedFile old(fd.get(), log->file.size);
    const auto state = old.ok() ? parse_manifest(old.text()) : std::nullopt;
    if (!state || state->checksum != log->checksum) return not_the_file_left(path);
    return write_compacted(path, state->cards, cards, sync);
  }
  if (int err = write_all(fd.get(), text)) return io_error(path, err);
  // `st` is read again because the append changed the file's size and times; the next call
  // compares against this new identity.
  if (::fdatasync(fd.get()) != 0 || ::fstat(fd.get(), &st) != 0) return io_error(path, errno);
  // The compacted size carries over unchanged, so growth is measured from the last fresh write and
  // not from the last append.
  return ManifestLog{identity_of(st), out.checksum(), log->compacted_size};
}

}  // namespace vantor::archive::detail
