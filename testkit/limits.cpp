#include "testkit/limits.h"

#include <cstdlib>

namespace k2780test {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

} // namespace

int slowdown() {
    static const int factor = [] {
        if (const char* given = std::getenv("K2780_TEST_SLOWDOWN")) {
            const int n = std::atoi(given);
            if (n >= 1) {
                return n;
            }
        }
        // Measured: the suite's longest tests take some ten times longer
        // under qemu-user, the sanitizers' about three.
        return !k2780host::emulator().empty() ? 10 : kSanitized ? 4 : 1;
    }();
    return factor;
}

k2780host::Clock::duration limit(k2780host::Clock::duration native) {
    return native * slowdown();
}

} // namespace k2780test
