// termios2 settings, kept in their own translation unit: <asm/termbits.h> and <termios.h> cannot meet.
#pragma once

#include <cstdint>

namespace vantor::platform::detail {

// Raw 8N1 at `baud_rate` (BOTHER, so any rate), receiver on, modem control lines ignored, no flow control,
// reads return as soon as one byte is there. Returns 0 or errno.
int set_raw_8n1(int fd, std::uint32_t baud_rate);

}  // namespace vantor::platform::detail
