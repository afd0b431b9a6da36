/*
 * Draws kernel random bytes and shapes them into integers, redrawing where a plain remainder would
 * favour small results.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace vantor {

void fill_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // The kernel may supply fewer bytes than asked; the loop fetches the rest.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uint64_t random_u64() {
  std::uint64_t v;
  fill_random(&v, sizeof v);
  return v;
}

std::uint64_t random_below(std::uint64_t bound) {
  // Reject the top partial block of 2^64 so every residue is equally likely.
  const std::uint64_t partial = (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    const std::uint64_t v = random_u64();
    // For bound 10 partial is 6, so the top six values are redrawn.
    if (partial == 0 || v <= UINT64_MAX - partial) return v % bound;
  }
}

}  // namespace vantor
