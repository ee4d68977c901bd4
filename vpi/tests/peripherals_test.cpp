// The board's register models driven register by register, as the bcm2835
// library drives them, on a clock of the test's own and with a device that
// records what it sees.
#include "peripherals/board.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace k2780vpi;

namespace {

constexpr uint32_t kCs = kSpi0Block + 0x0, kFifo = kSpi0Block + 0x4, kClk = kSpi0Block + 0x8;
constexpr uint32_t kGplev0 = kGpioBlock + 0x34;
constexpr uint32_t kClo = kTimerBlock + 0x4, kChi = kTimerBlock + 0x8;
constexpr uint32_t kTa = 0x80, kClear = 0x30, kDone = 1u << 16, kRxd = 1u << 17, kTxd = 1u << 18,
                   kRxr = 1u << 19, kRxf = 1u << 20;

// Answers each byte with its complement; records the chip-select edges.
class RecordingDevice : public k2780sim::SpiDevice {
  public:
    void set_cs(bool selected) override {
        events.push_back(selected ? "select" : "release");
    }
    uint8_t transfer(uint8_t mosi) override {
        events.push_back("byte " + std::to_string(mosi));
        return static_cast<uint8_t>(~mosi);
    }
    std::vector<std::string> events;
};

// The test's clock and the board's host: what the board reports, recorded.
class Recorder : public Clock, public PiBoard::Host {
  public:
    uint64_t now_ns() override {
        return ns;
    }
    void advance_ns(uint64_t d) override {
        ns += d;
    }
    void delay_us(uint64_t us) override {
        ns += us * 1000;
        delayed_us += us;
    }
    void misuse(const std::string& what) override {
        misuses.push_back(what);
    }
    bool busy_line() override {
        return busy;
    }
    void gpio_function(unsigned pin, PinFunction f) override {
        gpio.push_back(std::to_string(pin) + " " + pin_function_name(f));
    }
    void gpio_pull(unsigned pin, Pull p, const char*) override {
        gpio.push_back(std::to_string(pin) + " pull " + pull_name(p));
    }
    void gpio_other_chip_pull_write(const char* reg, uint32_t) override {
        gpio.push_back(std::string("ignored ") + reg);
    }
    void busy_pin_ready() override {
        gpio.push_back("busy pin ready");
    }
    void frame(const std::vector<uint8_t>& out, const std::vector<uint8_t>&, uint32_t,
               uint32_t) override {
        frames.push_back(out.size());
    }

    uint64_t ns = 0;
    uint64_t delayed_us = 0;
    bool busy = false;
    std::vector<std::string> misuses, gpio;
    std::vector<size_t> frames;
};

struct Bench {
    explicit Bench(Board board = Board::kPi4, BoardTiming timing = {500000000, 0})
        : p(board, timing, device, rec, rec) {}
    // As the library sets up SPI0 and GPIO for the K2780.
    void set_up() {
        p.write(kGpioBlock + 0x00, 4, 04u << 21 | 04u << 24 | 04u << 27); // GPIO 7, 8, 9: alt0
        p.write(kGpioBlock + 0x04, 4, 04u | 04u << 3);                    // GPIO 10, 11: alt0
        p.write(kCs, 4, 0);
        p.write(kCs, 4, kClear);
        p.write(kClk, 4, 256);
    }
    // bcm2835_spi_transfernb: fill the FIFO while TXD, empty it while RXD,
    // then wait for DONE; returns the bytes read.
    std::vector<uint8_t> transfer(const std::vector<uint8_t>& out) {
        p.write(kCs, 4, kClear | kTa);
        std::vector<uint8_t> in;
        size_t sent = 0;
        unsigned reads = 0;
        while ((sent < out.size() || in.size() < out.size()) && ++reads < 10000) {
            while ((p.read(kCs) & kTxd) && sent < out.size()) {
                p.write(kFifo, 4, out[sent++]);
            }
            while ((p.read(kCs) & kRxd) && in.size() < out.size()) {
                in.push_back(static_cast<uint8_t>(p.read(kFifo)));
            }
        }
        while (!(p.read(kCs) & kDone) && ++reads < 10000) {
        }
        p.write(kCs, 4, 0);
        return in;
    }
    RecordingDevice device;
    Recorder rec;
    PiBoard p;
};

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i);
    }
    return v;
}

