// The link-time bcm2835 stand-in: the library calls of the link test, each
// carried out against run control and the K2780 on chip select 0. What the
// program must have set up (the library, SPI0, GPIO 4) is checked here;
// misuse that real hardware would not forgive ends the run loudly.
#include <bcm2835.h>

#include "sim.h"
#include "spi_capture.h"

#include <cerrno>
#include <initializer_list>
#include <string>
#include <time.h>
#include <unistd.h>

using namespace k2780sim;

// The program's receiver tallies, read as a debugger would: weak references,
// so that the simulation also links without them.
extern uint16_t RxCnt __attribute__((weak));
extern uint16_t Err_Frame __attribute__((weak));
extern uint32_t Err_BitCnt __attribute__((weak));

namespace {

enum SpiSetting : unsigned {
    kBitOrder = 1u << 0,
    kDataMode = 1u << 1,
    kClock = 1u << 2,
    kChipSelect = 1u << 3,
    kPolarity = 1u << 4,
    kAllSettings = 0x1F,
};

constexpr uint8_t kBusyPin = 4;

// What the program has set up.
struct StandIn {
    bool initialised = false;
    bool spi_begun = false;
    bool gpio4_input = false;
    unsigned spi_settings = 0; // bit per setting made as required
    unsigned divider = BCM2835_SPI_CLOCK_DIVIDER_256;
};
StandIn g_pi;

bool program_tallies(ProgramTallies* out) {
    if (!&RxCnt || !&Err_Frame || !&Err_BitCnt) {
        return false;
    }
    out->rx_cnt = RxCnt;
    out->err_frame = Err_Frame;
    out->err_bit_cnt = Err_BitCnt;
    return true;
}

Attachment stand_in() {
    Attachment a;
    a.program_tallies = program_tallies;
    return a;
}

// The signals that end a run are caught from the program's start, not from
// its first call: a launcher may signal a program that is still starting
// (long under an emulator) and must still get its summary. The program's
// writes to standard output are counted from its start too.
__attribute__((constructor)) void take_end_signals_at_start() {
    take_end_signals();
    count_program_output();
}

// Every call starts here: the scenario is loaded at the first one. The call
// costs its time on the virtual clock (a read of the busy line its own).
StandIn& enter(const char* name, bool is_init = false, bool busy_read = false) {
    if (!run_started()) {
        start_run(stand_in());
    }
    if (!g_pi.initialised && !is_init) {
        misuse(std::string("bcm2835_") + name + " before bcm2835_init");
    }
    const Timing& timing = run_scenario().timing;
    advance_clock_ns(busy_read ? timing.busy_poll_ns : timing.call_ns);
    call_begin();
    return g_pi;
}

// A call other than a frame: its name, its arguments and what it returns.
// Without a bus log or an observer a call is only counted: nothing is built
// for it, so the simulation stays light beside the program it runs.
void finish_call(const char* name, std::initializer_list<long> args, bool has_result = false,
                 long result = 0) {
    if (!watched()) {
        call_end(nullptr);
        return;
    }
    Call call;
    call.name = name;
    call.args = args;
    call.has_result = has_result;
    call.result = result;
    call_end(&call);
}

void spi_setting(const char* name, unsigned bit, bool ok, long value) {
    StandIn& pi = enter(name);
    if (!pi.spi_begun) {
        misuse(std::string("bcm2835_") + name + " before bcm2835_spi_begin");
    }
    if (!ok) {
        misuse(std::string(name) + " " + std::to_string(value) + " is not what the K2780 needs");
    }
    pi.spi_settings |= bit;
    finish_call(("spi_" + std::string(name)).c_str(), {value});
}

// One SPI frame: chip select 0 held for all of it. The answer stays valid
// until the next frame.
const std::vector<uint8_t>& frame(const char* name, const uint8_t* bytes, uint32_t len) {
    StandIn& pi = enter(name);
    if (!pi.spi_begun || pi.spi_settings != kAllSettings) {
        misuse(std::string("bcm2835_") + name + " before SPI0 was begun and set up");
    }
    if (len == 0) {
        misuse(std::string("bcm2835_") + name + " with an empty frame");
    }
    static std::vector<uint8_t> in;
    in.resize(len);
    // The bytes take their time on the bus before the frame ends (a strobe
    // acts as its frame ends).
    const uint64_t byte_ns = spi_byte_ns(run_scenario().timing, pi.divider);
    advance_clock_ns(len * byte_ns);
    if (capturing()) {
        // The capture sees each byte at its time on the wires.
        SpiDevice& bus = spi_device();
        const uint64_t start = clock_ns() - len * byte_ns;
        const uint64_t sclk = sclk_period_ns(run_scenario().timing.core_clock_hz, pi.divider);
        bus.wire_time(start, sclk);
        bus.set_cs(true);
        for (uint32_t i = 0; i < len; i++) {
            bus.wire_time(start + i * byte_ns, sclk);
            in[i] = bus.transfer(bytes[i]);
        }
        bus.wire_time(clock_ns(), sclk);
        bus.set_cs(false);
    } else {
        K2780& chip = device();
        chip.set_cs(true);
        chip.transfer_bytes(bytes, in.data(), len);
        chip.set_cs(false);
    }
    if (watched()) {
        Call call;
        call.name = name;
        call.out.assign(bytes, bytes + len);
        call.in = in;
        frame_end(&call);
    } else {
        frame_end(nullptr);
    }
    return in;
}

} // namespace

