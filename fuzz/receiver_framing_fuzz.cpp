// The receiver's stream framings (json-lines with its discard mode, postcard length prefixes) fed the same byte
// stream twice: once in one piece and once in chunks of random sizes, down to single bytes. Properties: the
// counters of both runs agree (framing does not depend on how the bytes arrived), decoded + rejected frames never
// exceed the frames the stream holds, and the framer never buffers more than one line or one frame.
//
// Input: byte 0 picks the format, bytes 1-4 seed the chunk sizes, the rest describes the stream as runs: a control
// byte below 0xF0 is followed by (control % 64) + 1 literal bytes; a control byte of 0xF0 or above is followed by
// one byte repeated ((control & 0x0F) + 1) * 8192 times, so that lines over the 65536-byte limit and large binary
// frames are reachable from small inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core.h"
#include "framing.h"
#include "fuzz_check.h"
#include "realtime/target_table.h"

using namespace vantor;
using namespace vantor::receiver;

namespace {

constexpr std::size_t kMaxStream = 3 * 1024 * 1024;
constexpr std::uint64_t kMaxFrames = 4096;

std::string build_stream(std::string_view in) {
  std::string out;
  while (!in.empty() && out.size() < kMaxStream) {
    const auto control = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    if (control < 0xF0) {
      const std::size_t n = std::min<std::size_t>(control % 64 + 1, in.size());
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    } else if (!in.empty()) {
      out.append(std::size_t(control & 0x0F) * 8192 + 8192, in.front());
      in.remove_prefix(1);
    }
  }
  if (out.size() > kMaxStream) out.resize(kMaxStream);
  return out;
}

struct Run {
  std::uint64_t decoded = 0, rejected = 0, accepted = 0;
  bool ended = false;          // a postcard length error ended the stream
  std::size_t ended_at = 0;    // bytes fed when it did (the end of the chunk that held the bad prefix)
};

struct Xorshift {
  std::uint32_t s;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

// Feeds `stream` in chunks of the sizes `next_size` gives, as a receiver session does: stop at a stream error,
// finish at the end.
// The two runs' tables. Building a table reserves its full capacity, which would cost more than the rest of a run,
// so both are kept for a while and replaced together: they always see the same batches, so they stay alike.
struct Tables {
  std::unique_ptr<realtime::TargetTable> whole, chunked;
  unsigned uses = 0;
  void renew() {
    if (whole && ++uses < 1024) return;
    whole = std::make_unique<realtime::TargetTable>(1);
    chunked = std::make_unique<realtime::TargetTable>(1);
    uses = 0;
  }
};

template <class NextSize>
Run feed(realtime::TargetTable& table, Format format, std::string_view stream, NextSize next_size) {
  ReceiverCore core(table);
  StreamFramer framer(format, core);
  Run run;
  std::size_t fed = 0;
  while (fed < stream.size()) {
    const std::size_t n = std::min(next_size(), stream.size() - fed);
    const auto error = framer.feed(stream.substr(fed, n));
    fed += n;
    if (format == Format::JsonLines) FUZZ_CHECK(framer.buffered() <= kJsonLineLimit);
    if (format == Format::Postcard) FUZZ_CHECK(framer.buffered() < 4 + std::size_t{kMaxBinaryFrame});
    if (error) {
      FUZZ_CHECK(*error == kFrameLengthError);
      run.ended = true;
      run.ended_at = fed;
      break;
    }
  }
  if (!run.ended) framer.finish();
  const ReceiverStatus s = core.copy(0);
  run.decoded = s.decoded_frames;
  run.rejected = s.rejected_frames;
  run.accepted = s.accepted_observations;
  return run;
}

// The most frames `stream` can yield: every line (the last one even without its line feed), or every complete
// length-prefixed frame plus one for a bad prefix or a partial frame at the end.
std::uint64_t frames_in(Format format, std::string_view stream) {
  if (format == Format::JsonLines)
    return static_cast<std::uint64_t>(std::count(stream.begin(), stream.end(), '\n')) + 1;
  std::uint64_t frames = 0;
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const std::uint64_t length = (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) |
                                 (std::uint64_t{p[2]} << 8) | std::uint64_t{p[3]};
    if (length == 0 || stream.size() - at - 4 < length) break;
    ++frames;
    at += 4 + length;
  }
  return frames + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const Format format = data[0] % 2 == 0 ? Format::JsonLines : Format::Postcard;
  const std::uint32_t seed = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
                             (std::uint32_t{data[3]} << 8) | std::uint32_t{data[4]};
  const std::string stream = build_stream(std::string_view(reinterpret_cast<const char*>(data) + 5, size - 5));

  // Every frame costs a JSON or wire decode; a stream of a few megabytes of one-byte frames would take longer than
  // libFuzzer's time-out without reaching new code.
  const std::uint64_t frames = frames_in(format, stream);
  if (frames > kMaxFrames) return 0;

  static Tables tables;
  tables.renew();
  const Run whole = feed(*tables.whole, format, stream, [&] { return stream.size(); });
  Xorshift rng{seed | 1};
  const bool bytewise = (seed & 0xFF) == 0 && stream.size() <= 65536;
  const Run chunked = feed(*tables.chunked, format, stream, [&]() -> std::size_t {
    if (bytewise) return 1;
    const std::uint32_t r = rng.next();
    return 1 + ((r & 0x300) == 0 ? r % 16 : r % kStreamReadSize);
  });

  FUZZ_CHECK(whole.decoded == chunked.decoded);
  FUZZ_CHECK(whole.rejected == chunked.rejected);
  FUZZ_CHECK(whole.accepted == chunked.accepted);
  FUZZ_CHECK(whole.ended == chunked.ended);
  FUZZ_CHECK(whole.decoded + whole.rejected <= frames);
  return 0;
}