// What the chip and the K2780's wiring allow on SPI0, a case at a time.
TEST(Spi0, FramesTheChipAllowsAndThoseItDoesNot) {
    const struct {
        const char* name;
        std::function<void(Bench&)> run;
        const char* misuse; // part of the one misuse expected; null: none
        std::vector<std::string> device;
    } kCases[] = {
        {"a 64-byte burst, written without polling TXD, read back whole",
         [](Bench& b) {
             b.p.write(kCs, 4, kClear | kTa);
             for (unsigned i = 0; i < 64; ++i) {
                 b.p.write(kFifo, 4, i);
             }
             unsigned read = 0;
             for (unsigned polls = 0; read < 64 && polls < 1000; ++polls) {
                 if (b.p.read(kCs) & kRxd) {
                     EXPECT_EQ(b.p.read(kFifo), static_cast<uint8_t>(~read));
                     ++read;
                 }
             }
             EXPECT_EQ(read, 64u);
             EXPECT_TRUE(b.p.read(kCs) & kDone);
             b.p.write(kCs, 4, 0);
         },
         nullptr,
         {}},
        {"TA and CS changed in one store: the device selected is released",
         [](Bench& b) {
             b.transfer({0x46});
             b.p.write(kCs, 4, kClear | kTa);
             b.p.write(kCs, 4, 1); // TA cleared, chip select 1 chosen
         },
         nullptr,
         {"select", "byte 70", "release", "select", "release"}},
        {"a frame after spi_end: the pins are GPIO again",
         [](Bench& b) {
             b.transfer({0x46});
             b.p.write(kGpioBlock + 0x00, 4, 0); // GPIO 7, 8, 9: input
             b.p.write(kGpioBlock + 0x04, 4, 0); // GPIO 10, 11: input
             b.transfer({0x46});
         },
         "a frame clocked with GPIO 7 set as input, not in its SPI function (alt0)",
         {"select", "byte 70", "release", "select", "byte 70", "release"}},
        {"an empty-FIFO read",
         [](Bench& b) {
             b.p.write(kCs, 4, kClear | kTa);
             (void)b.p.read(kFifo);
         },
         "SPI0 FIFO read with the receive FIFO empty (RXD clear)",
         {"select"}},
        {"a read before the byte's time",
         [](Bench& b) {
             b.p.write(kCs, 4, kClear | kTa);
             b.p.write(kFifo, 4, 0x46);
             b.rec.ns += 4607; // a byte is 4608 ns at 500 MHz / 256
             (void)b.p.read(kFifo);
         },
         "SPI0 FIFO read before its byte was clocked in (RXD clear)",
         {"select"}},
        {"a read at the byte's time",
         [](Bench& b) {
             b.p.write(kCs, 4, kClear | kTa);
             b.p.write(kFifo, 4, 0x46);
             b.rec.ns += 4608;
             EXPECT_EQ(b.p.read(kFifo), 0xB9u);
         },
         nullptr,
         {"select", "byte 70"}},
        {"TA cleared with a byte still on the wires",
         [](Bench& b) {
             b.p.write(kCs, 4, kClear | kTa);
             b.p.write(kFifo, 4, 0x46);
             b.p.write(kCs, 4, 0);
         },
         "TA cleared before DONE, with 1 byte still to clock",
         {"select", "release"}},
        {"a write to a full transmit FIFO",
         [](Bench& b) {
             b.p.write(kCs, 4, kClear | kTa);
             for (unsigned i = 0; i < 66; ++i) { // one on the wires, 64 waiting, one too many
                 b.p.write(kFifo, 4, i);
             }
         },
         "SPI0 FIFO written while the transmit FIFO is full (TXD clear)",
         {"select"}},
        {"the CS field changed within a frame",
         [](Bench& b) {
             b.p.write(kCs, 4, kClear | kTa);
             b.p.write(kCs, 4, kTa | 2);
         },
         "the CS field changed from chip select 0 to 2 with TA set",
         {"select"}},
        {"the FIFO written with TA clear",
         [](Bench& b) { b.p.write(kFifo, 4, 0x46); },
         "SPI0 FIFO written with TA clear",
         {}},
        {"the mode changed within a frame: wrong from its next byte",
         [](Bench& b) {
             b.p.write(kCs, 4, kClear | kTa);
             b.p.write(kFifo, 4, 0x46);
             b.rec.ns += 4608;
             b.p.write(kCs, 4, kTa | 1u << 2); // CPHA
             b.p.write(kFifo, 4, 0x00);
             b.rec.ns += 4608;
             (void)b.p.read(kCs);
         },
         "a frame clocked with SPI0 in mode 1",
         {"select", "byte 70", "byte 0"}},
        {"the divider changed within a frame",
         [](Bench& b) {
             b.p.write(kCs, 4, kClear | kTa);
             b.p.write(kFifo, 4, 0x46);
             b.rec.ns += 4608;
             b.p.write(kClk, 4, 128);
             b.p.write(kFifo, 4, 0x00);
             b.rec.ns += 4608;
             (void)b.p.read(kCs);
         },
         "a frame clocked with the SPI0 clock divided by 128 (CLK)",
         {"select", "byte 70", "byte 0"}},
        {"RXR reads 0 once TA is clear, with the bytes still in the FIFO",
         [](Bench& b) {
             b.p.write(kCs, 4, kClear | kTa);
             for (unsigned i = 0; i < 48; ++i) {
                 b.p.write(kFifo, 4, i);
             }
             b.rec.ns += 48 * 4608;
             EXPECT_EQ(b.p.read(kCs) & (kRxr | kDone), kRxr | kDone);
             b.p.write(kCs, 4, 0);
             EXPECT_EQ(b.p.read(kCs) & (kRxr | kRxd), kRxd);
         },
         nullptr,
         {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.set_up();
        c.run(b);
        if (c.misuse == nullptr) {
            EXPECT_TRUE(b.rec.misuses.empty()) << b.rec.misuses[0];
        } else {
            ASSERT_EQ(b.rec.misuses.size(), 1u);
            EXPECT_NE(b.rec.misuses[0].find(c.misuse), std::string::npos) << b.rec.misuses[0];
        }
        if (!c.device.empty()) {
            EXPECT_EQ(b.device.events, c.device);
        }
    }
}

TEST(Spi0, TheBurstReachesTheDeviceWhole) {
    Bench b;
    b.set_up();
    const auto in = b.transfer(counting(64));
    ASSERT_EQ(in.size(), 64u);
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(in[i], static_cast<uint8_t>(~i));
    }
    EXPECT_EQ(b.device.events.size(), 66u); // select, 64 bytes, release
    EXPECT_EQ(b.rec.frames, std::vector<size_t>{64});
    EXPECT_TRUE(b.rec.misuses.empty());
}

// A byte is 9 SCLK periods (8 bits, one idle clock), SCLK the core clock
// over CDIV; a frame of n bytes takes n of them, however the program polls.
TEST(Spi0, ByteTimeFromClkAndTheCoreClock) {
    const struct {
        uint64_t core_clock_hz;
        uint32_t cdiv;
        uint64_t byte_ns;
    } kCases[] = {
        {400000000, 256, 5760},  // Pi 3
        {500000000, 256, 4608},  // Pi 4
        {500000000, 257, 4608},  // odd dividers are rounded down
        {250000000, 256, 9216},  // a Pi 3 at its lowest core clock
        {400000000, 0, 1474560}, // CDIV 0 divides by 65536
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.core_clock_hz) + " Hz / " + std::to_string(c.cdiv));
        Bench b(Board::kPi4, {c.core_clock_hz, 0});
        b.set_up();
        b.p.write(kClk, 4, c.cdiv);
        EXPECT_EQ(b.p.spi0().byte_ns(), c.byte_ns);
        const uint64_t start = b.rec.ns;
        b.transfer(counting(10));
        EXPECT_EQ(b.rec.ns - start, 10 * c.byte_ns);
    }
}

