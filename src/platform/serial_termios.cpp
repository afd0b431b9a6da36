#include "serial_termios.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace vantor::platform::detail {

int set_raw_8n1(int fd, std::uint32_t baud_rate) {
  struct termios2 tio;
  std::memset(&tio, 0, sizeof tio);
  if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
  tio.c_iflag = 0;  // no IXON/IXOFF, no CR/NL translation, no parity marking
  tio.c_oflag = 0;
  tio.c_lflag = 0;  // not canonical, no echo, no signals
  // HUPCL off: closing the port leaves DTR as it is (cleared).
  tio.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud_rate;
  tio.c_ospeed = baud_rate;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

}  // namespace vantor::platform::detail
