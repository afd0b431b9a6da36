// Cutting a byte stream (a serial port or one TCP connection) into frames by format. Internal to the receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core.h"

namespace vantor::receiver {

// One stream's framing state. Not thread-safe: one stream, one coroutine.
class StreamFramer {
 public:
  StreamFramer(Format format, ReceiverCore& core) : format_(format), core_(core) {}

  // Cuts and decodes the frames `chunk` completes; the caller has already recorded the bytes. Returns the error
  // that ends the stream (a postcard length prefix of 0 or over the limit), else nothing.
  std::optional<std::string_view> feed(std::string_view chunk);

  // End of stream: bytes still buffered are discarded and counted as one refused frame.
  void finish();

  std::size_t buffered() const { return buffer_.size(); }
  // Frames cut from this stream that decoded; refused ones are not counted.
  std::uint64_t decoded() const { return decoded_; }

 private:
  void feed_lines(std::string_view chunk);
  std::optional<std::string_view> feed_postcard(std::string_view chunk);
  void line(std::string_view text);

  const Format format_;
  ReceiverCore& core_;
  std::string buffer_;      // bytes of an incomplete line or frame; never more than a limit plus one read
  bool discarding_ = false;  // json-lines: dropping bytes up to and including the next line feed
  std::uint64_t decoded_ = 0;
};

}  // namespace vantor::receiver
