// The bcm2835 calls of the link test, carried out against the K2780 model.
// Misuse that real hardware would not forgive ends the run loudly.
#include <bcm2835.h>

#include "sim_internal.h"

#include <initializer_list>
#include <string>

using namespace k2780sim;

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

// Every call starts here: the scenario is loaded at the first one.
SimState& Enter(const char* name, bool is_init = false) {
    SimState& s = State();
    if (!s.started) {
        EnsureStarted();
    }
    if (!s.initialised && !is_init) {
        Misuse(std::string("bcm2835_") + name + " before bcm2835_init");
    }
    CheckTimedEnds(false);
    ActivityBegin();
    if (s.air_on) {
        AirPoll();
    }
    return s;
}

void Finish(const Call& call) {
    Record(call);
    ActivityEnd();
}

// Without a bus log or an observer a call is only counted: nothing is built
// for it, so the simulation stays light beside the program it runs.
bool Watched(const SimState& s) {
    return s.buslog != nullptr || s.observer != nullptr;
}

void FinishUnwatched() {
    CountCall();
    ActivityEnd();
}

// A call other than a frame: its name, its arguments and what it returns.
void FinishCall(SimState& s, const char* name, std::initializer_list<long> args, long result = 0) {
    if (!Watched(s)) {
        FinishUnwatched();
        return;
    }
    Call call;
    call.name = name;
    call.args = args;
    call.result = result;
    Finish(call);
}

void RequireSetting(bool ok, const char* what, long value) {
    if (!ok) {
        Misuse(std::string(what) + " " + std::to_string(value) + " is not what the K2780 needs");
    }
}

void SpiSetting(const char* name, unsigned bit, bool ok, long value) {
    SimState& s = Enter(name);
    if (!s.spi_begun) {
        Misuse(std::string("bcm2835_") + name + " before bcm2835_spi_begin");
    }
    RequireSetting(ok, name, value);
    s.spi_settings |= bit;
    FinishCall(s, ("spi_" + std::string(name)).c_str(), {value});
}

// One SPI frame: chip select 0 held for all of it. The buffers are reused
// from frame to frame; the answer stays valid until the next frame.
const std::vector<uint8_t>& Frame(const char* name, const uint8_t* bytes, uint32_t len) {
    SimState& s = Enter(name);
    if (!s.spi_begun || s.spi_settings != kAllSettings) {
        Misuse(std::string("bcm2835_") + name + " before SPI0 was begun and set up");
    }
    if (len == 0) {
        Misuse(std::string("bcm2835_") + name + " with an empty frame");
    }
    // A run of N packets ends at the first strobe after the Nth, before it
    // goes out: every line of the program's log is then complete.
    if (bytes[0] == 0xC0 || bytes[0] == 0xD0) {
        CheckTimedEnds(true);
    }
    const Tally& t = s.tally;
    if (s.scenario.end_packets > 0 && IsStrobe(bytes[0]) &&
        t.packets_received + t.packets_sent >= s.scenario.end_packets) {
        EndRun(kExitPackets, "ran " + std::to_string(s.scenario.end_packets) + " packets");
    }
    static std::vector<uint8_t> out, in;
    out.assign(bytes, bytes + len);
    s.tally.frames++;
    ChipFrame(out, &in);
    if (Watched(s)) {
        Call call;
        call.name = name;
        call.out = out;
        call.in = in;
        Finish(call);
    } else {
        FinishUnwatched();
    }
    if (s.reset_frames.erase(s.tally.frames)) {
        ChipReset("after frame " + std::to_string(s.tally.frames));
    }
    return in;
}

} // namespace

