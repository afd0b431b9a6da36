// Randomness from the operating system's cryptographic source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor {

// Fills `out` with `size` bytes from getrandom(2). Aborts the process if the kernel cannot supply them:
// ids must never come from a weaker source.
void fill_random(void* out, std::size_t size);

// Uniform in [0, bound) without modulo bias. REQUIRES: bound > 0.
std::uint64_t random_below(std::uint64_t bound);

std::uint64_t random_u64();

}  // namespace vantor