namespace k2780sim {

void start_in_process(const Scenario& scenario, bool bus_ready) {
    start_in_process_run(scenario, stand_in());
    g_pi.initialised = bus_ready;
    g_pi.spi_begun = bus_ready;
    g_pi.gpio4_input = bus_ready;
    g_pi.spi_settings = bus_ready ? unsigned{kAllSettings} : 0u;
}

} // namespace k2780sim

extern "C" {

int bcm2835_init(void) {
    StandIn& pi = enter("init", true);
    pi.initialised = run_scenario().init_ok;
    if (!pi.initialised) {
        fprintf(stderr, "sim: bcm2835_init fails, as the scenario asks\n");
    }
    finish_call("init", {}, true, pi.initialised ? 1 : 0);
    return pi.initialised ? 1 : 0;
}

void bcm2835_gpio_fsel(uint8_t pin, uint8_t mode) {
    StandIn& pi = enter("gpio_fsel");
    if (pin != kBusyPin || mode != BCM2835_GPIO_FSEL_INPT) {
        misuse("bcm2835_gpio_fsel(" + std::to_string(pin) + ", " + std::to_string(mode) +
               "): only GPIO 4 is wired, as an input");
    }
    pi.gpio4_input = true;
    finish_call("gpio_fsel", {pin, mode});
}

void bcm2835_gpio_set_pud(uint8_t pin, uint8_t pud) {
    enter("gpio_set_pud");
    if (pin != kBusyPin || pud != BCM2835_GPIO_PUD_DOWN) {
        misuse("bcm2835_gpio_set_pud(" + std::to_string(pin) + ", " + std::to_string(pud) +
               "): the busy line needs its pull-down");
    }
    finish_call("gpio_set_pud", {pin, pud});
}

uint8_t bcm2835_gpio_lev(uint8_t pin) {
    StandIn& pi = enter("gpio_lev", false, true);
    if (pin != kBusyPin) {
        misuse("bcm2835_gpio_lev(" + std::to_string(pin) + "): nothing is wired to that pin");
    }
    if (!pi.gpio4_input) {
        misuse("bcm2835_gpio_lev(4) before GPIO 4 was made an input");
    }
    uint8_t level = read_busy_line();
    finish_call("gpio_lev", {pin}, true, level);
    return level;
}

int bcm2835_spi_begin(void) {
    StandIn& pi = enter("spi_begin");
    pi.spi_begun = run_scenario().spi_begin_ok;
    if (!pi.spi_begun) {
        fprintf(stderr, "sim: bcm2835_spi_begin fails, as the scenario asks\n");
    }
    finish_call("spi_begin", {}, true, pi.spi_begun ? 1 : 0);
    return pi.spi_begun ? 1 : 0;
}

void bcm2835_spi_setBitOrder(uint8_t order) {
    spi_setting("setBitOrder", kBitOrder, order == BCM2835_SPI_BIT_ORDER_MSBFIRST, order);
}

void bcm2835_spi_setClockDivider(uint16_t divider) {
    spi_setting("setClockDivider", kClock, divider == BCM2835_SPI_CLOCK_DIVIDER_256, divider);
    g_pi.divider = divider;
}

void bcm2835_spi_setDataMode(uint8_t mode) {
    spi_setting("setDataMode", kDataMode, mode == BCM2835_SPI_MODE0, mode);
}

void bcm2835_spi_chipSelect(uint8_t cs) {
    spi_setting("chipSelect", kChipSelect, cs == BCM2835_SPI_CS0, cs);
}

void bcm2835_spi_setChipSelectPolarity(uint8_t cs, uint8_t active) {
    // Only chip select 0 carries the K2780, and it is active low.
    spi_setting("setChipSelectPolarity", kPolarity, cs == BCM2835_SPI_CS0 && active == LOW,
                cs * 10 + active);
}

uint8_t bcm2835_spi_transfer(uint8_t value) {
    return frame("spi_transfer", &value, 1)[0];
}

void bcm2835_spi_transfern(char* buf, uint32_t len) {
    const std::vector<uint8_t>& in =
        frame("spi_transfern", reinterpret_cast<const uint8_t*>(buf), len);
    for (uint32_t i = 0; i < len; i++) {
        buf[i] = static_cast<char>(in[i]);
    }
}

void bcm2835_spi_writenb(const char* buf, uint32_t len) {
    frame("spi_writenb", reinterpret_cast<const uint8_t*>(buf), len);
}

void bcm2835_delay(unsigned int millis) {
    enter("delay");
    delay(static_cast<uint64_t>(millis) * 1000u);
    finish_call("delay", {static_cast<long>(millis)});
}

void bcm2835_delayMicroseconds(uint64_t micros) {
    enter("delayMicroseconds");
    delay(micros);
    finish_call("delayMicroseconds", {static_cast<long>(micros)});
}

} // extern "C"

// The program's own sleeps (its error state) pass on the virtual clock, as
// time without calls: the run's idle end and end.seconds fall within them.
// Other threads (a test's) and sleeps before the run sleep for real.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remain) {
    if (request == nullptr || request->tv_nsec < 0 || request->tv_nsec >= 1000000000 ||
        request->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!run_started() || gettid() != getpid()) {
        return clock_nanosleep(CLOCK_MONOTONIC, 0, request, remain);
    }
    program_sleep(static_cast<uint64_t>(request->tv_sec) * 1000000000ull +
                  static_cast<uint64_t>(request->tv_nsec));
    if (remain != nullptr) {
        *remain = timespec{};
    }
    return 0;
}
