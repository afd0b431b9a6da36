// The station's command line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::station {

inline constexpr std::string_view kUsage = "用法: vantor-registry.exe [--data-root DIRECTORY] [--simulation-api]";
inline constexpr std::string_view kMissingDataRoot = "缺少数据目录";

struct Options {
  std::filesystem::path data_root;  // verbatim: relative to the working directory, never canonicalised
  bool simulation_api = false;
};

// `args` excludes the program name. The first unrecognised argument ends the scan with the usage text; a
// "--data-root" without a value is kMissingDataRoot. Returns the error message otherwise.
std::variant<Options, std::string_view> parse_command_line(const std::vector<std::string>& args,
                                                           std::filesystem::path default_data_root);

}  // namespace vantor::station
