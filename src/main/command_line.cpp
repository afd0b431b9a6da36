/*
 * Scans the arguments once, left to right, into options that start from the default data root; a
 * repeated option overwrites the earlier value, and the first error discards everything parsed so
 * far.
 */
#include "command_line.h"

namespace vantor::station {

std::variant<Options, std::string_view> parse_command_line(const std::vector<std::string>& args,
                                                           std::filesystem::path default_data_root) {
  Options options{std::move(default_data_root)};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data-root") {
      if (i + 1 == args.size()) return kMissingDataRoot;
      // The increment consumes the value, so it is never examined as an option, even if it looks
      // like one.
      options.data_root = args[++i];
    } else if (args[i] == "--simulation-api") {
      options.simulation_api = true;
    } else {
      return kUsage;
    }
  }
  return options;
}

}  // namespace vantor::station
