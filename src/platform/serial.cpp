#include "platform/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "serial_termios.h"

namespace vantor::platform {

namespace asio = boost::asio;

namespace {

struct Family {
  std::string_view prefix;  // device node name without its number
  unsigned first_com;       // COM number of node 0
};

// The documented rule; its order is also the order of the port list.
constexpr std::array<Family, 3> kFamilies = {{{"ttyS", 1}, {"ttyUSB", 33}, {"ttyACM", 65}}};
constexpr unsigned kNodesPerFamily = 32;

std::error_code os_error(int err) { return {err, std::system_category()}; }

int open_device(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Whether the character device `rdev` is a serial port, from the system's device information alone: opening a port
// to ask would raise DTR and RTS, which resets boards with an auto-reset circuit.
bool is_serial_device(dev_t rdev) {
  // Pseudo-terminal ends (the stand-ins tests link into the device folder) have no modem lines and no sysfs entry.
  constexpr unsigned kPtySlaveMajorFirst = 136, kPtySlaveMajorLast = 143;
  if (major(rdev) >= kPtySlaveMajorFirst && major(rdev) <= kPtySlaveMajorLast) return true;
  const std::filesystem::path sys =
      "/sys/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  // Hardware behind the node: a bound device. Virtual nodes (consoles, /dev/null) have none.
  struct stat st;
  if (::stat((sys / "device").c_str(), &st) != 0) return false;
  // UART nodes exist for every possible port; an unused one reports the type 0 (PORT_UNKNOWN).
  std::ifstream type(sys / "type");
  int uart = 0;
  if (type >> uart) return uart != 0;
  return true;
}

}  // namespace

std::filesystem::path serial_device_dir() {
  const char* dir = std::getenv("VANTOR_SERIAL_DIR");
  if (dir && *dir) return dir;
  return "/dev";
}

std::optional<std::string> serial_device_name(std::string_view com_name) {
  if (!com_name.starts_with("COM")) return std::nullopt;
  std::string_view digits = com_name.substr(3);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 1000) return std::nullopt;
  }
  for (const auto& f : kFamilies) {
    if (number >= f.first_com && number < f.first_com + kNodesPerFamily)
      return std::string(f.prefix) + std::to_string(number - f.first_com);
  }
  return std::nullopt;
}

std::variant<UniqueFd, std::error_code> open_serial_port(std::string_view com_name, std::uint32_t baud_rate) {
  const auto node = serial_device_name(com_name);
  if (!node) return os_error(ENOENT);
  UniqueFd fd(open_device(serial_device_dir() / *node));
  if (fd.get() < 0) return os_error(errno);
  // DTR and RTS first: opening raised them, and a board with an auto-reset circuit resets while they stay up.
  // A pseudo-terminal has no modem lines to clear.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd.get(), TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return os_error(errno);
  // Exclusive use: the advisory lock keeps out any other opener that asks for it (another station, even one run
  // by root); TIOCEXCL refuses every further open(2) of the device by unprivileged programs.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return os_error(errno == EWOULDBLOCK ? EBUSY : errno);
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return os_error(errno);
  if (int err = detail::set_raw_8n1(fd.get(), baud_rate)) return os_error(err);
  return fd;
}

std::vector<std::string> list_serial_ports() {
  const std::filesystem::path dir = serial_device_dir();
  std::vector<std::string> ports;
  for (const auto& f : kFamilies) {
    for (unsigned i = 0; i < kNodesPerFamily; ++i) {
      const auto path = dir / (std::string(f.prefix) + std::to_string(i));
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      // A port in exclusive use by another program is present all the same.
      if (is_serial_device(st.st_rdev)) ports.push_back("COM" + std::to_string(f.first_com + i));
    }
  }
  return ports;
}

SerialStream::SerialStream(const asio::any_io_executor& executor, UniqueFd fd)
    : descriptor_(executor, fd.release()) {}

asio::awaitable<std::pair<std::error_code, std::size_t>> SerialStream::read_some(std::span<char> buffer) {
  auto [ec, n] = co_await descriptor_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      asio::as_tuple(asio::use_awaitable));
  // A terminal that hung up reads as end of file.
  if (ec == asio::error::eof || (!ec && n == 0)) co_return std::pair{os_error(EIO), std::size_t{0}};
  if (ec) {
    const bool system = ec.category() == boost::system::system_category();
    co_return std::pair{os_error(system ? ec.value() : EIO), std::size_t{0}};
  }
  co_return std::pair{std::error_code{}, n};
}

}  // namespace vantor::platform
