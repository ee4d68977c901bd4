// The register models' own cost, without a process or a trap around them:
//   k2780-vpi-model-bench gplev N   N reads of GPLEV0
//   k2780-vpi-model-bench spi N     N frames of 16 bytes as the bcm2835
//                                   library clocks them (CS, FIFO, polls)
// Prints the number of register accesses made; vpi/bench.sh runs it under
// callgrind twice and differences the instruction counts, for the
// instructions one access costs.
#include "peripherals/board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace k2780vpi;

namespace {

class EchoDevice : public k2780sim::SpiDevice {
  public:
    void set_cs(bool) override {}
    uint8_t transfer(uint8_t mosi) override {
        return static_cast<uint8_t>(~mosi);
    }
};

class BenchHost : public Clock, public PiBoard::Host {
  public:
    uint64_t now_ns() override {
        return ns_;
    }
    void advance_ns(uint64_t d) override {
        ns_ += d;
    }
    void delay_us(uint64_t us) override {
        ns_ += us * 1000;
    }
    void misuse(const std::string& what) override {
        std::fprintf(stderr, "misuse: %s\n", what.c_str());
        std::exit(5);
    }
    bool busy_line() override {
        return false;
    }
    void gpio_function(unsigned, PinFunction) override {}
    void gpio_pull(unsigned, Pull, const char*) override {}
    void gpio_other_chip_pull_write(const char*, uint32_t) override {}
    void busy_pin_ready() override {}
    void frame(const std::vector<uint8_t>&, const std::vector<uint8_t>&, uint32_t,
               uint32_t) override {}

  private:
    uint64_t ns_ = 0;
};

constexpr uint32_t kCs = kSpi0Block, kFifo = kSpi0Block + 0x4, kClk = kSpi0Block + 0x8;
constexpr uint32_t kTa = 0x80, kClear = 0x30, kDone = 1u << 16, kRxd = 1u << 17;

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s gplev|spi N\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[2]);
    EchoDevice device;
    BenchHost host;
    PiBoard p(Board::kPi4, {500000000, 60}, device, host, host);
    // As the link sets up: SPI pins in alt0, GPIO 4 pulled down, CLK 256.
    p.write(kGpioBlock + 0x00, 4, 04u << 21 | 04u << 24 | 04u << 27);
    p.write(kGpioBlock + 0x04, 4, 04u | 04u << 3);
    p.write(kGpioBlock + 0xe4, 4, (p.read(kGpioBlock + 0xe4) & ~(3u << 8)) | 2u << 8);
    p.write(kClk, 4, 256);
    unsigned long accesses = 0;
    if (std::strcmp(argv[1], "gplev") == 0) {
        for (long i = 0; i < n; ++i, ++accesses) {
            (void)p.read(kGpioBlock + 0x34);
        }
    } else {
        for (long i = 0; i < n; ++i) {
            p.write(kCs, 4, kClear | kTa);
            for (unsigned b = 0; b < 16; ++b, ++accesses) {
                p.write(kFifo, 4, b);
            }
            for (unsigned in = 0; in < 16; ++accesses) {
                if (p.read(kCs) & kRxd) {
                    (void)p.read(kFifo);
                    ++accesses;
                    ++in;
                }
            }
            while (++accesses, !(p.read(kCs) & kDone)) {
            }
            p.write(kCs, 4, 0);
            accesses += 2;
        }
    }
    std::printf("%lu\n", accesses);
    return 0;
}
