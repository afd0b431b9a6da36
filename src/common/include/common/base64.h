// RFC 4648 base64 with the standard alphabet and padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantor {

std::string base64_encode(std::string_view bytes);

// Decodes canonical base64 only: length a multiple of 4, padding only at the end, no whitespace, and the unused
// bits of the last group zero. Anything else is nullopt.
std::optional<std::string> base64_decode_canonical(std::string_view text);

}  // namespace vantor
