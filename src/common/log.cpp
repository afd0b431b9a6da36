/*
 * Builds each diagnostic line whole before handing it to stderr, and turns a captured exception
 * into text by rethrowing it and catching it by type.
 */
#include "common/log.h"

#include <cstdio>
#include <string>

namespace vantor {

void log_line(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string exception_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知异常";
  }
}

}  // namespace vantor
