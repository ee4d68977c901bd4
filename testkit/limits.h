// How long a test waits for a process it started before it takes it for
// hung: each limit is many times what the wait takes here, so that a fault
// shows as a failure within seconds, not as a suite stalled until CTest's
// timeout. The limits grow where everything runs slower: the aarch64 suite
// under qemu-user, the sanitizers' build, or K2780_TEST_SLOWDOWN=N (a
// machine under heavy load, valgrind).
#ifndef K2780_TESTKIT_LIMITS_H
#define K2780_TESTKIT_LIMITS_H

#include <chrono>

#include "host/process.h"

namespace k2780test {

// How many times slower than a native optimised build this run goes.
int slowdown();

// The limit of a wait that takes far less than `native` in a native build.
k2780host::Clock::duration limit(k2780host::Clock::duration native);
inline k2780host::Clock::time_point deadline(k2780host::Clock::duration native) {
    return k2780host::Clock::now() + limit(native);
}

// A short run: a simulated program or a tool on a log of some hundred
// packets, milliseconds here.
inline constexpr std::chrono::seconds kShortRun{10};
// A long one: tens of thousands of packets, a second or two here.
inline constexpr std::chrono::seconds kLongRun{30};

} // namespace k2780test

#endif
