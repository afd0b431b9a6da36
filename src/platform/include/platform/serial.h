// Serial ports for the receiver. The station names ports COM<n> everywhere (API, file, page); this layer maps
// them to device nodes by one fixed rule:
//   COM1-COM32  -> ttyS0-ttyS31     (on-board UARTs)
//   COM33-COM64 -> ttyUSB0-ttyUSB31 (USB serial adapters)
//   COM65-COM96 -> ttyACM0-ttyACM31 (USB CDC-ACM devices)
// in the device folder: /dev, or the folder named by the environment variable VANTOR_SERIAL_DIR when it is set
// and not empty (tests point it at links to pseudo-terminals). Other COM numbers name no device.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/unique_fd.h"

namespace vantor::platform {

// The folder the COM names are looked up in. Read from the environment on every call.
std::filesystem::path serial_device_dir();

// "COM33" -> "ttyUSB0". nullopt for a name outside the rule. REQUIRES nothing of the name's form: "COM+7" and
// "COM007" name COM7.
std::optional<std::string> serial_device_name(std::string_view com_name);

// Opens the port for reading and writing, exclusively (no second opener, this station or another program), raw
// 8N1 at `baud_rate` (any rate: rates outside the standard table are set as custom rates), no hardware or software
// flow control, DTR and RTS cleared, non-blocking for use as a stream descriptor. Blocking call (device open):
// run it on the blocking pool. The error is the system's (ENOENT for a COM name outside the rule).
std::variant<UniqueFd, std::error_code> open_serial_port(std::string_view com_name, std::uint32_t baud_rate);

// The COM names of the serial devices present in the device folder (a ttyS node without a UART behind it is left
// out), each once, by ascending COM number. Decided from the system's device information (sysfs) without opening
// any device, so that listing never raises DTR/RTS; pseudo-terminals count as ports. Blocking (file system).
std::vector<std::string> list_serial_ports();

// An open serial port read asynchronously on the runtime.
class SerialStream {
 public:
  SerialStream(const boost::asio::any_io_executor& executor, UniqueFd fd);

  // Completes when at least one byte has been read (never with zero bytes): {no error, count}, or the error that
  // ends the session. A hang-up (device unplugged, the other end of a pseudo-terminal gone) is EIO.
  boost::asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(std::span<char> buffer);

 private:
  boost::asio::posix::stream_descriptor descriptor_;
};

}  // namespace vantor::platform
