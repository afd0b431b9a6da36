// Diagnostic lines on standard error.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vantor {

// Writes `prefix`, `message` and a line feed to standard error in one write, so lines from different threads never
// interleave. Safe to call from any thread.
void log_line(std::string_view prefix, std::string_view message);

// The text of a caught exception for a log line: what() of a std::exception, else "未知异常".
std::string exception_text(std::exception_ptr failure);

}  // namespace vantor
