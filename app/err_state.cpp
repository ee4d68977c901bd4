// Terminal error state: the transceiver could not be brought up. Nothing is
// printed, released or sent; the process sleeps until it is terminated.
#include "link_test.h"

#include <chrono>
#include <thread>

void Err_State(void) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
