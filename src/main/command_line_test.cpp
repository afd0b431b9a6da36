/*
 * Runs the parser over a table of argument lists and checks either the parsed options or the exact
 * error text. Each row is parsed with "/opt/station" as the default root, so a row expecting that
 * path shows that no argument replaced it.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace vantor::station {
namespace {

TEST(CommandLine, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string root;  // expected data root, or the expected error
    // Rows are filled by position and omitted fields keep these defaults. An error row therefore
    // has to spell out `simulation` as well, though it is not checked there.
    bool simulation = false;
    bool error = false;
  } cases[] = {
      {"defaults", {}, "/opt/station"},
      {"data root", {"--data-root", "d"}, "d"},
      {"last data root wins", {"--data-root", "a", "--data-root", "b"}, "b"},
      {"value taken verbatim", {"--data-root", "--simulation-api"}, "--simulation-api"},
      {"empty value", {"--data-root", ""}, ""},
      {"simulation repeated", {"--simulation-api", "--simulation-api"}, "/opt/station", true},
      {"missing value", {"--simulation-api", "--data-root"}, std::string(kMissingDataRoot), false, true},
      {"joined form", {"--data-root=d"}, std::string(kUsage), false, true},
      {"help", {"--help"}, std::string(kUsage), false, true},
      {"case matters", {"--Simulation-api"}, std::string(kUsage), false, true},
      {"first unknown ends the scan", {"x", "--data-root"}, std::string(kUsage), false, true},
      {"unknown after valid ones", {"--data-root", "d", "--simulation-api", "extra"}, std::string(kUsage), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_command_line(c.args, "/opt/station");
    if (c.error) {
      // std::get throws on the wrong alternative; the assertion reports the mismatch first, but
      // also ends the test, so later rows do not run.
      ASSERT_TRUE(std::holds_alternative<std::string_view>(r));
      EXPECT_EQ(std::get<std::string_view>(r), c.root);
    } else {
      ASSERT_TRUE(std::holds_alternative<Options>(r));
      EXPECT_EQ(std::get<Options>(r).data_root, c.root);
      EXPECT_EQ(std::get<Options>(r).simulation_api, c.simulation);
    }
  }
}

}  // namespace
}  // namespace vantor::station