// A read of CS that finds what the last one found moves the clock on to the
// next change: a wait is one read, not one per access time.
TEST(Spi0, APollMovesTheClockToTheNextChange) {
    Bench b;
    b.set_up();
    b.p.write(kCs, 4, kClear | kTa);
    for (unsigned i = 0; i < 64; ++i) {
        b.p.write(kFifo, 4, i);
    }
    const uint32_t first = b.p.read(kCs);
    EXPECT_FALSE(first & (kRxd | kDone)) << "nothing has come in yet";
    EXPECT_EQ(b.rec.ns, 0u) << "a first read never waits";
    EXPECT_TRUE(b.p.read(kCs) & kRxd);
    EXPECT_EQ(b.rec.ns, 4608u);
    EXPECT_TRUE(b.p.read(kCs) & kRxr);
    EXPECT_EQ(b.rec.ns, 48u * 4608);
    const uint32_t last = b.p.read(kCs);
    EXPECT_TRUE(last & kRxf);
    EXPECT_TRUE(last & kDone);
    EXPECT_EQ(b.rec.ns, 64u * 4608);
    EXPECT_EQ(b.p.read(kCs), last) << "nothing more to come: the clock stays";
    EXPECT_EQ(b.rec.ns, 64u * 4608);
}

// With exact polls a read costs its access time alone: a wait for a byte
// is as many reads as the byte's time holds accesses, as on a Pi.
TEST(Spi0, ExactPollsTurnAsOftenAsOnAPi) {
    const struct {
        bool exact;
        unsigned reads;                    // until RXD, the first read included
    } kCases[] = {{false, 2}, {true, 77}}; // 4608 ns at 60 ns a read: the 77th is at 4620 ns on
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.exact ? "exact" : "skip");
        RecordingDevice device;
        Recorder rec;
        BoardTiming timing{500000000, 60};
        timing.exact_polls = c.exact;
        PiBoard p(Board::kPi4, timing, device, rec, rec);
        p.write(kGpioBlock + 0x00, 4, 04u << 21 | 04u << 24 | 04u << 27);
        p.write(kGpioBlock + 0x04, 4, 04u | 04u << 3);
        p.write(kClk, 4, 256);
        p.write(kCs, 4, kClear | kTa);
        p.write(kFifo, 4, 0x46);
        unsigned reads = 1;
        while (!(p.read(kCs) & kRxd) && reads < 1000) {
            ++reads;
        }
        EXPECT_EQ(reads, c.reads);
        EXPECT_TRUE(rec.misuses.empty());
    }
}

