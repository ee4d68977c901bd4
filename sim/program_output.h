// The charge of the program's printing on the virtual clock, where the
// output functions in front of the C library's (output_calls.cpp) reach it
// in a few instructions: the program makes some 70 such calls a packet. Run
// control points it at the run's clock and tallies when a run of its own
// process begins. This header includes nothing of the C library's stdio.
#ifndef K2780_PROGRAM_OUTPUT_H
#define K2780_PROGRAM_OUTPUT_H

#include <cstddef>
#include <cstdint>

namespace k2780sim {

struct PrintingCharge {
    bool on = false; // a run of this process is under way
    uint64_t call_ns = 0;
    uint64_t char_ns = 0;
    uint64_t* clock = nullptr;
    bool* other_since_read = nullptr; // the busy line's poll is not alone
    unsigned long* calls = nullptr;
    unsigned long long* chars = nullptr;
};
extern PrintingCharge g_printing;

// One call of the program's output functions that put out `chars`
// characters to its standard output: counted and charged.
inline void program_printed(size_t chars) {
    PrintingCharge& p = g_printing;
    if (!p.on) {
        return;
    }
    ++*p.calls;
    *p.chars += chars;
    *p.clock += p.call_ns + chars * p.char_ns;
    *p.other_since_read = true;
}

} // namespace k2780sim

#endif
