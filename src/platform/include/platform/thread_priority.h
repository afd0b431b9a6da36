// CPU priority of background threads.
#pragma once

namespace vantor::platform {

// The niceness background threads take: they still run on an idle machine, but a thread of the station's own answers
// (nice 0) that wakes takes the core from them at once and holds it about ten times longer.
inline constexpr int kBackgroundNice = 10;

// Lowers the calling thread's CPU priority to kBackgroundNice, for work whose speed matters less than the station's
// answers (building exports). Only the calling thread changes; a priority already as low stays. False when the system
// refused (the thread keeps its priority).
bool lower_thread_priority();

}  // namespace vantor::platform
