// Diagnostic lines on standard error.
#pragma once

#include <string_view>

namespace vantor {

// Writes `prefix`, `message` and a line feed to standard error in one write, so lines from different threads never
// interleave. Safe to call from any thread.
void log_line(std::string_view prefix, std::string_view message);

}  // namespace vantor
