// Run control of a simulation: one per process. It loads the scenario,
// builds the K2780 and the air it talks to, injects the scenario's faults,
// keeps the tallies and the bus log, decides when and how the run ends, and
// writes the summary line. An attachment (the link-time bcm2835 stand-in, the
// virtual Pi's register emulation) connects the program to it:
//
//   start_run(attachment);           // at the program's first call
//   for every call or register access the attachment answers:
//     call_begin();
//     ... device().set_cs(true); device().transfer(b) ...; device().set_cs(false);
//     ... read_busy_line(); delay(us); misuse("...") ...
//     call_end(&call) or frame_end(&call)   // (nullptr when !watched())
//
// Everything it says goes to standard error, each line beginning "sim: ".
// See "Structure" in README.md.
#ifndef K2780_RUN_CONTROL_H
#define K2780_RUN_CONTROL_H

#include "air.h"
#include "k2780_model.h"
#include "scenario.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace k2780sim {

// Exit statuses with which run control ends a run. The program's own
// start-up failures exit with 1.
enum ExitStatus : int {
    kExitPackets = 0,  // the scenario's number of packets has been run
    kExitIdle = 3,     // no bus or GPIO call for end.idle_ms (Err_State)
    kExitCalls = 4,    // the scenario's limit of calls was reached (an endless wait)
    kExitMisuse = 5,   // the program used the bus or GPIO in a way the K2780 does not allow
    kExitScenario = 6, // the scenario could not be read
    kExitSeconds = 7,  // the run reached end.seconds of virtual time
    kExitSignal = 8,   // SIGTERM, SIGINT or SIGHUP asked the run to end
    kExitPeer = 9,     // the other side of the air left or asked (end.with_peer)
};

// One call of the program (or one access, or one chip-select period) as the
// bus log shows it: "NUMBER TIME NAME ARGS out=.. in=.. -> RESULT TEXT", TIME
// the virtual clock (us) as the call returned.
struct Call {
    unsigned long number = 0; // from 1, given by run control
    std::string name;         // "spi_writenb", "gpio_lev", ...
    std::vector<uint8_t> out; // bytes sent (SPI)
    std::vector<uint8_t> in;  // bytes clocked in (SPI full duplex)
    std::vector<long> args;   // other arguments
    bool has_result = false;  // shown as "-> result"
    long result = 0;          // value returned, where there is one
    std::string text;         // the attachment's own words, at the end of the line
};

// What the simulated transceiver and the run have done so far; the air's
// counts (zero without one) are in AirCounts.
struct Tally : AirCounts {
    unsigned long calls = 0;
    unsigned long frames = 0;
    unsigned long gpio_reads = 0;       // reads of the busy line modelled
    unsigned long packets_received = 0; // FIFO reads
    unsigned long packets_sent = 0;     // transmit strobes
    unsigned long resets = 0;
    uint64_t delay_us = 0;
    unsigned long writes = 0; // write() calls of the program's standard output
    // Calls of the program's output functions, and the characters they put out.
    unsigned long output_calls = 0;
    unsigned long long output_chars = 0;
};

// The program's own receiver tallies, as a debugger reads them.
struct ProgramTallies {
    unsigned rx_cnt = 0;
    unsigned err_frame = 0;
    unsigned err_bit_cnt = 0;
};

// What an attachment brings to the run.
struct Attachment {
    // Scenario keys it cannot honour: why ("cannot apply to the virtual
    // Pi"), or empty. The scenario is then refused, naming the line and key.
    KeyRefusal refuse_key;
    // The program's RxCnt, Err_Frame and Err_BitCnt at the end of the run;
    // false when they cannot be read (the summary then leaves them out).
    std::function<bool(ProgramTallies*)> program_tallies;
    // The bus log already open (by a launcher, where the program may not be
    // allowed to open the scenario's path): run control writes there instead.
    int buslog_fd = -1;
    // The same for the capture's file.
    int capture_fd = -1;
    // The board the attachment emulates (the virtual Pi's), or empty. It wins
    // over the scenario's board: the run's figures of time are this board's,
    // except those a timing key set.
    std::string board;
};

// Starts the run of this process once: the scenario of K2780_SIM (or the
// default), the bus log, the idle timer, the signals that end a run, and the
// summary when the program exits by itself. A scenario that cannot be read or
// used ends the process with kExitScenario. Later calls do nothing.
void start_run(const Attachment& attachment);
// Catches the signals that end a run (SIGTERM, SIGINT, SIGHUP) and unblocks
// them, once; start_run does it too. An attachment calls it at the program's
// start, so that a signal that comes before the first call still ends the
// run with its summary (at that call). A launcher that may signal at once
// starts the program with these signals blocked: they wait until here.
void take_end_signals();
bool run_started();
// Tests: a run in this process with a given scenario, no signals caught, no
// summary at exit; the idle timer only when the scenario has one.
void start_in_process_run(const Scenario& scenario, const Attachment& attachment);
// Tests: forget the run of this process, so that the next call starts one
// as a program's first call does (in a death test's child).
void forget_run();

const Scenario& run_scenario();
// The K2780 on chip select 0.
K2780& device();
// The SPI device path the attachments clock: the K2780, or the capture in
// front of it when the scenario has one (then told the wires' times, see
// SpiDevice::wire_time).
SpiDevice& spi_device();
bool capturing();
// The busy line on GPIO 4, read by the program (counted as a GPIO read).
uint8_t read_busy_line();

// Around every call the attachment answers: call_begin checks the timed
// ends, holds the idle timer and takes in the air; call_end records the call
// (bus log, observer, the limit of calls). A frame ends with frame_end, which
// also injects the resets after that frame. With !watched() nothing needs the
// record: pass nullptr and the call is only counted.
void call_begin();
void call_end(const Call* call);
void frame_end(const Call* call);
bool watched();

// A note in the bus log ("# ...").
void note(const std::string& text);
// A delay the program asked for: counted and added to the virtual clock.
// Outside a call (the virtual Pi's sleeps) it is also a time without calls:
// a sleep of a second or more is the program's error state, and the run
// ends there when end.idle_ms or end.seconds falls within it.
void delay(uint64_t us);
// A sleep of the program outside any call (the stand-in's nanosleep).
void program_sleep(uint64_t ns);
// The virtual clock in nanoseconds since the run began: what the program's
// calls, frames, reads, writes and delays cost (see Timing). The attachment
// advances it by what it models.
uint64_t clock_ns();
void advance_clock_ns(uint64_t ns);
// The same clock in microseconds.
uint64_t clock_us();
void advance_clock(uint64_t us);
// One write() the program made to its standard output: counted and charged.
void program_wrote();
// One call of the program's output functions: program_printed, in
// program_output.h.
// Counts the program's writes to standard output from here on: standard
// output becomes a stream that passes every write() through program_wrote.
// Called before the program's main (its buffering is then set on this).
void count_program_output();

const Tally& tally();
// Tests: every recorded call, after it has been carried out.
void set_observer(std::function<void(const Call&)> observer);

// Ends the run: the program's pending output, the bus log's last lines, the
// reason and the summary on standard error, then _exit(status).
[[noreturn]] void end_run(ExitStatus status, const std::string& reason);
// "sim: misuse: WHAT", then the end with kExitMisuse.
[[noreturn]] void misuse(const std::string& what);

// Bytes as two hexadecimal digits each, separated by blanks: "0E 50".
std::string hex(const std::vector<uint8_t>& bytes);

} // namespace k2780sim

#endif
