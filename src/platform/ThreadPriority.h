#pragma once

namespace quorvin {

// How urgent the work of a thread is: utility (long jobs the user waits
// for indirectly) or background (work nobody waits for).
enum class ThreadPriority { utility, background };

// The nice value the calling thread takes for a priority: 10 or 19.
int niceValue(ThreadPriority priority);

// Lowers the calling thread's scheduling priority to the priority's nice
// value; never raises it (an unprivileged thread could not lower its nice
// value again). Processes the thread starts inherit it. Failures are ignored.
void lowerCurrentThreadPriority(ThreadPriority priority);

}  // namespace quorvin
