// Terminal error state: the transceiver could not be brought up. Nothing is
// printed, released or sent; the process sleeps until it is terminated.
#include "link_test.h"

#include <stdio.h>

#include <chrono>
#include <thread>

void Err_State(void) {
    // What bring-up printed before it failed is all the explanation there is:
    // it goes out before the program idles.
    fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
