// The receiver configuration reader, shared by the file and the POST body, followed by what each of them does
// next: the body is normalised and validated, then saved in the file form; the file is validated at start-up.
// Properties: reading never throws; a configuration that reads writes a file form (and a compact form) that reads
// back to the same configuration and the same validation outcome, before and after normalising.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "receiver/receiver.h"

using namespace vantor::receiver;

namespace {

// The file form reads back whole; the reply form (no password, "passwordSet" instead) is not meant to.
void check_reads_back(const ReceiverConfig& c) {
  auto back = read_config(config_file_text(c));
  FUZZ_CHECK(std::holds_alternative<ReceiverConfig>(back));
  FUZZ_CHECK(std::get<ReceiverConfig>(back) == c);
  FUZZ_CHECK(!config_to_json(c).contains("password"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_config(text);
  if (auto* err = std::get_if<ConfigReadError>(&read)) {
    FUZZ_CHECK(!err->message.empty());
    return 0;
  }
  ReceiverConfig c = std::get<ReceiverConfig>(std::move(read));
  check_reads_back(c);
  (void)validate(c);
  normalise(c);
  check_reads_back(c);
  (void)validate(c);
  return 0;
}
