#include "manifest.h"

#include <charconv>
#include <cstdio>

#include "store/registry_store.h"

namespace vantor::archive::detail {
namespace {

constexpr std::string_view kVersionLine = "vantor archive manifest 1\n";

// FNV-1a, 64 bits: finds a torn or hand-edited file; not a defence against a deliberate forgery (whoever can write
// the manifest can write the cards too).
std::uint64_t checksum(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

void append_identity(std::string& out, const FileIdentity& f) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, " %llu %llu %lld %lld\n", static_cast<unsigned long long>(f.inode),
                              static_cast<unsigned long long>(f.size), static_cast<long long>(f.mtime_ns),
                              static_cast<long long>(f.ctime_ns));
  out.append(buf, static_cast<std::size_t>(n));
}

// Reads the manifest line by line; every call consumes what it parsed and fails on anything unexpected.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // A field up to the next space or line end (not consumed).
  std::string_view word() {
    const auto end = rest_.find_first_of(" \n");
    if (end == std::string_view::npos) return {};
    const auto w = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return w;
  }

  template <class T>
  bool number(T& out, int base = 10) {
    const auto w = word();
    if (w.empty() || (w.size() > 1 && w[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out, base);
    return ec == std::errc() && end == w.data() + w.size();
  }

  // " ino size mtime ctime\n"
  bool identity(FileIdentity& f) {
    return literal(" ") && number(f.inode) && literal(" ") && number(f.size) && literal(" ") && number(f.mtime_ns) &&
           literal(" ") && number(f.ctime_ns) && literal("\n");
  }

  std::size_t consumed_of(std::string_view text) const { return text.size() - rest_.size(); }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool is_token(std::string_view t) {
  if (t.size() != 32) return false;
  for (const char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

FileIdentity identity_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return {};
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

FileIdentity identity_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return identity_of(st);
}

std::filesystem::path manifest_path(const std::filesystem::path& data_root) {
  return store::registry_data_dir(data_root) / "archive-manifest.txt";
}

std::string format_manifest(const Manifest& m) {
  std::string out;
  out.reserve(128 + m.cards.size() * 100);
  out += kVersionLine;
  out += "token " + m.token + "\n";
  out += "schema " + std::to_string(m.schema) + "\n";
  out += "index";
  append_identity(out, m.index);
  out += "copy";
  append_identity(out, m.copy);
  for (const auto& [id, f] : m.cards) {
    out += "card ";
    out += id;
    append_identity(out, f);
  }
  char end[64];
  const int n = std::snprintf(end, sizeof end, "end %zu %016llx\n", m.cards.size(),
                              static_cast<unsigned long long>(checksum(out)));
  out.append(end, static_cast<std::size_t>(n));
  return out;
}

std::optional<Manifest> parse_manifest(std::string_view text) {
  Reader r(text);
  Manifest m;
  if (!r.literal(kVersionLine) || !r.literal("token ")) return std::nullopt;
  m.token = std::string(r.word());
  if (!is_token(m.token) || !r.literal("\n")) return std::nullopt;
  if (!r.literal("schema ") || !r.number(m.schema) || !r.literal("\n")) return std::nullopt;
  if (!r.literal("index") || !r.identity(m.index) || !r.literal("copy") || !r.identity(m.copy)) return std::nullopt;
  m.cards.reserve(text.size() / 96);  // about the length of a card line
  while (r.literal("card ")) {
    const std::string id(r.word());
    FileIdentity f;
    if (!store::is_record_id(id) || !r.identity(f) || !m.cards.emplace(id, f).second) return std::nullopt;
  }
  const std::uint64_t sum = checksum(text.substr(0, r.consumed_of(text)));
  std::size_t count = 0;
  std::uint64_t stated = 0;
  if (!r.literal("end ") || !r.number(count) || !r.literal(" ")) return std::nullopt;
  const auto hex = r.word();
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), stated, 16);
  if (hex.size() != 16 || ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  if (!r.literal("\n") || !r.at_end() || count != m.cards.size() || stated != sum) return std::nullopt;
  return m;
}

}  // namespace vantor::archive::detail
