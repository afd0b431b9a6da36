// Stream framing, frame decoding, counters and the capture ring, fed directly (the transports feed the same code).
#include <gtest/gtest.h>

#include "core.h"
#include "framing.h"
#include "realtime/wire.h"

namespace vantor::receiver {
namespace {

using realtime::Observation;

// Only the target and the sequence vary, so a test makes an observation stale by repeating both.
Observation obs(std::string target, std::uint64_t seq) {
  return {std::move(target), "rx1", 1, seq, 116.4, 39.9, 120.0f, 45.0f};
}

// The JSON form of the same values as obs(), built by hand. The target goes in unescaped, so it
// must hold no quote or backslash.
std::string obs_json(const std::string& target, std::uint64_t seq) {
  return R"({"target_id":")" + target + R"(","receiver_id":"rx1","source_epoch":1,"sequence":)" +
         std::to_string(seq) + R"(,"longitude":116.4,"latitude":39.9,"altitude_m":120,"heading_deg":45})";
}

// A postcard frame: 32-bit big-endian length, then the compact list.
std::string postcard(const std::vector<Observation>& list) {
  std::string body;
  realtime::wire::encode_observations(list, body);
  const auto n = static_cast<std::uint32_t>(body.size());
  // Highest byte first, as the framer reads it: a body of 300 bytes gets the prefix 00 00 01 2C.
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame + body;
}

// Each observation has its own target, so none is stale because of another and all n can be
// accepted.
std::vector<Observation> many(std::size_t n) {
  std::vector<Observation> list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(obs("t" + std::to_string(i), 1));
  return list;
}

// Each test gets a new table and core. The table is declared first because the core is built on
// it.
class FramingTest : public ::testing::Test {
 protected:
  realtime::TargetTable table{7};
  ReceiverCore core{table};