extern "C" {

int bcm2835_init(void) {
    SimState& s = Enter("init", true);
    s.initialised = s.scenario.init_ok;
    if (!s.initialised) {
        fprintf(stderr, "sim: bcm2835_init fails, as the scenario asks\n");
    }
    FinishCall(s, "init", {}, s.initialised ? 1 : 0);
    return s.initialised ? 1 : 0;
}

void bcm2835_gpio_fsel(uint8_t pin, uint8_t mode) {
    SimState& s = Enter("gpio_fsel");
    if (pin != kBusyPin || mode != BCM2835_GPIO_FSEL_INPT) {
        Misuse("bcm2835_gpio_fsel(" + std::to_string(pin) + ", " + std::to_string(mode) +
               "): only GPIO 4 is wired, as an input");
    }
    s.gpio4_input = true;
    FinishCall(s, "gpio_fsel", {pin, mode});
}

void bcm2835_gpio_set_pud(uint8_t pin, uint8_t pud) {
    SimState& s = Enter("gpio_set_pud");
    if (pin != kBusyPin || pud != BCM2835_GPIO_PUD_DOWN) {
        Misuse("bcm2835_gpio_set_pud(" + std::to_string(pin) + ", " + std::to_string(pud) +
               "): the busy line needs its pull-down");
    }
    FinishCall(s, "gpio_set_pud", {pin, pud});
}

uint8_t bcm2835_gpio_lev(uint8_t pin) {
    SimState& s = Enter("gpio_lev");
    if (pin != kBusyPin) {
        Misuse("bcm2835_gpio_lev(" + std::to_string(pin) + "): nothing is wired to that pin");
    }
    if (!s.gpio4_input) {
        Misuse("bcm2835_gpio_lev(4) before GPIO 4 was made an input");
    }
    s.tally.gpio_reads++;
    uint8_t level = ChipBusyLine();
    FinishCall(s, "gpio_lev", {pin}, level);
    return level;
}

int bcm2835_spi_begin(void) {
    SimState& s = Enter("spi_begin");
    s.spi_begun = s.scenario.spi_begin_ok;
    if (!s.spi_begun) {
        fprintf(stderr, "sim: bcm2835_spi_begin fails, as the scenario asks\n");
    }
    FinishCall(s, "spi_begin", {}, s.spi_begun ? 1 : 0);
    return s.spi_begun ? 1 : 0;
}

void bcm2835_spi_setBitOrder(uint8_t order) {
    SpiSetting("setBitOrder", kBitOrder, order == BCM2835_SPI_BIT_ORDER_MSBFIRST, order);
}

void bcm2835_spi_setClockDivider(uint16_t divider) {
    SpiSetting("setClockDivider", kClock, divider == BCM2835_SPI_CLOCK_DIVIDER_256, divider);
}

void bcm2835_spi_setDataMode(uint8_t mode) {
    SpiSetting("setDataMode", kDataMode, mode == BCM2835_SPI_MODE0, mode);
}

void bcm2835_spi_chipSelect(uint8_t cs) {
    SpiSetting("chipSelect", kChipSelect, cs == BCM2835_SPI_CS0, cs);
}

void bcm2835_spi_setChipSelectPolarity(uint8_t cs, uint8_t active) {
    // Only chip select 0 carries the K2780, and it is active low.
    SpiSetting("setChipSelectPolarity", kPolarity, cs == BCM2835_SPI_CS0 && active == LOW,
               cs * 10 + active);
}

uint8_t bcm2835_spi_transfer(uint8_t value) {
    return Frame("spi_transfer", &value, 1)[0];
}

void bcm2835_spi_transfern(char* buf, uint32_t len) {
    const std::vector<uint8_t>& in =
        Frame("spi_transfern", reinterpret_cast<const uint8_t*>(buf), len);
    for (uint32_t i = 0; i < len; i++) {
        buf[i] = static_cast<char>(in[i]);
    }
}

void bcm2835_spi_writenb(const char* buf, uint32_t len) {
    Frame("spi_writenb", reinterpret_cast<const uint8_t*>(buf), len);
}

void bcm2835_delay(unsigned int millis) {
    SimState& s = Enter("delay");
    Delay(static_cast<uint64_t>(millis) * 1000u);
    FinishCall(s, "delay", {static_cast<long>(millis)});
}

void bcm2835_delayMicroseconds(uint64_t micros) {
    SimState& s = Enter("delayMicroseconds");
    Delay(micros);
    FinishCall(s, "delayMicroseconds", {static_cast<long>(micros)});
}

} // extern "C"