TEST(Spi0, AFullReceiveFifoHoldsBackTheBytesStillToGo) {
    Bench b;
    b.set_up();
    b.p.write(kCs, 4, kTa);
    unsigned written = 0;
    for (unsigned i = 0; i < 200 && written < 80; ++i) {
        if (b.p.read(kCs) & kTxd) {
            b.p.write(kFifo, 4, written++);
        }
    }
    // 64 clocked into a full receive FIFO, 16 wait in the transmit FIFO.
    b.rec.ns += 1000000;
    EXPECT_TRUE(b.p.read(kCs) & kRxf);
    EXPECT_FALSE(b.p.read(kCs) & kDone);
    unsigned read = 0;
    for (unsigned polls = 0; read < 80 && polls < 1000; ++polls) {
        if (b.p.read(kCs) & kRxd) {
            EXPECT_EQ(b.p.read(kFifo), static_cast<uint8_t>(~read));
            ++read;
        }
    }
    EXPECT_EQ(read, 80u);
    EXPECT_TRUE(b.p.read(kCs) & kDone);
    EXPECT_TRUE(b.rec.misuses.empty());
}

TEST(Spi0, ClearEmptiesBothFifos) {
    Bench b;
    b.set_up();
    b.p.write(kCs, 4, kTa);
    b.p.write(kFifo, 4, 1);
    b.p.write(kFifo, 4, 2);
    b.rec.ns += 100000;
    b.p.write(kCs, 4, kTa | kClear);
    EXPECT_FALSE(b.p.read(kCs) & kRxd);
    EXPECT_TRUE(b.p.spi0().active()) << "CLEAR leaves the chip-select period open";
}

