// The time limits of one online tile fetch.
#pragma once

namespace vantor::maps {

struct FetchLimits {
  long connect_ms = 800;  // connecting, including the TLS handshake
  // A fetch fails when it receives fewer than low_speed_bytes per second over low_speed_seconds, and in any case
  // after total_ms: a server that accepts and then trickles bytes must not hold a permit and a thread for ever.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 5;
  long total_ms = 15'000;
};

}  // namespace vantor::maps
