/*
 * Runs one transmitter and one or more receivers over a shared air and turns the outcome into a
 * single verdict. run_link makes a channel for each receiver, builds the sides from it, and hands
 * them to linkrun::run, with a Watcher that shows messages and progress meanwhile. Once that
 * returns, each side's standard error is parsed into a summary, and the checks go from the
 * runner's own problems to how each side ended. With one exception, the first failure found is the
 * one reported.
 */
#include "link.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "host/temp_dir.h"
#include "linkrun/run.h"

namespace simlink {

namespace {

using k2780host::Clock;

// At most five draws a second, however often progress() is called.
constexpr std::chrono::milliseconds kDrawEvery{200};

// The run's messages are the launcher's own business; --live draws the
// progress on standard error when that is a terminal.
class Watcher : public linkrun::Observer {
  public:
    // Keeps a reference to the options, so they must outlive the watcher. Standard error that is
    // not a terminal turns the drawing off, whatever --live says.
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
    // Nothing is drawn for the last call: the line is about to be cleared. The first draw is
    // immediate, as drawn_ is still false, and later ones wait for kDrawEvery.
    void progress(const linkrun::Progress& p, bool last) override {
        if (!live_ || last) {
            return;
        }
        const auto now = Clock::now();
        if (drawn_ && now - last_draw_ < kDrawEvery) {
            return;
        }
        last_draw_ = now;
        // With several receivers, the first one's count stands for the run.
        const uint64_t read = p.receivers.empty() ? 0 : p.receivers.front().read;
        std::string how_far;
        if (o_.packets > 0) {
            // Capped at the number asked for: 2003 read of 2000 shows as "2000 of 2000 packets".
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
    // Erases the line only if one is on the screen, so it can be called before any message and
    // again at the end without effect.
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

// Call it after the run, when the side's exit status and the whole of its standard error are there
// to take.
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
    // A packet count takes precedence: the seconds are then passed as 0, so that only one of the
    // two limits is set.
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
    linkrun::SideChoice choice;
    choice.kind = o.virtual_pi ? linkrun::Kind::Virtual : linkrun::Kind::Simulated;
    // The air in a directory of its own: the programs on virtual Pis reach
    // it (as root, through the link's group), not the sides' scenarios and
    // logs in the work directory.
    const k2780host::TempDir air_dir("k2780-sim-link-air");
    LinkResult result;
    if (!air_dir.ok()) {
        result.failure = air_dir.error();
        return result;
    }
    // The directory object is declared before the sides, so it is destroyed after them on return.
    const std::string air = air_dir.file("air");

    // One receiver with the options' channel, or each --receiver's own.
    std::vector<linkrun::Channel> channels;
    if (o.receivers.empty()) {
        channels.push_back({o.ber, o.loss, o.burst, o.seed});
    }
    for (const std::string& text : o.receivers) {
        linkrun::SideChoice s;
        std::string ignored;
        // An empty text becomes plain "sim", otherwise the text follows "sim,". Only the channel
        // is used from what is parsed.
        linkrun::parse_side(text.empty() ? "sim" : "sim," + text, &s, &ignored);
        channels.push_back(s.channel);
    }
    const int n = static_cast<int>(channels.size());
    std::vector<std::unique_ptr<linkrun::LocalSide>> rxs;
    // Borrowed pointers for the runner. The sides are held by unique_ptr, so their addresses stay
    // put while rxs grows.
    std::vector<linkrun::Side*> rx_sides;
    for (int i = 0; i < n; i++) {
        // The id also names the side's error file: two receivers give rx-1.err and rx-2.err, a
        // single one gives rx.err.
        const std::string id = n > 1 ? "rx-" + std::to_string(i + 1) : "rx";
        linkrun::LocalSide::Setup rs;
        rs.choice = choice;
        rs.choice.text = id;
        rs.choice.where = o.rx_program;
        rs.role = linkrun::Role::Receiver;
        rs.channel = channels[i];
        rs.air = air;
        rs.work_dir = setup.work_dir;
        rs.id = id;
        // With several receivers, setup.rx_logs must hold at least one path for each, in the order
        // of the options.
        rs.log = n > 1 ? setup.rx_logs[i] : setup.rx_log;
        rs.err = setup.work_dir + "/" + id + ".err";
        // Counted from 1 among several receivers; 0 stands for the only one.
        rs.receiver = n > 1 ? i + 1 : 0;
        rxs.push_back(std::make_unique<linkrun::LocalSide>(settings, setup.programs, rs));
        rx_sides.push_back(rxs.back().get());
    }
    linkrun::LocalSide::Setup tx_setup;
    tx_setup.choice = choice;
    tx_setup.choice.text = "tx";
    tx_setup.choice.where = o.tx_program;
    tx_setup.role = linkrun::Role::Transmitter;
    tx_setup.air = air;
    tx_setup.work_dir = setup.work_dir;
    tx_setup.id = "tx";
    tx_setup.log = setup.tx_log;
    tx_setup.err = setup.work_dir + "/tx.err";
    tx_setup.receivers = n;
    linkrun::LocalSide tx(settings, setup.programs, tx_setup);

    Watcher watcher(o);
    const linkrun::Outcome out = linkrun::run(settings, tx, rx_sides, interrupted, watcher);
    watcher.clear();

    for (const auto& rx : rxs) {
        result.rxs.push_back(result_of(*rx));
    }
    // There is at least one receiver, since a default channel is added when the options name none.
    result.rx = result.rxs.front();
    result.tx = result_of(tx);
    result.packets_read = rxs.front()->watch().packets_read();
    result.failure = out.problem;
    if (!out.stop_problem.empty() && result.failure.empty()) {
        result.failure = out.stop_problem;
    }
    for (int i = 0; i < n; i++) {
        if (!out.rx_failures[i].empty() && result.failure.empty()) {
            result.failure = (n > 1 ? "receiver " + std::to_string(i + 1) : "the receiver") +
                             "'s bring-up failed: " + out.rx_failures[i];
        }
    }
    // This one replaces any failure noted above, including a receiver's.
    if (out.ending == linkrun::Ending::TransmitterFailed) {
        result.failure = "the transmitter's bring-up failed: " + out.tx_failure;
    }
    const std::string tx_end = result.tx.summary.end();
    // Stops at the first receiver at fault, and is skipped after an interrupt, when an early end
    // is expected. A receiver passes if its summary says end=peer and it counts at least one
    // packet; a missing count is taken as 0.
    for (int i = 0; i < n && result.failure.empty() && !*interrupted; i++) {
        const SideResult& rx = result.rxs[i];
        const std::string name = n > 1 ? "receiver " + std::to_string(i + 1) : "the receiver";
        if (rx.summary.end().empty()) {
            result.failure = name + " gave no summary (" + status_text(rx.status) + ")";
        } else if (rx.summary.end() != "peer") {
            result.failure = name + "'s run ended with end=" + rx.summary.end();
        } else if (rx.summary.number("packets_received", 0) == 0) {
            result.failure = name + " got no packets";
        }
    }
    // The transmitter is judged last, and only if nothing else went wrong. With a packet count it
    // has to end with end=peer, with a time limit with end=seconds.
    if (!result.failure.empty() || *interrupted) {
        // Said already.
    } else if (tx_end.empty()) {
        result.failure = "the transmitter gave no summary (" + status_text(result.tx.status) + ")";
    } else if (tx_end != (o.packets > 0 ? "peer" : "seconds")) {
        result.failure = "the transmitter's run ended with end=" + tx_end;
    }
    return result;
}

} // namespace simlink