  // Feeds `bytes` in reads of at most `read` bytes, as a transport would; returns the error that ended it.
  std::optional<std::string> feed(StreamFramer& f, std::string_view bytes, std::size_t read = kStreamReadSize) {
    // The bytes are recorded before they are framed, since the framer leaves that to its caller.
    // After an error the remaining reads are neither recorded nor fed.
    while (!bytes.empty()) {
      const auto chunk = bytes.substr(0, read);
      bytes.remove_prefix(chunk.size());
      core.record_bytes(chunk);
      if (auto err = f.feed(chunk)) return std::string(*err);
    }
    return std::nullopt;
  }
  ReceiverStatus status() { return core.copy(kCaptureCapacity); }
  // Read from the table itself, so tests can compare it with the core's own count.
  std::uint64_t accepted() { return table.lock()->metrics().accepted; }
};

TEST_F(FramingTest, RawOnlyCountsAndCaptures) {
  StreamFramer f(Format::Raw, core);
  // The explicit length 5 keeps the four zero bytes in the string. They would be a refused length
  // in postcard and the object a good JSON line, so zero counts show that raw data is not framed.
  EXPECT_FALSE(feed(f, obs_json("a", 1) + std::string("\n\0\0\0\0", 5)));
  f.finish();
  const auto s = status();
  EXPECT_EQ(s.received_bytes, obs_json("a", 1).size() + 5);
  EXPECT_EQ(s.decoded_frames, 0u);
  EXPECT_EQ(s.rejected_frames, 0u);
  EXPECT_EQ(accepted(), 0u);
}

TEST_F(FramingTest, JsonLines) {
  // decoded and rejected count frames, while accepted counts observations: an array of two is one
  // decoded frame and two accepted observations.
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t read;
    std::uint64_t decoded, rejected, accepted;
  };
  const std::string a = obs_json("a", 1), b = obs_json("b", 1);
  // JSON allows trailing spaces, so the padded line stays valid and its length alone decides.
  const std::string line_65536 = a + std::string(65536 - a.size(), ' ');
  // The two 70,000-byte cases take different paths. In reads of 8192, eight reads fill the buffer
  // to exactly 65,536, which is still allowed, and the ninth brings the line feed, so the whole
  // line is refused at its end. In reads of 100, the 656th makes 65,600, so discarding starts
  // before the line feed comes; the object glued to the x's is dropped with them and only the next
  // line decodes.
  const Case cases[] = {
      {"one object", a + "\n", 8192, 1, 0, 1},
      {"array of two is one frame", "[" + a + "," + b + "]\n", 8192, 1, 0, 2},
      {"eight-element array form", R"(["a","rx1",1,1,116.4,39.9,120,45])" "\n", 8192, 1, 0, 1},
      {"carriage return before line feed", a + "\r\n", 8192, 1, 0, 1},
      {"split across reads byte by byte", a + "\n" + b + "\n", 1, 2, 0, 2},
      {"empty array", "[]\n", 8192, 0, 1, 0},
      {"empty line", "\n", 8192, 0, 1, 0},
      {"malformed then good", "{\"target_id\"\n" + a + "\n", 8192, 1, 1, 1},
      {"one invalid observation refuses the frame", "[" + a + "," + obs_json("b c", 1) + "]\n", 8192, 0, 1, 0},
      {"stale observation still a decoded frame", a + "\n" + a + "\n", 8192, 2, 0, 1},
      {"two values on one line", a + " " + b + "\n", 8192, 0, 1, 0},
      {"line of 65536 bytes", line_65536 + "\n", 8192, 1, 0, 1},
      {"line of 65537 bytes", line_65536 + " \n", 8192, 0, 1, 0},
      {"line of 65537 bytes in one read", line_65536 + " \n" + b + "\n", 70000, 1, 1, 1},
      {"70000 bytes without a line feed, then a line", std::string(70000, 'x') + "\n" + b + "\n", 8192, 1, 1, 1},
      {"discard mode spans reads", std::string(70000, 'x') + a + "\n" + b + "\n", 100, 1, 1, 1},
      {"last line without a line feed", a + "\n" + b, 8192, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, otherwise target "a" at sequence 1 would be stale from the second
    // case on.
    realtime::TargetTable t(1);
    ReceiverCore k(t);
    StreamFramer f(Format::JsonLines, k);
    std::string_view rest = c.bytes;
    // Fed by hand rather than through the fixture's feed(), so that the buffer can be checked
    // after every read.
    while (!rest.empty()) {
      const auto chunk = rest.substr(0, c.read);
      rest.remove_prefix(chunk.size());
      EXPECT_FALSE(f.feed(chunk));
      EXPECT_LE(f.buffered(), kJsonLineLimit);
    }
    // Turns an unfinished last line into one refused frame, even when its JSON is complete.
    f.finish();
    const auto s = k.copy(0);
    EXPECT_EQ(s.decoded_frames, c.decoded);
    EXPECT_EQ(s.rejected_frames, c.rejected);
    EXPECT_EQ(s.accepted_observations, c.accepted);
    EXPECT_EQ(t.lock()->metrics().accepted, c.accepted);
  }
}

TEST_F(FramingTest, PostcardFramesAcrossReads) {
  StreamFramer f(Format::Postcard, core);
  const std::string frames = postcard({obs("a", 1), obs("b", 1)}) + postcard({obs("a", 2)});
  // Reads of 3 bytes are shorter than the 4-byte prefix, so prefixes are split as well as bodies.
  EXPECT_FALSE(feed(f, frames, 3));
  EXPECT_EQ(f.buffered(), 0u);
  auto s = status();
  EXPECT_EQ(s.decoded_frames, 2u);
  EXPECT_EQ(s.accepted_observations, 3u);
  // Bytes after the last observation inside a frame are ignored.
  std::string padded = postcard({obs("c", 1)});
  // Raises the length in the prefix by two, to take in the "zz" added below.
  padded[3] = static_cast<char>(padded[3] + 2);
  padded += "zz";
  EXPECT_FALSE(feed(f, padded));
  EXPECT_EQ(status().decoded_frames, 3u);
  // A frame cut short by the end of the stream is one refused frame.
  EXPECT_FALSE(feed(f, postcard({obs("d", 1)}).substr(0, 10)));
  // The 10 bytes are the prefix and six bytes of the body. feed() just waits for more, so the
  // refusal is counted only here.
  f.finish();
  s = status();
  EXPECT_EQ(s.rejected_frames, 1u);
  // Two from the first frame, one from the second and one from the padded frame; "d" adds nothing.
  EXPECT_EQ(s.accepted_observations, 4u);
}

TEST_F(FramingTest, PostcardLengthLimits) {
  {
    StreamFramer f(Format::Postcard, core);
    // The zero length ends the stream at once, so the good frame behind it is not decoded.
    EXPECT_EQ(feed(f, std::string("\x00\x00\x00\x00", 4) + postcard({obs("a", 1)})),
              std::string(kFrameLengthError));
    EXPECT_EQ(status().rejected_frames, 1u);
    EXPECT_EQ(status().decoded_frames, 0u);
  }
  {
    StreamFramer f(Format::Postcard, core);
    // The prefix alone, 2,097,153, is enough for the refusal; no body has to arrive.
    EXPECT_EQ(feed(f, std::string("\x00\x20\x00\x01", 4)), std::string(kFrameLengthError));
    // The blocks share one core, so this is the second refusal in total.
    EXPECT_EQ(status().rejected_frames, 2u);
  }
  {
    // 2,097,152 is allowed: the framer waits for the whole frame, then decodes it (here: one observation and
    // padding that is ignored).
    StreamFramer f(Format::Postcard, core);
    std::string body;
    realtime::wire::encode_observations({obs("big", 1)}, body);
    body.resize(0x200000, '\0');
    EXPECT_FALSE(feed(f, std::string("\x00\x20\x00\x00", 4)));
    EXPECT_EQ(f.buffered(), 4u);
    // One byte short of the announced length, so nothing may be decoded yet.
    EXPECT_FALSE(feed(f, body.substr(0, body.size() - 1)));
    EXPECT_EQ(status().decoded_frames, 0u);
    EXPECT_FALSE(feed(f, body.substr(body.size() - 1)));
    EXPECT_EQ(status().decoded_frames, 1u);
    EXPECT_EQ(f.buffered(), 0u);
  }
}

TEST_F(FramingTest, BatchSizeLimits) {
  // 4096 valid observations are one frame applied under one lock hold; 4097 are refused before decoding.
  EXPECT_EQ(core.decode_frame(Format::Postcard, postcard(many(4096)).substr(4)), Receiver::FrameResult::Decoded);
  EXPECT_EQ(accepted(), 4096u);
  EXPECT_EQ(core.decode_frame(Format::Postcard, postcard(many(4097)).substr(4)), Receiver::FrameResult::Rejected);
  std::string json = "[";
  for (int i = 0; i < 4097; ++i) json += (i ? "," : "") + obs_json("j" + std::to_string(i), 1);
  json += "]";
  // Called directly, as the framer would refuse a line this long for its length before the
  // observations were counted.
  EXPECT_EQ(core.decode_frame(Format::JsonLines, json), Receiver::FrameResult::Rejected);
  EXPECT_EQ(core.decode_frame(Format::Postcard, std::string("\x00", 1)), Receiver::FrameResult::Rejected);
  EXPECT_EQ(core.decode_frame(Format::Raw, "x"), Receiver::FrameResult::None);
  const auto s = status();
  EXPECT_EQ(s.decoded_frames, 1u);
  // The two batches of 4097 and the single zero byte. The raw call returns None and moves neither
  // counter.
  EXPECT_EQ(s.rejected_frames, 3u);
  EXPECT_EQ(s.accepted_observations, 4096u);
  EXPECT_EQ(accepted(), 4096u);
}

TEST_F(FramingTest, CaptureRingKeepsTheLast4096Bytes) {
  auto s = status();
  EXPECT_EQ(s.capture, "");
  EXPECT_EQ(s.last_data_ms, std::nullopt);
  std::string sent;
  // Neighbouring bytes differ by 7 modulo 256, so a capture shifted by one byte would not match.
  for (int i = 0; i < 5000; ++i) sent.push_back(static_cast<char>(i * 7));
  // In reads of uneven sizes, then a chunk longer than the ring on its own.
  for (std::size_t at = 0; at < sent.size(); at += 777) core.record_bytes(std::string_view(sent).substr(at, 777));
  // The sixth read covers bytes 3885 to 4661 and so crosses the ring's 4096-byte end; the seventh
  // brings the last 338.
  s = status();
  EXPECT_EQ(s.received_bytes, 5000u);
  // The first 904 bytes have been overwritten, and the rest must come out oldest first.
  EXPECT_EQ(s.capture, sent.substr(5000 - 4096));
  EXPECT_TRUE(s.last_data_ms);
  EXPECT_EQ(core.copy(64).capture, sent.substr(5000 - 64));
  core.record_bytes(sent);
  // The same bytes were sent again, so the expected capture is unchanged; the total of 10,000
  // shows that the long chunk was counted in full.
  EXPECT_EQ(status().capture, sent.substr(5000 - 4096));
  EXPECT_EQ(status().received_bytes, 10000u);

  const auto json = status_to_json(core.copy(kStatusCaptureTail));
  const std::string hex = json["captureHex"];
  // Two digits for each of the 64 bytes and 63 spaces between them make 191 characters.
  EXPECT_EQ(hex.size(), 64u * 3 - 1);
  EXPECT_EQ(std::count(hex.begin(), hex.end(), ' '), 63);
  EXPECT_EQ(hex_encode("\x7B\x0A"), "7B 0A");
  // The length keeps the zero byte in the string, and FF checks a byte above 7F, which is negative
  // where char is signed.
  EXPECT_EQ(hex_encode(std::string("\x00\xFF", 2)), "00 FF");
  EXPECT_EQ(hex_encode(""), "");
}

TEST_F(FramingTest, DamagedTableRefusesFramesAndNothingThrows) {
  {
    // The access ends with this block, before decode_frame locks the table itself.
    auto access = table.lock();
    access->mark_damaged();
  }
  EXPECT_EQ(core.decode_frame(Format::JsonLines, obs_json("a", 1)), Receiver::FrameResult::Rejected);
  StreamFramer f(Format::JsonLines, core);
  // A damaged table refuses the frame but is no framing error, so the stream goes on.
  EXPECT_FALSE(feed(f, obs_json("a", 1) + "\n"));
  // One refusal from the direct call and one through the framer.
  EXPECT_EQ(status().rejected_frames, 2u);
  EXPECT_EQ(status().decoded_frames, 0u);
}

}  // namespace
}  // namespace vantor::receiver
