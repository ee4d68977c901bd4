// The run of the virtual Pi inside the program's process: the register
// model, attached to the simulation's run control (scenario, the K2780 on
// chip select 0, the bus log, the ends of a run and the summary). Every
// register access of GPIO, SPI0 and the timer is one call of the run; a
// chip-select period is one frame.
#include "vpi_host.h"

#include "run_control.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>

namespace k2780vpi {

#if defined(__x86_64__)
const char* const kVpiArch = "x86_64";
#elif defined(__aarch64__)
const char* const kVpiArch = "aarch64";
#endif

namespace {

// A sleep this long with no idle end (Err_State) is slept for real, so that
// the program waits without spinning on the virtual clock.
constexpr uint64_t kLongSleepUs = 1000000;

template <typename T> bool program_tally(const char* name, unsigned* out) {
    // The program exports its tallies by name (they survive strip).
    const void* p = dlsym(RTLD_DEFAULT, name);
    if (p == nullptr) {
        return false;
    }
    *out = *static_cast<const T*>(p);
    return true;
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

class RunControlHost : public Host {
  public:
    void start(Board board) override {
        k2780sim::Attachment attachment;
        attachment.program_tallies = [](k2780sim::ProgramTallies* t) {
            return program_tally<uint16_t>("RxCnt", &t->rx_cnt) &&
                   program_tally<uint16_t>("Err_Frame", &t->err_frame) &&
                   program_tally<uint32_t>("Err_BitCnt", &t->err_bit_cnt);
        };
        if (const char* fd = std::getenv("K2780_VPI_BUSLOG_FD")) {
            attachment.buslog_fd = std::atoi(fd);
        }
        k2780sim::start_run(attachment);

        Peripherals::Hooks hooks;
        hooks.misuse = [](const std::string& what) { k2780sim::misuse(what); };
        hooks.busy_line = [] { return k2780sim::read_busy_line() != 0; };
        hooks.timer = [] {
            k2780sim::advance_clock(1);
            return k2780sim::clock_us();
        };
        hooks.log = [this](const std::string& line) {
            if (k2780sim::watched()) {
                // "gpio 4 pull down (...)": the call is "gpio", the rest its words.
                const std::string words = line.rfind("gpio ", 0) == 0 ? line.substr(5) : line;
                pending_.name = "gpio";
                pending_.text = pending_.text.empty() ? words : pending_.text + "; " + words;
                has_pending_ = true;
            }
        };
        hooks.frame = [this](const std::vector<uint8_t>& out, const std::vector<uint8_t>& in,
                             uint32_t cs, uint32_t clk) {
            frame_ended_ = true;
            if (k2780sim::watched()) {
                pending_.name = "spi_frame";
                pending_.out = out;
                pending_.in = in;
                pending_.text = "cs=" + hex32(cs) + " clk=" + std::to_string(clk);
                has_pending_ = true;
            }
        };
        peripherals_ = std::make_unique<Peripherals>(board, k2780sim::device(), std::move(hooks));
        k2780sim::note(std::string("virtual Pi: board ") + board_name(board));
    }

    bool init_fails() const override {
        return !k2780sim::run_scenario().init_ok;
    }
    bool spi_begin_fails() const override {
        return !k2780sim::run_scenario().spi_begin_ok;
    }

    Peripherals& peripherals() override {
        return *peripherals_;
    }

    void before_access() override {
        k2780sim::call_begin();
    }

    void after_access() override {
        const k2780sim::Call* call = has_pending_ ? &pending_ : nullptr;
        if (frame_ended_) {
            k2780sim::frame_end(call);
        } else {
            k2780sim::call_end(call);
        }
        frame_ended_ = false;
        if (has_pending_) {
            pending_ = k2780sim::Call{};
            has_pending_ = false;
        }
    }

    void sleep_us(uint64_t us, const std::function<int()>& real_sleep) override {
        k2780sim::delay(us); // slept there with `delays = real`
        const auto& scenario = k2780sim::run_scenario();
        if (!scenario.real_delays && us >= kLongSleepUs) {
            real_sleep(); // the idle timer ends the run meanwhile
        }
    }

    [[noreturn]] void misuse(const std::string& what) override {
        k2780sim::misuse(what);
    }

    void log(const std::string& line) override {
        k2780sim::note("virtual Pi: " + line);
    }

  private:
    std::unique_ptr<Peripherals> peripherals_;
    k2780sim::Call pending_;
    bool has_pending_ = false;
    bool frame_ended_ = false;
};

} // namespace

Host& host() {
    static RunControlHost h;
    return h;
}

} // namespace k2780vpi
