// Shared by the map tests: a temporary maps folder and tile bytes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace vantor::maps::test {

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
inline const std::string kJpegStart("\xff\xd8\xff\xe0", 4);

// A PNG- or JPEG-signed tile of `size` bytes whose filler names it, so tests can tell tiles apart.
inline std::string png(std::size_t size = 64, char fill = 'p') {
  std::string s = kPngSignature;
  s.resize(size, fill);
  return s;
}
inline std::string jpeg(std::size_t size = 64, char fill = 'j') {
  std::string s = kJpegStart;
  s.resize(size, fill);
  return s;
}

// A fresh folder removed at the end of the test; `maps()` is the maps folder inside it (not created).
class TempRoot {
 public:
  TempRoot() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("vantor-maps-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path maps() const { return root_ / "maps"; }

  // Writes `bytes` to maps/`relative`, creating folders.
  std::filesystem::path put(const std::string& relative, const std::string& bytes) const {
    const auto p = maps() / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace vantor::maps::test