// Each board sets pulls its own way; the other board's registers do nothing.
// GPIO 4 starts pulled up, as both chips reset it. A microsecond between
// the writes: the waits GPPUD's sequence needs.
TEST(Gpio, PullDownThroughEachBoardsMechanism) {
    const struct {
        Board board;
        std::vector<std::pair<uint32_t, uint32_t>> writes;
        Pull expected;
    } kCases[] = {
        {Board::kPi3, {{0x94, 1}, {0x98, 1u << 4}, {0x94, 0}, {0x98, 0}}, Pull::kDown},
        {Board::kPi3, {{0x94, 0}, {0x98, 1u << 4}, {0x94, 0}, {0x98, 0}}, Pull::kNone},
        {Board::kPi3, {{0x94, 1}, {0x98, 1u << 5}}, Pull::kUp},
        {Board::kPi3, {{0xe4, 2u << 8}}, Pull::kUp},
        {Board::kPi4, {{0xe4, 2u << 8}}, Pull::kDown},
        {Board::kPi4, {{0xe4, 1u << 8}}, Pull::kUp},
        {Board::kPi4, {{0xe4, 0}}, Pull::kNone},
        {Board::kPi4, {{0x94, 1}, {0x98, 1u << 4}}, Pull::kUp},
    };
    for (const auto& c : kCases) {
        Bench b(c.board);
        for (const auto& [reg, value] : c.writes) {
            b.p.write(kGpioBlock + reg, 4, value);
            b.rec.ns += 1000;
        }
        EXPECT_EQ(b.p.gpio().pull_of(kBusyPin), c.expected)
            << board_name(c.board) << ", first write 0x" << std::hex << c.writes[0].first;
        EXPECT_TRUE(b.rec.misuses.empty());
    }
}

// GPPUD, GPPUDCLK0 and their removal, each step 150 cycles after the last
// at least: the datasheet's sequence. Too short a wait at any step is misuse.
TEST(Gpio, APi3PullNeedsItsWaitsBetweenTheSteps) {
    const uint64_t kWait = 600; // 150 cycles at 250 MHz, the Pi 3's slowest core clock
    const struct {
        uint64_t waits[3];  // before GPPUDCLK0, before removing GPPUD, before clearing GPPUDCLK0
        const char* misuse; // null: none
    } kCases[] = {
        {{kWait, kWait, 0}, nullptr},
        {{0, kWait, 0}, "GPPUDCLK0 set 0 ns after GPPUD was written, the chip needs 150 cycles"},
        {{kWait - 1, kWait, 0}, "GPPUDCLK0 set 599 ns after GPPUD was written"},
        {{kWait, 10, 0}, "GPPUD written 10 ns after the pull clock was set"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.misuse ? c.misuse : "the datasheet's waits");
        Bench b(Board::kPi3);
        b.p.write(kGpioBlock + 0x94, 4, 1);
        b.rec.ns += c.waits[0];
        b.p.write(kGpioBlock + 0x98, 4, 1u << 4);
        b.rec.ns += c.waits[1];
        b.p.write(kGpioBlock + 0x94, 4, 0);
        b.rec.ns += c.waits[2];
        b.p.write(kGpioBlock + 0x98, 4, 0);
        EXPECT_EQ(b.p.gpio().pull_of(kBusyPin), Pull::kDown);
        if (c.misuse == nullptr) {
            EXPECT_TRUE(b.rec.misuses.empty()) << b.rec.misuses[0];
        } else {
            ASSERT_FALSE(b.rec.misuses.empty());
            EXPECT_NE(b.rec.misuses[0].find(c.misuse), std::string::npos) << b.rec.misuses[0];
        }
    }
}

