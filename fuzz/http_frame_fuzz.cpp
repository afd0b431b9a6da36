// The HTTP frame's request loop (head reading, framing refusals, body reading, keep-alive decision) driven through
// an in-memory stream. Checks, for every input:
// - the replies do not depend on how the bytes arrive (all at once, or cut into pieces chosen by the input);
// - a first request whose body length is in doubt (a Transfer-Encoding other than `chunked` alone, Transfer-Encoding
//   with Content-Length, differing or malformed lengths, two Host fields) gets at most one reply, which closes;
// - after a first request framed by Content-Length, a second reply never answers bytes inside its body.
// Input: the first byte picks the piece size of the second run (1 to 15 bytes per read); the rest is what a client
// sends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace vantor::http;

// Beast's in-memory stream: the input is handed out `piece` bytes per read (all at once for 0), then the end of
// the stream; what is written is kept and dropped.
using MemoryStream = boost::beast::test::stream;

std::size_t consumed(const MemoryStream& stream) { return stream.nread_bytes(); }

struct Reply {
  unsigned status;
  bool keep_alive;
  std::size_t head_end;  // input offset where the answered head ended (0 for a refusal by the frame)
  bool operator==(const Reply&) const = default;
};

// The fuzz side of the request loop: a registry-like answer that reads the body of POST, PUT and PATCH requests
// within 1 KiB and refuses a longer one, as the service's routes do.
struct Hooks {
  MemoryStream& stream;
  std::vector<Reply>& replies;
  std::size_t head_end = 0;

  bool stopping() const { return false; }
  void waiting(bool) {}
  frame::Duration header_timeout() const { return std::chrono::seconds(30); }
  void decorate(Response&) const {}

  asio::awaitable<frame::Outcome> answer(frame::Parser& parser, boost::beast::flat_buffer& buffer) {
    head_end = consumed(stream) - buffer.size();
    frame::Outcome out;
    const auto method = parser.get().method();
    if (method == bhttp::verb::post || method == bhttp::verb::put || method == bhttp::verb::patch) {
      if (!co_await frame::read_body(stream, buffer, parser, 1024, std::chrono::seconds(120))) {
        out.response.emplace(bhttp::status::payload_too_large, parser.get().version());
        out.close = true;
        co_return out;
      }
    }
    out.response.emplace(bhttp::status::ok, parser.get().version());
    out.response->body() = parser.get().body();
    co_return out;
  }

  asio::awaitable<bool> send(Response& res, vantor::http::frame::Outcome&, bool) {
    replies.push_back({res.result_int(), res.keep_alive(), std::exchange(head_end, 0)});
    co_return true;
  }
};

std::vector<Reply> run(std::string_view input, unsigned piece) {
  asio::io_context io;
  MemoryStream stream(io);
  if (piece != 0) stream.read_size(piece);
  stream.append(input);
  stream.close_remote();
  std::vector<Reply> replies;
  Hooks hooks{stream, replies};
  asio::co_spawn(io, frame::serve_requests(stream, hooks), asio::detached);
  io.run();
  return replies;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// How a strict reader frames the first request of `input`.
struct Framing {
  enum Kind { Unknown, Doubtful, Length, Chunked } kind = Unknown;
  std::size_t end = 0;  // Length: offset just past the body
};

Framing frame_first_request(std::string_view input) {
  const std::size_t head_end = input.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return {};
  std::string_view head = input.substr(0, head_end + 2);
  const std::size_t first_line = head.find("\r\n");
  head.remove_prefix(first_line + 2);
  int hosts = 0, codings = 0;
  bool chunked_alone = false, length_bad = false;
  std::optional<std::uint64_t> length;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return {};  // folded lines: not judged here
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string name = lower(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name.find_first_of(" \t") != std::string::npos) return {};
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return {};
    if (name == "host") ++hosts;
    if (name == "transfer-encoding") {
      ++codings;
      chunked_alone = lower(value) == "chunked";
    }
    if (name == "content-length") {
      std::string_view rest = value;
      for (;;) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        const std::string_view token = trim(rest.substr(0, comma));
        if (token.empty() || token.size() > 15 || token.find_first_not_of("0123456789") != std::string_view::npos) {
          length_bad = true;
        } else {
          const std::uint64_t v = std::strtoull(std::string(token).c_str(), nullptr, 10);
          if (length && *length != v) length_bad = true;
          length = v;
        }
        if (comma == rest.size()) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (hosts > 1 || length_bad || (codings > 0 && (codings > 1 || !chunked_alone || length))) return {Framing::Doubtful};
  if (codings > 0) return {Framing::Chunked};
  return {Framing::Length, head_end + 4 + static_cast<std::size_t>(length.value_or(0))};
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_frame_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned piece = data[0] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<Reply> whole = run(input, 0);
  if (piece != 0) {
    // A malformed head cut short by the end of the input is refused only when the parser saw enough of it before
    // the end, which depends on the pieces; every request that was answered must be the same.
    const auto answered = [](std::vector<Reply> r) {
      if (!r.empty() && r.back().head_end == 0) r.pop_back();
      return r;
    };
    const std::vector<Reply> pieces = run(input, piece);
    if (answered(pieces) != answered(whole)) {
      for (const auto* replies : {&whole, &pieces}) {
        std::fprintf(stderr, replies == &whole ? "all at once:" : "in pieces:");
        for (const Reply& r : *replies) std::fprintf(stderr, " %u%s@%zu", r.status, r.keep_alive ? "+" : "", r.head_end);
        std::fprintf(stderr, "\n");
      }
      fail("the replies depend on how the bytes arrived");
    }
  }
  for (std::size_t i = 0; i + 1 < whole.size(); ++i)
    if (!whole[i].keep_alive) fail("a reply after one that closed the connection");

  const Framing first = frame_first_request(input);
  if (first.kind == Framing::Doubtful) {
    if (whole.size() > 1) fail("two replies for one request whose length is in doubt");
    if (!whole.empty() && whole[0].keep_alive) fail("a request whose length is in doubt left the connection open");
  }
  if (first.kind == Framing::Length && whole.size() > 1 && whole[0].status == 200 && whole[1].head_end != 0 &&
      whole[1].head_end <= first.end)
    fail("a second reply answered bytes of the first request's body");
  return 0;
}
