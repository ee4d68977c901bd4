// The run of the virtual Pi inside the program's process: the board's
// register models, attached to the simulation's run control (scenario, the
// K2780 on chip select 0, the virtual clock, the bus log, the ends of a run
// and the summary). Every register access of GPIO, SPI0 and the timer is one
// call of the run; a chip-select period is one frame.
#include "vpi_host.h"

#include "run_control.h"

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

template <typename T> bool program_tally(const char* name, unsigned* out) {
    // The program exports its tallies by name (they survive strip).
    const void* p = dlsym(RTLD_DEFAULT, name);
    if (p == nullptr) {
        return false;
    }
    *out = *static_cast<const T*>(p);
    return true;
}

// The board's figures of time, which run control took from the launcher's
// --board (the figures the scenario set itself kept).
BoardTiming board_timing(const k2780sim::Scenario& s) {
    BoardTiming timing;
    timing.core_clock_hz = s.timing.core_clock_hz;
    timing.core_clock_min_hz = s.timing.core_clock_min_hz;
    timing.access_ns = s.timing.access_ns;
    timing.timer_start_us = s.timer_start_us;
    timing.exact_polls = s.polls_exact;
    return timing;
}

class RunControlHost : public Host, private Clock, private PiBoard::Host {
  public:
    void start(Board board) override {
        k2780sim::Attachment attachment;
        attachment.program_tallies = [](k2780sim::ProgramTallies* t) {
            say_access_counts(); // at the summary
            return program_tally<uint16_t>("RxCnt", &t->rx_cnt) &&
                   program_tally<uint16_t>("Err_Frame", &t->err_frame) &&
                   program_tally<uint32_t>("Err_BitCnt", &t->err_bit_cnt);
        };
        if (const char* fd = std::getenv("K2780_VPI_BUSLOG_FD")) {
            attachment.buslog_fd = std::atoi(fd);
        }
        if (const char* fd = std::getenv("K2780_VPI_CAPTURE_FD")) {
            attachment.capture_fd = std::atoi(fd);
        }
        attachment.board = board_name(board);
        k2780sim::start_run(attachment);
        board_ = std::make_unique<PiBoard>(board, board_timing(k2780sim::run_scenario()),
                                           k2780sim::spi_device(), static_cast<Clock&>(*this),
                                           static_cast<PiBoard::Host&>(*this));
        k2780sim::note(std::string("virtual Pi: board ") + board_name(board));
    }

    bool init_fails() const override {
        return !k2780sim::run_scenario().init_ok;
    }
    bool spi_begin_fails() const override {
        return !k2780sim::run_scenario().spi_begin_ok;
    }

    PiBoard& board() override {
        return *board_;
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

    void sleep_us(uint64_t us) override {
        // On the virtual clock: the run's idle end and end.seconds fall
        // within it, and an endless error state takes no processor there.
        k2780sim::delay(us);
    }

    [[noreturn]] void misuse(const std::string& what) override {
        k2780sim::misuse(what);
    }

    void log(const std::string& line) override {
        k2780sim::note("virtual Pi: " + line);
    }

  private:
    // Clock: the run's virtual clock.
    uint64_t now_ns() override {
        return k2780sim::clock_ns();
    }
    void advance_ns(uint64_t ns) override {
        k2780sim::advance_clock_ns(ns);
    }
    void delay_us(uint64_t us) override {
        k2780sim::delay(us);
    }

    // PiBoard::Host: the board's events, as bus log lines.
    bool busy_line() override {
        return k2780sim::read_busy_line() != 0;
    }
    void gpio_function(unsigned pin, PinFunction function) override {
        gpio_line(std::to_string(pin) + " function " + pin_function_name(function));
    }
    void gpio_pull(unsigned pin, Pull pull, const char* registers) override {
        gpio_line(std::to_string(pin) + " pull " + pull_name(pull) + " (" + registers + ")");
    }
    void gpio_other_chip_pull_write(const char* register_name, uint32_t value) override {
        gpio_line("write of " + hex32(value) + " to " + register_name +
                  ", not a pull register on " + board_name(board_->board()));
    }
    void busy_pin_ready() override {
        gpio_line("4 first read: input, pull down");
    }
    void frame(const std::vector<uint8_t>& out, const std::vector<uint8_t>& in, uint32_t cs,
               uint32_t clk) override {
        frame_ended_ = true;
        if (k2780sim::watched()) {
            pending_.name = "spi_frame";
            pending_.out = out;
            pending_.in = in;
            pending_.text = "cs=" + hex32(cs) + " clk=" + std::to_string(clk);
            has_pending_ = true;
        }
    }

    // A "gpio" line of the bus log for this access; several changes of one
    // access share it.
    void gpio_line(const std::string& words) {
        if (!k2780sim::watched()) {
            return;
        }
        pending_.name = "gpio";
        pending_.text = pending_.text.empty() ? words : pending_.text + "; " + words;
        has_pending_ = true;
    }

    std::unique_ptr<PiBoard> board_;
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