TEST(Gpio, ChangesReachTheHostAsTypedEvents) {
    Bench b(Board::kPi4);
    b.p.write(kGpioBlock + 0x00, 4, 04u << 21); // GPIO 7: alt0
    // GPIO 4: pull down, the others kept as they read (their reset pulls).
    b.p.write(kGpioBlock + 0xe4, 4, (b.p.read(kGpioBlock + 0xe4) & ~(3u << 8)) | 2u << 8);
    b.p.write(kGpioBlock + 0x94, 4, 1); // GPPUD: not a Pi 4's
    (void)b.p.read(kGplev0);
    EXPECT_EQ(b.rec.gpio, (std::vector<std::string>{"7 alt0", "4 pull down", "ignored GPPUD",
                                                    "busy pin ready"}));
}

TEST(Gpio, Gpio4IsTheBusyLineAndMustBeSetUpAtEveryRead) {
    Bench b(Board::kPi4);
    b.p.write(kGpioBlock + 0xe4, 4, 2u << 8);
    b.rec.busy = true;
    EXPECT_EQ(b.p.read(kGplev0) & (1u << 4), 1u << 4);
    b.rec.busy = false;
    EXPECT_EQ(b.p.read(kGplev0) & (1u << 4), 0u);
    EXPECT_TRUE(b.rec.misuses.empty());
    // Set up wrong after good reads: the next read says so.
    b.p.write(kGpioBlock + 0xe4, 4, 0);
    (void)b.p.read(kGplev0);
    ASSERT_EQ(b.rec.misuses.size(), 1u);
    EXPECT_EQ(b.rec.misuses[0], "GPIO 4 read with pull none (set through "
                                "GPIO_PUP_PDN_CNTRL_REG0), not with its pull-down");

    Bench wrong(Board::kPi3);
    (void)wrong.p.read(kGplev0);
    ASSERT_EQ(wrong.rec.misuses.size(), 1u);
    EXPECT_EQ(wrong.rec.misuses[0], "GPIO 4 read with pull up (set through GPPUD and "
                                    "GPPUDCLK0), not with its pull-down");
}

// Pins in their SPI function read the lines SPI0 drives: the chip selects
// high while idle (active low), CE0 low in its frame; SCLK at CPOL.
TEST(Gpio, SpiPinsReadTheLinesSpi0Drives) {
    Bench b;
    b.set_up();
    const uint32_t kCe1 = 1u << 7, kCe0 = 1u << 8, kSclk = 1u << 11;
    EXPECT_EQ(b.p.read(kGplev0) & (kCe1 | kCe0 | kSclk), kCe1 | kCe0);
    b.p.write(kCs, 4, kTa);
    EXPECT_EQ(b.p.read(kGplev0) & (kCe1 | kCe0 | kSclk), kCe1);
    b.p.write(kCs, 4, 0);
    b.p.write(kCs, 4, 1u << 21 | 1u << 3); // CSPOL0, CPOL
    EXPECT_EQ(b.p.read(kGplev0) & (kCe1 | kCe0 | kSclk), kCe1 | kSclk);
}

TEST(SystemTimer, CounterFollowsTheVirtualClockFromItsStart) {
    Bench b;
    b.rec.ns = (uint64_t{5} << 32) * 1000 + 7999;
    EXPECT_EQ(b.p.read(kChi), 5u);
    EXPECT_EQ(b.p.read(kClo), 7u);
    // Started 1 ms before CLO wraps: 1.5 ms on, CHI has counted the wrap.
    Bench wrapping(Board::kPi4, {500000000, 0, 250000000, 0xFFFFFFFFull - 999});
    EXPECT_EQ(wrapping.p.read(kClo), 0xFFFFFC18u);
    wrapping.rec.ns = 1500000;
    EXPECT_EQ(wrapping.p.read(kChi), 1u);
    EXPECT_EQ(wrapping.p.read(kClo), 500u + 1) << "the poll's second read of CLO waits a tick";
}

