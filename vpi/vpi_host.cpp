// The run of the virtual Pi inside the program's process: scenario, the
// device on chip select 0, the bus log, the ends of a run and the summary.
#include "vpi_host.h"

#include "sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace k2780vpi {

#if defined(__x86_64__)
const char* const kVpiArch = "x86_64";
#elif defined(__aarch64__)
const char* const kVpiArch = "aarch64";
#endif

namespace {

using k2780sim::ExitStatus;

constexpr uint64_t kLongSleepUs = 1000000;

// Until a transceiver is attached: a device that answers every byte with
// 0x00 and never drives its busy line.
class QuietDevice : public k2780sim::SpiDevice {
  public:
    void set_cs(bool) override {}
    uint8_t transfer(uint8_t) override {
        return 0x00;
    }
};

const char* end_word(ExitStatus status) {
    switch (status) {
    case k2780sim::kExitPackets:
        return "packets";
    case k2780sim::kExitIdle:
        return "idle";
    case k2780sim::kExitCalls:
        return "calls";
    case k2780sim::kExitMisuse:
        return "misuse";
    case k2780sim::kExitScenario:
        return "scenario";
    case k2780sim::kExitSeconds:
        return "seconds";
    case k2780sim::kExitSignal:
        return "signal";
    }
    return "exit";
}

template <typename T> unsigned long program_tally(const char* name) {
    // The program exports its tallies by name (they survive strip).
    const void* p = dlsym(RTLD_DEFAULT, name);
    return p ? static_cast<unsigned long>(*static_cast<const T*>(p)) : 0;
}

class VirtualPiHost : public Host {
  public:
    void start(Board board) override {
        board_ = board;
        load_scenario();
        Peripherals::Hooks hooks;
        hooks.misuse = [this](const std::string& what) { misuse(what); };
        hooks.busy_line = [] { return false; };
        hooks.log = [this](const std::string& line) { log(line); };
        peripherals_ = std::make_unique<Peripherals>(board, device_, std::move(hooks));
        log(std::string("board ") + board_name(board));
        on_exit([](int status,
                   void* self) { static_cast<VirtualPiHost*>(self)->summary(status, "exit"); },
                this);
    }

    Peripherals& peripherals() override {
        return *peripherals_;
    }

    void after_access() override {
        if (scenario_.end_calls != 0 && peripherals_->accesses() >= scenario_.end_calls) {
            end(k2780sim::kExitCalls);
        }
    }

    void sleep_us(uint64_t us, const std::function<int()>& real_sleep) override {
        if (scenario_.end_idle_ms != 0) {
            const uint64_t idle_end =
                peripherals_->last_activity_us() + uint64_t{scenario_.end_idle_ms} * 1000;
            if (peripherals_->now_us() + us >= idle_end) {
                peripherals_->advance_us(idle_end - peripherals_->now_us());
                end(k2780sim::kExitIdle);
            }
        }
        peripherals_->advance_us(us);
        // With no idle end a long sleep (Err_State) is a real one, so that
        // the program waits without spinning on the virtual clock.
        if (scenario_.real_delays || (scenario_.end_idle_ms == 0 && us >= kLongSleepUs)) {
            real_sleep();
        }
    }

    [[noreturn]] void misuse(const std::string& what) override {
        fflush(stdout);
        std::string line = "sim: misuse: " + what + "\n";
        write_stderr(line);
        log("# misuse: " + what);
        end(k2780sim::kExitMisuse);
    }

    void log(const std::string& line) override {
        if (buslog_ != nullptr) {
            std::fprintf(buslog_, "%s\n", line.c_str());
        }
    }

  private:
    static void write_stderr(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::write(2, s.data() + done, s.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    [[noreturn]] void fail_scenario(const std::string& what) {
        write_stderr("sim: " + what + "\n");
        _exit(k2780sim::kExitScenario);
    }

    void load_scenario() {
        std::string error;
        const char* path = std::getenv("K2780_SIM");
        std::string text = k2780sim::kDefaultScenarioText;
        if (path != nullptr && *path != '\0') {
            std::ifstream file(path, std::ios::binary);
            std::stringstream s;
            s << file.rdbuf();
            if (!file) {
                fail_scenario(std::string("cannot read the scenario ") + path + ": " +
                              std::strerror(errno));
            }
            text = s.str();
        }
        if (!k2780sim::parse_scenario(text, &scenario_, &error)) {
            fail_scenario(std::string("scenario ") + (path ? path : "(default)") + ", " + error);
        }
        // The launcher opens the bus log (the program may not be allowed to).
        if (const char* fd = std::getenv("K2780_VPI_BUSLOG_FD")) {
            buslog_ = fdopen(std::atoi(fd), "w");
        } else if (!scenario_.buslog.empty()) {
            buslog_ = std::fopen(scenario_.buslog.c_str(), "w");
        }
        if (!scenario_.buslog.empty() && buslog_ == nullptr) {
            fail_scenario("cannot write the bus log " + scenario_.buslog);
        }
        if (buslog_ != nullptr) {
            setvbuf(buslog_, nullptr, _IOFBF, 1 << 16);
        }
    }

    void summary(int status, const char* why) {
        if (summarised_) {
            return;
        }
        summarised_ = true;
        char line[512];
        std::snprintf(line, sizeof line,
                      "sim: end=%s status=%d board=%s frames=%lu gpio_reads=%lu accesses=%lu "
                      "virtual_us=%llu RxCnt=%lu Err_Frame=%lu Err_BitCnt=%lu\n",
                      why, status, board_name(board_), peripherals_->frames(),
                      peripherals_->gpio_reads(), peripherals_->accesses(),
                      static_cast<unsigned long long>(peripherals_->now_us()),
                      program_tally<uint16_t>("RxCnt"), program_tally<uint16_t>("Err_Frame"),
                      program_tally<uint32_t>("Err_BitCnt"));
        write_stderr(line);
        if (buslog_ != nullptr) {
            std::fprintf(buslog_, "# end=%s status=%d\n", why, status);
            std::fflush(buslog_);
        }
    }

    [[noreturn]] void end(ExitStatus status) {
        fflush(stdout);
        summary(status, end_word(status));
        _exit(status);
    }

    Board board_ = Board::kPi4;
    k2780sim::Scenario scenario_;
    QuietDevice device_;
    std::unique_ptr<Peripherals> peripherals_;
    FILE* buslog_ = nullptr;
    bool summarised_ = false;
};

} // namespace

Host& host() {
    static VirtualPiHost h;
    return h;
}

} // namespace k2780vpi
