// The receiver's shared core: the lock-protected status with its capture ring, and frame decoding into the target
// table. Shared by the controller and every coroutine of a receiver task. Internal to the receiver library.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/observation.h"
#include "receiver/receiver.h"
#include "remote_id.h"

namespace vantor::receiver {

class ReceiverCore {
 public:
  // The Remote-ID tracker's ordering epoch is the table clock at construction, so its reports order after any
  // earlier core's.
  explicit ReceiverCore(realtime::TargetTable& table) : table_(table), tracker_(table.clock().now_ms()) {}

  // Each member takes the status lock only for its own short update; any thread.
  void record_bytes(std::string_view bytes);
  Receiver::FrameResult decode_frame(Format format, std::string_view bytes);
  void count_rejected();

  void set_state(std::string_view state);
  void set_open(std::string_view state, std::string endpoint);
  // The session ended: state "disconnected", lastError the error text or absent.
  void set_disconnected(std::optional<std::string> error);
  void set_last_error(std::string error);
  // "mqtt": the topic filter subscribed to, empty while not subscribed.
  void set_subscription(std::string filter);
  // Where the frames decoded from now on come from, told to the table's sinks; reset() makes it Receiver.
  void set_origin(realtime::Origin origin) { origin_.store(origin, std::memory_order_relaxed); }
  // Everything back to its initial value (state "stopped", counters 0, capture empty).
  void reset();

  ReceiverStatus copy(std::size_t capture_bytes) const;

  // The Remote-ID details served for a target; see Receiver::remote_id_details.
  std::optional<rid::Details> remote_id_details(std::string_view target_id) const;

 private:
  // "remote-id": one JSON line through the tracker into the first `count` elements of `out` (its other elements are
  // kept for their storage); false refuses the line. Counts awaiting-id messages.
  bool decode_remote_id(std::string_view line, std::vector<realtime::Observation>& out, std::size_t& count);

  // Decodes a frame's batch into `out` (reusing its storage); false when it does not decode.
  static bool decode_batch(Format format, std::string_view bytes, std::vector<realtime::Observation>& out);

  realtime::TargetTable& table_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  ReceiverStatus status_;  // its capture field stays empty: the ring below holds the bytes
  std::array<char, kCaptureCapacity> ring_{};
  std::size_t ring_start_ = 0;  // index of the oldest byte
  std::size_t ring_size_ = 0;

  std::atomic<realtime::Origin> origin_{realtime::Origin::Receiver};

  mutable std::mutex rid_mu_;  // taken alone: never together with mu_ or the table lock
  rid::Tracker tracker_;       // guarded by rid_mu_
};

}  // namespace vantor::receiver