// bcm2835_delayMicroseconds(n) polls CHI, CLO, CHI until CLO has moved on by
// n: n polls, n microseconds counted as a delay, whatever an access costs.
TEST(SystemTimer, APollOfTheCounterWaitsATickARead) {
    Bench b(Board::kPi4, {500000000, 70});
    b.rec.ns = 123456;
    auto st_read = [&] {
        const uint32_t hi = b.p.read(kChi);
        const uint32_t lo = b.p.read(kClo);
        (void)b.p.read(kChi);
        return (uint64_t{hi} << 32) | lo;
    };
    const uint64_t start = st_read();
    unsigned polls = 0;
    while (st_read() < start + 10 && polls < 1000) {
        ++polls;
    }
    EXPECT_EQ(polls + 1, 10u);
    EXPECT_EQ(b.rec.delayed_us, 10u);
    EXPECT_EQ(b.rec.ns, 123456 + 2 * 70 + 10000) << "the first read's two accesses and the wait";
    // Another block touched: the next read of the counter starts a new poll.
    (void)b.p.read(kCs);
    (void)st_read();
    EXPECT_EQ(b.rec.delayed_us, 10u);
}

TEST(Board, EveryAccessTakesItsTime) {
    Bench b(Board::kPi3, {400000000, 70});
    b.set_up(); // five stores
    EXPECT_EQ(b.rec.ns, 5u * 70);
}

TEST(Board, AnUnmodelledRegisterIsMisuseSaidOnce) {
    const struct {
        bool write;
        uint32_t offset;
        const char* misuse;
    } kCases[] = {
        {true, 0x20c000,
         "write of 0x00000001 to offset 0x20C000 (an unmodelled block +0x20C000), "
         "a register the virtual Pi does not model"},
        {false, kGpioBlock + 0x40,
         "read of offset 0x200040 (GPIO +0x040), a register the virtual "
         "Pi does not model"},
        {false, kGpioBlock + 0xe4, "read of offset 0x2000E4 (GPIO +0x0E4)"}, // a Pi 4's, on a Pi 3
        {true, kGpioBlock + 0x34, "write of 0x00000001 to offset 0x200034 (GPIO +0x034)"}, // GPLEV0
        {false, kSpi0Block + 0x18, "read of offset 0x204018 (SPI0 +0x018)"},
        {true, kTimerBlock + 0x4,
         "write of 0x00000001 to offset 0x003004 (the system timer +0x004)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.misuse);
        Bench b(Board::kPi3);
        if (c.write) {
            b.p.write(c.offset, 4, 1);
        } else {
            (void)b.p.read(c.offset);
        }
        ASSERT_EQ(b.rec.misuses.size(), 1u);
        EXPECT_NE(b.rec.misuses[0].find(c.misuse), std::string::npos) << b.rec.misuses[0];
    }
}

TEST(Board, NarrowLoadsTakeTheirBytesNarrowStoresAreMisuse) {
    Bench b;
    b.set_up();
    b.p.write(kClk, 4, 0x1234);
    EXPECT_EQ(b.p.read(kClk + 1, 1), 0x12u);
    EXPECT_EQ(b.p.read(kCs + 2, 2), kTxd >> 16);
    EXPECT_TRUE(b.rec.misuses.empty());
    const struct {
        uint32_t offset;
        unsigned width;
        const char* misuse;
    } kCases[] = {
        {kClk, 2, "a 2-byte store to offset 0x204008 (SPI0 +0x008), the peripherals take 32-bit"},
        {kClk + 1, 1, "a 1-byte store to offset 0x204009"},
    };
    for (const auto& c : kCases) {
        b.rec.misuses.clear();
        b.p.write(c.offset, c.width, 0x01);
        ASSERT_EQ(b.rec.misuses.size(), 1u);
        EXPECT_NE(b.rec.misuses[0].find(c.misuse), std::string::npos) << b.rec.misuses[0];
        EXPECT_EQ(b.p.read(kClk), 0x1234u) << "nothing written";
    }
}

} // namespace
