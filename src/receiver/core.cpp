/*
 * Turns received frames into updates of the target table and keeps the receiver's status together
 * with the most recent raw bytes. Bytes are recorded separately from frame decoding, so the
 * capture also covers data that is later refused or never decoded. A frame passes through the
 * decoder of its format, then validation, then the table, and is counted as decoded or rejected at
 * the end. One mutex guards the status and the ring, another the Remote-ID tracker; they are taken
 * one after the other, never nested. The JSON functions work on a copied status and need no lock.
 */
#include "core.h"

#include <algorithm>
#include <cstring>

#include "realtime/json_forms.h"
#include "realtime/wire.h"

namespace vantor::receiver {

namespace {

// Scratch batch per thread: reusing the vector keeps its observations' string storage between frames.
thread_local std::vector<realtime::Observation> t_batch;

// Scratch of the "remote-id" decoding per thread, for the same reason.
struct RemoteIdScratch {
  // decode_remote_id fills these in order: the parsed line, the bytes of its hex data, then the
  // messages decoded from them.
  rid::FrameLine line;
  rid::PayloadBuffer payload;
  std::vector<rid::Message> messages;
};
thread_local RemoteIdScratch t_rid;

}  // namespace

void ReceiverCore::record_bytes(std::string_view bytes) {
  const std::uint64_t now = realtime::now_ms();
  // Taken before the trimming below, so the byte counter includes bytes too old to stay in the
  // ring.
  const std::size_t total = bytes.size();
  if (bytes.size() > kCaptureCapacity) bytes = bytes.substr(bytes.size() - kCaptureCapacity);
  std::lock_guard lock(mu_);
  status_.received_bytes += total;
  status_.last_data_ms = now;
  // Append at the end of the ring in at most two copies, then drop the oldest bytes beyond the capacity.
  std::size_t end = (ring_start_ + ring_size_) % kCaptureCapacity;
  // With a capacity of 8, a start of 6 and a size of 1, the end is 7: of three new bytes one goes
  // to index 7 and two to indices 0 and 1. The trimming above keeps the second copy from running
  // into the first.
  const std::size_t first = std::min(bytes.size(), kCaptureCapacity - end);
  std::memcpy(ring_.data() + end, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
  const std::size_t size = ring_size_ + bytes.size();
  if (size > kCaptureCapacity) {
    // The new bytes have already overwritten the oldest ones, so the start moves past them. With a
    // capacity of 8, 7 bytes held and 3 added, it advances by 2.
    ring_start_ = (ring_start_ + (size - kCaptureCapacity)) % kCaptureCapacity;
    ring_size_ = kCaptureCapacity;
  } else {
    ring_size_ = size;
  }
}

// Every format other than JsonLines is read as Postcard here, so decode_frame has to handle Raw
// and RemoteId beforehand. After a false result `out` may hold a partly decoded batch and must not
// be used.
bool ReceiverCore::decode_batch(Format format, std::string_view bytes, std::vector<realtime::Observation>& out) {
  if (format == Format::JsonLines) {
    auto parsed = realtime::parse_observation_frame_json(bytes);
    if (!parsed) return false;
    out = std::move(*parsed);
    return true;
  }
  // Postcard: varint count, then the observations; bytes after the last one are ignored. The count is checked
  // against the frame limit before anything is decoded.
  realtime::wire::Reader r(bytes);
  std::uint64_t count = 0;
  if (!r.varint_u64(count) || count == 0 || count > kMaxFrameObservations) return false;
  // Each observation needs a minimum number of bytes, so a count that the rest of the frame cannot
  // hold is refused before the resize allocates for it.
  if (count > r.remaining() / realtime::wire::kMinObservationBytes) return false;
  out.resize(static_cast<std::size_t>(count));
  for (auto& o : out)
    if (!realtime::wire::decode(r, o)) return false;
  return true;
}

bool ReceiverCore::decode_remote_id(std::string_view line, std::vector<realtime::Observation>& out,
                                    std::size_t& count) {
  auto& s = t_rid;
  // Set first, so that every early return leaves the caller with an empty batch.
  count = 0;
  if (!rid::read_frame_line(line, s.line)) return false;
  const auto payload = rid::parse_hex(s.line.data, s.payload);
  if (!payload || !rid::decode_payload(*payload, s.messages)) return false;
  rid::Tracker::Outcome outcome;
  {
    // Held only while the tracker runs; the block ends before the status lock is taken below.
    std::lock_guard lock(rid_mu_);
    outcome = tracker_.add(s.line, s.messages, table_.clock().now_ms(), out, count);
  }
  if (outcome.awaiting_id > 0) {
    std::lock_guard lock(mu_);
    // The counter stays absent until the first such message, and status_to_json then leaves its
    // key out. Messages are counted even when the line is refused.
    status_.awaiting_id = status_.awaiting_id.value_or(0) + outcome.awaiting_id;
  }
  return !outcome.refused;
}

std::optional<rid::Details> ReceiverCore::remote_id_details(std::string_view target_id) const {
  std::lock_guard lock(rid_mu_);
  return tracker_.details(target_id);
}

Receiver::FrameResult ReceiverCore::decode_frame(Format format, std::string_view bytes) {
  if (format == Format::Raw) return Receiver::FrameResult::None;
  auto& scratch = t_batch;
  // A Remote-ID line may carry no position (a Basic ID alone, or an aircraft still awaiting its id): it is decoded
  // and applies nothing.
  std::size_t count = 0;
  bool usable;
  if (format == Format::RemoteId) {
    usable = decode_remote_id(bytes, scratch, count);
  } else {
    usable = decode_batch(format, bytes, scratch) && !scratch.empty();
    count = scratch.size();
  }
  // Covers only the first `count` elements, since a Remote-ID line can leave observations of
  // earlier frames behind them in the scratch vector.
  const std::span<const realtime::Observation> batch(scratch.data(), count);
  // One invalid observation refuses the whole frame before the table is touched. An empty batch
  // passes, which lets a Remote-ID line without a position count as decoded.
  usable = usable && batch.size() <= kMaxFrameObservations &&
           std::all_of(batch.begin(), batch.end(), [](const auto& o) { return realtime::is_valid(o); });
  if (!usable) {
    count_rejected();
    return Receiver::FrameResult::Rejected;
  }
  std::size_t accepted = 0;
  bool damaged = false;
  if (!batch.empty()) {
    const std::uint64_t now = realtime::now_ms();
    // A damaged table (found so, or damaged by this batch failing part-way) makes the frame a refused one; the
    // session goes on.
    if (auto access = table_.lock()) {
      accepted = access->apply_batch(batch, now, origin_.load(std::memory_order_relaxed));
      damaged = access->damaged();
    } else {
      damaged = true;
    }
  }
  if (damaged) {
    count_rejected();
    return Receiver::FrameResult::Rejected;
  }
  // The table access has gone out of scope by now, so the two locks are not held together. Both
  // counters change under one lock, and a status copy sees them in step.
  std::lock_guard lock(mu_);
  ++status_.decoded_frames;
  status_.accepted_observations += accepted;
  return Receiver::FrameResult::Decoded;
}

void ReceiverCore::count_rejected() {
  std::lock_guard lock(mu_);
  ++status_.rejected_frames;
}

void ReceiverCore::set_state(std::string_view state) {
  std::lock_guard lock(mu_);
  status_.state = state;
}

// State and endpoint change under one lock, so a copy cannot pair the new state with the old
// endpoint.
void ReceiverCore::set_open(std::string_view state, std::string endpoint) {
  std::lock_guard lock(mu_);
  status_.state = state;
  status_.endpoint = std::move(endpoint);
}

// Passing no error clears an earlier one; the endpoint and the counters stay as they were.
void ReceiverCore::set_disconnected(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  status_.state = kStateDisconnected;
  status_.last_error = std::move(error);
}

void ReceiverCore::set_last_error(std::string error) {
  std::lock_guard lock(mu_);
  status_.last_error = std::move(error);
}

void ReceiverCore::set_subscription(std::string filter) {
  std::lock_guard lock(mu_);
  status_.subscription = std::move(filter);
}

// The two locks are taken in turn, so this is not one atomic step for other threads. The ring's
// bytes are left in place, as a size of 0 already makes them unreachable.
void ReceiverCore::reset() {
  origin_.store(realtime::Origin::Receiver, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    status_ = ReceiverStatus{};
    ring_start_ = 0;
    ring_size_ = 0;
  }
  std::lock_guard lock(rid_mu_);
  tracker_.clear();
}

// Returns the newest bytes, oldest first, and fewer than asked when the ring holds fewer. With a
// capacity of 8, a start of 6, a size of 5 and 4 bytes wanted, copying begins at index 7: one byte
// from there, then three from index 0.
ReceiverStatus ReceiverCore::copy(std::size_t capture_bytes) const {
  std::lock_guard lock(mu_);
  ReceiverStatus s = status_;
  const std::size_t n = std::min(capture_bytes, ring_size_);
  s.capture.resize(n);
  const std::size_t from = (ring_start_ + ring_size_ - n) % kCaptureCapacity;
  const std::size_t first = std::min(n, kCaptureCapacity - from);
  std::memcpy(s.capture.data(), ring_.data() + from, first);
  std::memcpy(s.capture.data() + first, ring_.data(), n - first);
  return s;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  if (bytes.empty()) return out;
  // Two digits per byte and a space between bytes: 0x0A 0xFF becomes "0A FF", 2 * 3 - 1 = 5
  // characters. The early return for empty input keeps this subtraction from wrapping around.
  out.reserve(bytes.size() * 3 - 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    // Where char is signed, a byte above 0x7F would otherwise give a negative index into the
    // digits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

namespace {

nlohmann::ordered_json optional_json(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json status_to_json(const ReceiverStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["endpoint"] = s.endpoint;
  j["receivedBytes"] = s.received_bytes;
  j["decodedFrames"] = s.decoded_frames;
  j["rejectedFrames"] = s.rejected_frames;
  j["acceptedObservations"] = s.accepted_observations;
  j["lastDataMs"] = optional_json(s.last_data_ms);
  j["lastError"] = s.last_error ? nlohmann::ordered_json(*s.last_error) : nlohmann::ordered_json(nullptr);
  j["captureHex"] = hex_encode(s.capture);
  if (s.awaiting_id) j["awaitingId"] = *s.awaiting_id;
  // Three cases: no subscription value leaves the key out, an empty filter gives null, and any
  // other is given as text.
  if (s.subscription)
    j["subscription"] = s.subscription->empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(*s.subscription);
  return j;
}

nlohmann::ordered_json capture_to_json(const ReceiverStatus& s) {
  nlohmann::ordered_json j;
  j["encoding"] = "hex";
  // Counts the captured bytes, not the characters of the hex text, which is longer.
  j["bytes"] = s.capture.size();
  j["data"] = hex_encode(s.capture);
  j["lastDataMs"] = optional_json(s.last_data_ms);
  return j;
}

}  // namespace vantor::receiver
