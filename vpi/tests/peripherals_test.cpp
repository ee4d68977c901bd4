// The register model driven register by register, as the bcm2835 library
// drives it, with a device that records what it sees.
#include "peripherals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace k2780vpi;

namespace {

constexpr uint32_t kCs = kSpi0Block + 0x0, kFifo = kSpi0Block + 0x4, kClk = kSpi0Block + 0x8;
constexpr uint32_t kTa = 0x80, kClear = 0x30, kDone = 1u << 16, kRxd = 1u << 17, kTxd = 1u << 18,
                   kRxf = 1u << 20;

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

struct Bench {
    explicit Bench(Board board = Board::kPi4) : p(board, device, hooks()) {}
    Peripherals::Hooks hooks() {
        Peripherals::Hooks h;
        h.misuse = [this](const std::string& what) { misuse.push_back(what); };
        h.busy_line = [this] { return busy; };
        return h;
    }
    // As the library sets up SPI0 and GPIO for the K2780.
    void set_up() {
        p.write(kGpioBlock + 0x00, 04u << 21 | 04u << 24 | 04u << 27); // GPIO 7, 8, 9: alt0
        p.write(kGpioBlock + 0x04, 04u | 04u << 3);                    // GPIO 10, 11: alt0
        p.write(kCs, 0);
        p.write(kCs, kClear);
        p.write(kClk, 256);
    }
    RecordingDevice device;
    std::vector<std::string> misuse;
    bool busy = false;
    Peripherals p;
};

TEST(Spi0, AChipSelectPeriodIsOneFrameFromTaSetToTaCleared) {
    Bench b;
    b.set_up();
    b.p.write(kCs, kClear | kTa);
    EXPECT_TRUE(b.p.read(kCs) & kDone) << "nothing to send: done";
    b.p.write(kFifo, 0x46);
    b.p.write(kFifo, 0x00);
    const uint32_t status = b.p.read(kCs);
    EXPECT_TRUE(status & kDone);
    EXPECT_TRUE(status & kRxd);
    EXPECT_TRUE(status & kTxd);
    EXPECT_EQ(b.p.read(kFifo), 0xB9u);
    EXPECT_EQ(b.p.read(kFifo), 0xFFu);
    EXPECT_FALSE(b.p.read(kCs) & kRxd);
    b.p.write(kCs, 0);
    EXPECT_EQ(b.device.events,
              (std::vector<std::string>{"select", "byte 70", "byte 0", "release"}));
    EXPECT_EQ(b.p.frames(), 1u);
    EXPECT_TRUE(b.misuse.empty());
}

TEST(Spi0, AFullReceiveFifoHoldsBackTheBytesStillToGo) {
    Bench b;
    b.set_up();
    b.p.write(kCs, kTa);
    for (unsigned i = 0; i < 80; ++i) {
        if (b.p.read(kCs) & kTxd) {
            b.p.write(kFifo, i);
        }
    }
    // 64 clocked into a full receive FIFO, 16 wait in the transmit FIFO.
    EXPECT_TRUE(b.p.read(kCs) & kRxf);
    EXPECT_FALSE(b.p.read(kCs) & kDone);
    unsigned read = 0;
    while (b.p.read(kCs) & kRxd) {
        EXPECT_EQ(b.p.read(kFifo), static_cast<uint8_t>(~read));
        ++read;
    }
    EXPECT_EQ(read, 80u);
    EXPECT_TRUE(b.p.read(kCs) & kDone);
}

TEST(Spi0, ClearEmptiesBothFifos) {
    Bench b;
    b.set_up();
    b.p.write(kCs, kTa);
    b.p.write(kFifo, 1);
    b.p.write(kCs, kTa | kClear);
    EXPECT_FALSE(b.p.read(kCs) & kRxd);
    EXPECT_TRUE(b.p.selected()) << "CLEAR leaves the chip-select period open";
}

// Each board sets pulls its own way; the other board's registers do nothing.
TEST(Gpio, PullDownThroughEachBoardsMechanism) {
    const struct {
        Board board;
        std::vector<std::pair<uint32_t, uint32_t>> writes;
        Pull expected;
    } kCases[] = {
        {Board::kPi3, {{0x94, 1}, {0x98, 1u << 4}, {0x94, 0}, {0x98, 0}}, Pull::kDown},
        {Board::kPi3, {{0x94, 2}, {0x98, 1u << 4}, {0x94, 0}, {0x98, 0}}, Pull::kUp},
        {Board::kPi3, {{0x94, 1}, {0x98, 1u << 5}}, Pull::kUnset},
        {Board::kPi3, {{0xe4, 2u << 8}}, Pull::kUnset},
        {Board::kPi4, {{0xe4, 2u << 8}}, Pull::kDown},
        {Board::kPi4, {{0xe4, 1u << 8}}, Pull::kUp},
        {Board::kPi4, {{0xe4, 0}}, Pull::kNone},
        {Board::kPi4, {{0x94, 1}, {0x98, 1u << 4}}, Pull::kUnset},
    };
    for (const auto& c : kCases) {
        Bench b(c.board);
        for (const auto& [reg, value] : c.writes) {
            b.p.write(kGpioBlock + reg, value);
        }
        EXPECT_EQ(b.p.pull_of(kBusyPin), c.expected)
            << board_name(c.board) << ", first write 0x" << std::hex << c.writes[0].first;
        EXPECT_TRUE(b.misuse.empty());
    }
}

TEST(Gpio, LevelOfGpio4IsTheBusyLine) {
    Bench b(Board::kPi4);
    b.p.write(kGpioBlock + 0xe4, 2u << 8);
    b.busy = true;
    EXPECT_EQ(b.p.read(kGpioBlock + 0x34) & (1u << 4), 1u << 4);
    b.busy = false;
    EXPECT_EQ(b.p.read(kGpioBlock + 0x34) & (1u << 4), 0u);
    EXPECT_TRUE(b.misuse.empty());
}

TEST(SystemTimer, CounterFollowsTheVirtualClock) {
    Bench b;
    const uint32_t first = b.p.read(kTimerBlock + 0x4);
    EXPECT_GT(b.p.read(kTimerBlock + 0x4), first) << "a poll of the timer must end";
    b.p.advance_us(uint64_t{5} << 32);
    EXPECT_EQ(b.p.read(kTimerBlock + 0x8), 5u);
}

TEST(Registers, AnUnmodelledRegisterIsMisuse) {
    Bench b;
    b.p.write(0x20c000, 1); // PWM
    (void)b.p.read(kGpioBlock + 0x40);
    ASSERT_EQ(b.misuse.size(), 2u);
    EXPECT_NE(b.misuse[0].find("offset 0x20C000"), std::string::npos) << b.misuse[0];
    EXPECT_NE(b.misuse[1].find("GPIO +0x040"), std::string::npos) << b.misuse[1];
}

} // namespace
