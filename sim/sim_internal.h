// Shared state of the simulated Pi, internal to sim/.
#ifndef K2780_SIM_INTERNAL_H
#define K2780_SIM_INTERNAL_H

#include "sim.h"

#include <atomic>
#include <cstdio>
#include <set>

namespace k2780sim {

struct SimState {
    bool started = false; // scenario loaded
    Scenario scenario;
    Transceiver chip;
    Tally tally;

    // What the program has set up.
    bool initialised = false;
    bool spi_begun = false;
    bool gpio4_input = false;
    unsigned spi_settings = 0; // bit per setting made as required

    std::set<unsigned long> resets_pending; // packet numbers
    std::set<unsigned long> reset_frames;
    std::function<void(const Call&)> observer;
    FILE* buslog = nullptr;
    bool air_on = false; // the scenario names an air
};

extern SimState g_state;
inline SimState& State() {
    return g_state;
}

// Run control (sim_run.cpp).
void EnsureStarted();
// Records one call: observer, bus log, call limit, idle timer.
void Record(const Call& call);
// Counts a call that nothing watches (the call limit still applies).
void CountCall();
[[noreturn]] void EndRun(ExitStatus status, const std::string& reason);
[[noreturn]] void Misuse(const std::string& what);
void LogNote(const std::string& note);
void ActivityBegin();
void ActivityEnd();
void Delay(uint64_t us);

// Transceiver model (k2780_model.cpp).
void ChipPowerOn();
void ChipReset(const std::string& why);
// Carries out one frame: out is what goes on the bus, in receives what comes back.
void ChipFrame(const std::vector<uint8_t>& out, std::vector<uint8_t>* in);
uint8_t ChipBusyLine();
bool IsStrobe(uint8_t b);

// The air (air.cpp), used when the scenario names one.
bool AirOn();
// Receiver: takes in what has arrived on the air since the last call.
void AirPoll();
// Strobe 0xC0: listen for the next packet that begins.
void AirListen();
// Any other state than receiving: a packet being received is dropped.
void AirStopListening();
// Strobe 0xD0: the transmit FIFO goes on the air.
void AirTransmit();
// The busy line of whichever side this is; delivers a received packet into
// the receive FIFO when its air time is over.
uint8_t AirBusyLine();
// End of the run: the socket is closed and its path removed.
void AirEnd();
// Ends the run if end.seconds has passed or a signal asked for it. At a
// clean point (a strobe that starts a packet) at once; elsewhere after a
// short grace, for a program that makes no such call (a receiver waiting for
// a packet that does not come, a register poll, Err_State).
void CheckTimedEnds(bool clean_point);

} // namespace k2780sim

#endif
