/*
 * Cuts one stream's bytes into frames, passes them to the core for decoding and keeps the
 * unfinished rest for the next call. Text formats end a frame at a line feed, postcard puts a
 * length in front, and raw bytes are not framed. Both ways share one buffer, and finish() must
 * follow the last feed() for a cut-off frame to be counted.
 */
#include "framing.h"

namespace vantor::receiver {

std::optional<std::string_view> StreamFramer::feed(std::string_view chunk) {
  switch (format_) {
    case Format::Raw: return std::nullopt;
    case Format::JsonLines:
    case Format::RemoteId: feed_lines(chunk); return std::nullopt;
    case Format::Postcard: return feed_postcard(chunk);
  }
  return std::nullopt;
}

void StreamFramer::line(std::string_view text) {
  // A line of 65,536 bytes is decoded, one of 65,537 is refused unparsed. decode_frame counts its
  // own refusals.
  if (text.size() > kJsonLineLimit) {
    core_.count_rejected();
  } else {
    if (core_.decode_frame(format_, text) == Receiver::FrameResult::Decoded) ++decoded_;
  }
}

void StreamFramer::feed_lines(std::string_view chunk) {
  // The overlong line was counted when discarding began, so its tail is dropped without a second
  // count.
  if (discarding_) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) return;
    chunk.remove_prefix(lf + 1);
    discarding_ = false;
  }
  std::size_t start = 0;
  if (!buffer_.empty()) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      start = chunk.size();
      buffer_.append(chunk);
    } else {
      // The buffered line ends in this chunk; it may already be longer than the limit (then it is refused).
      buffer_.append(chunk.substr(0, lf));
      line(buffer_);
      buffer_.clear();
      start = lf + 1;
    }
  }
  // Lines wholly inside the chunk are decoded where they lie.
  for (auto lf = chunk.find('\n', start); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
    line(chunk.substr(start, lf - start));
    start = lf + 1;
  }
  buffer_.append(chunk.substr(start));
  if (buffer_.size() > kJsonLineLimit) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    core_.count_rejected();
    discarding_ = true;
  }
}

std::optional<std::string_view> StreamFramer::feed_postcard(std::string_view chunk) {
  const bool buffered = !buffer_.empty();
  if (buffered) buffer_.append(chunk);
  // This view may point into buffer_, so the loop only advances offset and the consumed bytes are
  // erased once, after it.
  const std::string_view data = buffered ? std::string_view(buffer_) : chunk;
  std::size_t offset = 0;
  while (data.size() - offset >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    // 00 20 00 01 gives 2,097,153, one over the limit. Without a usable length the start of the
    // next frame is unknown, so the stream ends.
    if (length == 0 || length > kMaxBinaryFrame) {
      core_.count_rejected();
      buffer_.clear();
      return kFrameLengthError;
    }
    if (data.size() - offset - 4 < length) break;
    if (core_.decode_frame(Format::Postcard, data.substr(offset + 4, length)) == Receiver::FrameResult::Decoded)
      ++decoded_;
    offset += 4 + length;
  }
  if (buffered) {
    buffer_.erase(0, offset);
  } else {
    buffer_.assign(data.substr(offset));
  }
  // A frame buffer grown for a large frame is not kept once that frame is done.
  if (buffer_.empty() && buffer_.capacity() > 4 * kStreamReadSize) buffer_.shrink_to_fit();
  return std::nullopt;
}

void StreamFramer::finish() {
  if (buffer_.empty()) return;
  buffer_.clear();
  core_.count_rejected();
}

}  // namespace vantor::receiver
