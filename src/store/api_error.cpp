/*
 * Joins a path and an errno's text into an internal error.
 */
#include "store/api_error.h"

#include <cstring>

namespace vantor::store {

ApiError path_error(const std::filesystem::path& path, int err) {
  return ApiError::internal(path.string() + "：" + std::strerror(err));
}

}  // namespace vantor::store
