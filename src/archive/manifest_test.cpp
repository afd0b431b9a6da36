#include "manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace vantor::archive::detail {
namespace {

namespace fs = std::filesystem;
using archive::testing::read_file;

std::string id_of(char c) { return std::string(36, c); }

FileIdentity identity(std::uint64_t n) {
  return {n, 1000 + n, 1'777'624'200'000'000'000 + static_cast<std::int64_t>(n), 1'777'624'200'500'000'000};
}

ManifestSync sync_of(char c, std::int64_t schema = 7) {
  return {std::string(32, c), schema, identity(90), identity(91)};
}

std::map<std::string, FileIdentity> cards_of(const ManifestState& m) {
  std::map<std::string, FileIdentity> out;
  for (const auto& card : m.cards) EXPECT_TRUE(out.emplace(card.id, card.file).second) << card.id;
  return out;
}

// One fresh log and two appended synchronisations. Cut anywhere, the log is either refused or read exactly as the
// synchronisation that ends at the cut left it; with any bit of it flipped, it is refused. So a crash while
// appending (the station records the new token only once the append is on disk) is a full check, never a skip on
// a wrong identity.
TEST(ManifestLog, EveryCutAndEveryFlippedBitIsRefusedUnlessASyncEndsThere) {
  std::string text;
  std::map<std::size_t, std::pair<ManifestSync, std::map<std::string, FileIdentity>>> completed;
  std::map<std::string, FileIdentity> cards = {{id_of('a'), identity(1)}, {id_of('b'), {}}, {id_of('c'), identity(3)}};
  auto out = ManifestText::fresh(text);
  for (const auto& [id, f] : cards) out.card(id, f);
  out.sync(sync_of('1'));
  completed[text.size()] = {sync_of('1'), cards};

  ManifestText more(text, out.checksum());
  more.card(id_of('a'), identity(11));
  more.gone(id_of('c'));
  more.card(id_of('d'), identity(4));
  more.sync(sync_of('2', 8));
  cards = {{id_of('a'), identity(11)}, {id_of('b'), {}}, {id_of('d'), identity(4)}};
  completed[text.size()] = {sync_of('2', 8), cards};
  more.gone(id_of('0'));  // a card removed that the log never held
  more.card(id_of('c'), identity(13));
  more.sync(sync_of('3'));
  cards[id_of('c')] = identity(13);
  completed[text.size()] = {sync_of('3'), cards};

  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto m = parse_manifest(std::string_view(text).substr(0, cut));
    const auto it = completed.find(cut);
    ASSERT_EQ(m.has_value(), it != completed.end());
    if (!m) continue;
    EXPECT_EQ(m->sync.token, it->second.first.token);
    EXPECT_EQ(m->sync.schema, it->second.first.schema);
    EXPECT_EQ(m->sync.index, identity(90));
    EXPECT_EQ(m->sync.copy, identity(91));
    EXPECT_EQ(cards_of(*m), it->second.second);
    EXPECT_EQ(m->compacted_size, completed.begin()->first);
  }
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = text;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      ASSERT_FALSE(parse_manifest(damaged).has_value()) << "byte " << at << " bit " << bit;
    }
  }

  // A fresh log is written in ascending id order, which the start-up check relies on; any other is refused.
  std::string unordered;
  auto fresh = ManifestText::fresh(unordered);
  fresh.card(id_of('b'), identity(2));
  fresh.card(id_of('a'), identity(1));
  fresh.sync(sync_of('1'));
  EXPECT_FALSE(parse_manifest(unordered).has_value());
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_ino;
}

// A synchronisation of some cards appends them; the append that would take the log past twice its compacted size
// writes it afresh instead, from the log's own records and the new ones.
TEST(ManifestLog, AppendsUntilTwiceTheCompactedSizeThenWritesAfresh) {
  store::testing::TempStore t;
  const fs::path path = t.root() / "archive-manifest.txt";
  std::map<std::string, FileIdentity> expected;
  CardChanges all;
  for (char c : std::string("0123456789")) {
    all[id_of(c)] = identity(static_cast<std::uint64_t>(c));
    expected[id_of(c)] = identity(static_cast<std::uint64_t>(c));
  }
  all[id_of('f')] = std::nullopt;  // a removal in a fresh write leaves no record
  auto log = record_sync(path, std::nullopt, all, true, sync_of('a'));
  ASSERT_TRUE(log.ok()) << log.error().message;
  const std::uint64_t compacted = log->compacted_size;
  EXPECT_EQ(fs::file_size(path), compacted);

  bool compacted_again = false;
  for (int n = 1; !compacted_again; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 50);
    CardChanges changes = {{id_of('0' + n % 10), identity(100 + n)}, {id_of('a' + n % 6), std::nullopt}};
    expected[id_of('0' + n % 10)] = identity(100 + n);
    expected.erase(id_of('a' + n % 6));
    // The bytes this append adds, written the same way.
    std::string appended;
    ManifestText probe(appended, 0);
    for (const auto& [id, f] : changes) {
      if (f) {
        probe.card(id, *f);
      } else {
        probe.gone(id);
      }
    }
    probe.sync(sync_of('b'));
    const std::uint64_t before = fs::file_size(path);
    const ino_t inode = inode_of(path);
    const auto sync = sync_of(static_cast<char>('a' + n % 6));
    log = record_sync(path, *log, changes, false, sync);
    ASSERT_TRUE(log.ok()) << log.error().message;
    compacted_again = before + appended.size() > 2 * compacted;
    if (compacted_again) {
      EXPECT_NE(inode_of(path), inode);
      EXPECT_LT(fs::file_size(path), before);
      EXPECT_EQ(fs::file_size(path), log->compacted_size);
    } else {
      EXPECT_EQ(inode_of(path), inode);
      EXPECT_EQ(fs::file_size(path), before + appended.size());
      EXPECT_EQ(log->compacted_size, compacted);
    }
    const std::string text = read_file(path);
    const auto m = parse_manifest(text);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->sync.token, sync.token);
    EXPECT_EQ(cards_of(*m), expected);
    EXPECT_EQ(m->checksum, log->checksum);
    EXPECT_EQ(identity_at(path), log->file);
  }
}

// Only the very file the last write left is appended to; anything else is an error that leaves the file as it is
// (the synchronisation then records no token, so the next start checks everything).
TEST(ManifestLog, AppendsOnlyToTheFileItLeft) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& p) { fs::remove(p); }},
      {"a byte appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "x"; }},
      {"replaced by a copy", [](const fs::path& p) {
         fs::copy_file(p, p.string() + ".copy");
         fs::rename(p.string() + ".copy", p);
       }},
      {"rewritten in place", [](const fs::path& p) {
         const std::string text = read_file(p);
         std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::testing::TempStore t;
    const fs::path path = t.root() / "archive-manifest.txt";
    auto log = record_sync(path, std::nullopt, {{id_of('a'), identity(1)}}, true, sync_of('a'));
    ASSERT_TRUE(log.ok());
    c.change(path);
    const bool existed = fs::exists(path);
    const std::string before = existed ? read_file(path) : "";
    EXPECT_FALSE(record_sync(path, *log, {{id_of('b'), identity(2)}}, false, sync_of('b')).ok());
    EXPECT_EQ(fs::exists(path), existed);
    if (existed) {
      EXPECT_EQ(read_file(path), before);
    }
  }
  store::testing::TempStore t;
  EXPECT_FALSE(record_sync(t.root() / "m.txt", std::nullopt, {}, false, sync_of('a')).ok());
  EXPECT_FALSE(fs::exists(t.root() / "m.txt"));
}

}  // namespace
}  // namespace vantor::archive::detail
