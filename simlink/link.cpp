#include "link.h"

#include <unistd.h>

#include <cstdio>

#include "linkrun/run.h"

namespace simlink {

namespace {

using k2780host::Clock;

constexpr std::chrono::milliseconds kDrawEvery{200};

// The run's messages are the launcher's own business; --live draws the
// progress on standard error when that is a terminal.
class Watcher : public linkrun::Observer {
  public:
    explicit Watcher(const Options& o) : o_(o), live_(o.live && isatty(STDERR_FILENO) != 0) {}
    ~Watcher() override {
        clear();
    }
    void say(const std::string& text) override {
        if (o_.verbose) {
            clear();
            fprintf(stderr, "k2780-sim-link: %s\n", text.c_str());
        }
    }
    void progress(const linkrun::Progress& p, bool last) override {
        if (!live_ || last) {
            return;
        }
        const auto now = Clock::now();
        if (drawn_ && now - last_draw_ < kDrawEvery) {
            return;
        }
        last_draw_ = now;
        const uint64_t read = p.receivers.empty() ? 0 : p.receivers.front().read;
        std::string how_far;
        if (o_.packets > 0) {
            how_far = std::to_string(std::min<uint64_t>(read, o_.packets)) + " of " +
                      std::to_string(o_.packets) + " packets";
        } else {
            char text[48];
            snprintf(text, sizeof text, "a run of %g s of virtual time", o_.seconds);
            how_far = text;
        }
        fprintf(stderr, "\r%s\x1b[K", linkrun::progress_line(p, how_far).c_str());
        fflush(stderr);
        drawn_ = true;
    }
    void clear() {
        if (drawn_) {
            fputs("\r\x1b[K", stderr);
            fflush(stderr);
            drawn_ = false;
        }
    }

  private:
    const Options& o_;
    bool live_;
    bool drawn_ = false;
    Clock::time_point last_draw_{};
};

std::string status_text(int status) {
    return "exit status " + std::to_string(status);
}

SideResult result_of(const linkrun::LocalSide& side) {
    SideResult r;
    r.status = side.status();
    r.err = side.err_text();
    r.summary = k2780host::parse_sim_summary(r.err);
    return r;
}

} // namespace

linkrun::Settings settings_of(const Options& o) {
    linkrun::Settings s;
    s.board = o.board;
    s.seconds = o.packets > 0 ? 0 : o.seconds;
    s.packets = o.packets;
    s.bitrate = o.bitrate;
    s.real_time = o.real_time;
    s.capture = o.capture;
    s.timeout = o.timeout;
    return s;
}

LinkResult run_link(const LinkSetup& setup, const volatile sig_atomic_t* interrupted) {
    const Options& o = setup.options;
    const linkrun::Settings settings = settings_of(o);
    linkrun::SideSpec spec;
    spec.kind = o.virtual_pi ? linkrun::Kind::Virtual : linkrun::Kind::Simulated;

    linkrun::LocalSide::Setup rx_setup;
    rx_setup.spec = spec;
    rx_setup.spec.text = "rx";
    rx_setup.spec.where = o.rx_program;
    rx_setup.role = linkrun::Role::Receiver;
    rx_setup.channel = {o.ber, o.loss, o.burst, o.seed};
    rx_setup.air = setup.work_dir + "/air";
    rx_setup.work_dir = setup.work_dir;
    rx_setup.log = setup.rx_log;
    rx_setup.err = setup.work_dir + "/rx.err";
    linkrun::LocalSide::Setup tx_setup = rx_setup;
    tx_setup.spec.text = "tx";
    tx_setup.spec.where = o.tx_program;
    tx_setup.role = linkrun::Role::Transmitter;
    tx_setup.log = setup.tx_log;
    tx_setup.err = setup.work_dir + "/tx.err";
    linkrun::LocalSide rx(settings, setup.programs, rx_setup);
    linkrun::LocalSide tx(settings, setup.programs, tx_setup);

    Watcher watcher(o);
    const linkrun::Outcome out = linkrun::run(settings, tx, {&rx}, interrupted, watcher);
    watcher.clear();

    LinkResult result;
    result.rx = result_of(rx);
    result.tx = result_of(tx);
    result.packets_read = rx.watch().packets_read();
    result.failure = out.problem;
    if (!out.stop_problem.empty() && result.failure.empty()) {
        result.failure = out.stop_problem;
    }
    if (out.ending == linkrun::Ending::ReceiversFailed) {
        result.failure = "the receiver's bring-up failed: " + out.rx_failures[0] +
                         "; the transmitter was not started";
    } else if (out.ending == linkrun::Ending::TransmitterFailed) {
        result.failure = "the transmitter's bring-up failed: " + out.tx_failure;
    }
    const std::string rx_end = result.rx.summary.end();
    const std::string tx_end = result.tx.summary.end();
    if (!result.failure.empty() || *interrupted) {
        // Said already.
    } else if (rx_end.empty()) {
        result.failure = "the receiver gave no summary (" + status_text(result.rx.status) + ")";
    } else if (tx_end.empty()) {
        result.failure = "the transmitter gave no summary (" + status_text(result.tx.status) + ")";
    } else if (rx_end != "peer") {
        result.failure = "the receiver's run ended with end=" + rx_end;
    } else if (tx_end != (o.packets > 0 ? "peer" : "seconds")) {
        result.failure = "the transmitter's run ended with end=" + tx_end;
    } else if (result.rx.summary.number("packets_received", 0) == 0) {
        result.failure = "the receiver got no packets";
    }
    return result;
}

} // namespace simlink
