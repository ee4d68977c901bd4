#include "link_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/temp_dir.h"
#include "log_counter.h"
#include "run_state.h"

namespace linktool {

namespace {

// The air carries at most some 420 packets a second; a receiver's log grows
// by about 1.3 KB a packet, a transmitter's by about 130 bytes.
constexpr double kPacketsPerSecond = 420;
constexpr double kRxBytesPerPacket = 1321;
constexpr double kTxBytesPerPacket = 130;
// Room for the bring-up's lines, on top.
constexpr double kBringupBytes = 1e6;
// A packet's time on the air at 250 kbit/s: preamble, sync word, payload, CRC.
constexpr std::chrono::microseconds kPacketAirTime{2368};
// How long the receiver gets to finish the last packet and listen again.
constexpr std::chrono::seconds kListenWait{3};
// The longest piece of a log taken in one look.
constexpr uint64_t kLookLimit = 64u << 20;
// Looks that fail one after another before the connection counts as lost.
constexpr int kLostAfter = 3;
// A plain progress line this often when standard error is not a terminal.
constexpr double kPlainProgressSeconds = 10;

void say(const std::string& text) {
    fprintf(stderr, "k2780-link: %s\n", text.c_str());
}

std::string bytes_text(double b) {
    const char* units[] = {"bytes", "kB", "MB", "GB", "TB"};
    int u = 0;
    while (b >= 1000 && u < 4) {
        b /= 1000;
        u++;
    }
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : b < 10 ? "%.1f %s" : "%.0f %s", b, units[u]);
    return buf;
}

std::string seconds_text(double s) {
    char buf[48];
    if (s < 10) {
        snprintf(buf, sizeof buf, "%.1f s", s);
    } else if (s >= 3600) {
        snprintf(buf, sizeof buf, "%d h %02d m", static_cast<int>(s / 3600),
                 static_cast<int>(std::fmod(s, 3600) / 60));
    } else if (s >= 60) {
        snprintf(buf, sizeof buf, "%d m %02d s", static_cast<int>(s / 60),
                 static_cast<int>(std::fmod(s, 60)));
    } else {
        snprintf(buf, sizeof buf, "%.0f s", s);
    }
    return buf;
}

std::string number_text(const char* format, double v) {
    char buf[48];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

bool sleep_unless(const Context& c, Clock::duration d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        if (*c.interrupted) {
            return false;
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
    return !*c.interrupted;
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string role_name(const std::string& role) {
    return role == "rx" ? "receiver" : "transmitter";
}

// One program of the pair with its log as read so far.
struct Side {
    Side(RemoteProgram p, std::string scratch_dir)
        : program(std::move(p)), scratch(std::move(scratch_dir)) {}

    RemoteProgram program;
    LogCounter counter;
    uint64_t offset = 0;
    int status = -1; // its exit status once it has ended
    int failures = 0;
    std::string why; // of the last failed look
    std::string scratch;

    const std::string& host() const {
        return program.remote->host();
    }
    std::string name() const {
        return host() + " (" + role_name(program.role) + ")";
    }

    // Reads what the log has gained. False when ssh failed.
    bool look() {
        const std::string gz = scratch + "/" + program.role + "-look.gz";
        uint64_t next = offset;
        if (!program.look(offset, kLookLimit, gz, &next, &status, &why)) {
            failures++;
            return false;
        }
        const k2780host::RunResult text =
            k2780host::run(k2780host::system_program("gzip", {"-dc", gz}));
        if (text.status != 0) {
            why = "the look at the log came back damaged: " + text.err;
            failures++;
            return false;
        }
        for (const std::string& l : text.lines) {
            counter.feed(l);
            counter.feed("\n");
        }
        counter.feed(text.tail);
        offset = next;
        failures = 0;
        return true;
    }
    bool lost() const {
        return failures >= kLostAfter;
    }
};

enum class BringUp { Ready, Failed, Lost, Interrupted };

BringUp await_bringup(const Context& c, Side& s, std::string* why) {
    const bool rx = s.program.role == "rx";
    const auto deadline = Clock::now() + seconds(c.options.bringup_seconds);
    const auto step = seconds(std::min(c.options.interval, 0.2));
    for (;;) {
        if (s.look()) {
            if (!s.counter.failure().empty()) {
                *why = s.counter.failure();
                return BringUp::Failed;
            }
            if (rx ? s.counter.receiver_ready() : s.counter.transmitter_ready()) {
                return BringUp::Ready;
            }
            if (s.status >= 0) {
                *why = "it ended with status " + std::to_string(s.status) +
                       " before its bring-up was done";
                return BringUp::Failed;
            }
        } else if (s.lost()) {
            *why = s.why;
            return BringUp::Lost;
        }
        if (Clock::now() >= deadline) {
            *why = "its bring-up was not done after " + seconds_text(c.options.bringup_seconds);
            return BringUp::Failed;
        }
        if (!sleep_unless(c, step)) {
            return BringUp::Interrupted;
        }
    }
}

// The checks of one Pi; messages for what is wrong. The parent of its run
// directories in *parent.
bool check_side(const Context& c, const Remote& remote, const std::string& role,
                std::string* version, std::string* parent) {
    const HostFacts f = check_host(remote, c.options.remote_dir, c.options.spi_device);
    const std::string name = remote.host() + " (" + role_name(role) + ")";
    if (!f.reachable) {
        say(name + ": cannot be reached over ssh: " + f.unreachable_why);
        return false;
    }
    bool ok = true;
    if (f.version.empty()) {
        say(name + ": the package " + kPackage + " is not installed (" + f.version_why + ")");
        ok = false;
    }
    if (!f.spi) {
        say(name + ": SPI is not enabled (no " + c.options.spi_device +
            "): enable it (raspi-config, or dtparam=spi=on in /boot/firmware/config.txt) and "
            "reboot");
        ok = false;
    }
    if (!f.sudo) {
        say(name + ": sudo asks for a password: the programs run as root; allow this user sudo "
                   "without a password");
        ok = false;
    }
    const double per_packet = role == "rx" ? kRxBytesPerPacket : kTxBytesPerPacket;
    const double need = c.options.seconds * kPacketsPerSecond * per_packet + kBringupBytes;
    const std::string need_text = "a run of " + seconds_text(c.options.seconds) + " needs about " +
                                  bytes_text(need) + " for the " + role_name(role) + "'s log (" +
                                  (role == "rx" ? "1.3 kB" : "130 bytes") +
                                  " a packet, up to 420 packets a second)";
    if (!f.dir_why.empty() || f.dir.empty()) {
        say(name + ": cannot make the run directory " + c.options.remote_dir + ": " + f.dir_why);
        ok = false;
    } else if (f.free_bytes >= 0 && f.free_bytes < need) {
        say(name + ": not enough room: " + need_text + ", " +
            bytes_text(static_cast<double>(f.free_bytes)) + " free in " + f.dir);
        ok = false;
    }
    if (ok) {
        say(name + ": " + kPackage + " " + f.version + ", SPI enabled, sudo without a password; " +
            need_text + ", " + bytes_text(static_cast<double>(f.free_bytes)) + " free in " + f.dir);
    }
    *version = f.version;
    *parent = f.dir;
    return ok;
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

// k2780-logstat run in the pair's directory, so that its reports name the
// logs as the directory holds them.
k2780host::Command logstat_command(const Context& c, const std::string& dir,
                                   std::vector<std::string> args) {
    k2780host::Command cmd = k2780host::system_program(c.logstat, std::move(args));
    cmd.cwd = dir;
    return cmd;
}

// The figures of the report's table from k2780-logstat's JSON object (see
// k2780-logstat(1), JSON OBJECT).
void read_figures(const std::string& dir, PairResult* r) {
    std::ifstream in(dir + "/summary.json");
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) {
        return;
    }
    auto number = [&](std::initializer_list<const char*> path, double fallback) {
        const nlohmann::json* j = &doc;
        for (const char* key : path) {
            if (!j->is_object() || !j->contains(key)) {
                return fallback;
            }
            j = &(*j)[key];
        }
        return j->is_number() ? j->get<double>() : fallback;
    };
    const bool with_tx = doc.contains("pairing") && doc["pairing"].is_object();
    r->figures = true;
    r->read = static_cast<uint64_t>(number({"packets"}, 0));
    r->sent = static_cast<uint64_t>(number({"transmitter", "packets_sent"}, 0));
    r->not_read = static_cast<uint64_t>(number({"pairing", "not_read"}, 0));
    r->per_sent =
        with_tx ? number({"pairing", "per_over_sent", "value"}, -1) : number({"per", "value"}, -1);
    r->ber = number({"ber", "value"}, -1);
}

// k2780-logstat's files of a pair: summary.txt, summary.json, page.html and
// check.txt (the lines of a check not met). Its exit status.
int summarise(const Context& c, const std::string& dir, bool with_tx, PairResult* r,
              std::string* trouble) {
    std::vector<std::string> common;
    if (with_tx) {
        // k2780-logstat reads them compressed.
        common = {"--tx", "tx.log.gz"};
    }
    const std::vector<std::string> limits = limit_args(c.options);
    common.insert(common.end(), limits.begin(), limits.end());
    if (!c.options.label.empty()) {
        common.insert(common.end(), {"--label", c.options.label});
    }

    std::vector<std::string> text = common;
    text.insert(text.end(), {"-o", "summary.txt", "--html", "page.html", "rx.log.gz"});
    const k2780host::RunResult t =
        k2780host::run(logstat_command(c, dir, text), std::chrono::hours(1));
    std::ofstream(dir + "/check.txt") << t.err;
    std::vector<std::string> json = common;
    json.insert(json.end(), {"--json", "-o", "summary.json", "rx.log.gz"});
    // The same verdict as the text run's: only its file is wanted.
    k2780host::run(logstat_command(c, dir, json), std::chrono::hours(1));
    if (t.status != 0 && t.status != 1) {
        *trouble =
            "k2780-logstat: " + (t.err.empty() ? "exit status " + std::to_string(t.status) : t.err);
        return 2;
    }
    read_figures(dir, r);
    return t.status;
}

// The diagnosis of a failed bring-up: k2780-logstat's summary of the log of
// the program that failed, kept as ROLE-bringup.txt.
void show_diagnosis(const Context& c, const std::string& dir, const std::string& role) {
    k2780host::Command cmd =
        logstat_command(c, dir, {"-o", role + "-bringup.txt", role + ".log.gz"});
    k2780host::run(cmd, std::chrono::minutes(10));
    std::istringstream in(k2780host::read_file(dir + "/" + role + "-bringup.txt"));
    std::string line;
    fprintf(stderr, "k2780-link: k2780-logstat's diagnosis of the %s's log:\n",
            role_name(role).c_str());
    while (std::getline(in, line)) {
        fprintf(stderr, "  %s\n", line.c_str());
    }
}

class Progress {
  public:
    Progress(const Context& c, int index) : c_(c), index_(index), tty_(isatty(2) != 0) {}
    ~Progress() {
        end();
    }
    // On a terminal the line is rewritten at every look; otherwise a plain
    // line every kPlainProgressSeconds, and one when the run ends (last).
    void show(const Side& rx, const Side& tx, double elapsed, bool last = false) {
        const uint64_t read = rx.counter.packets_read(), wrong = rx.counter.packets_wrong();
        std::string line = "pair " + std::to_string(index_) + ": " + std::to_string(read) +
                           " packets read, " + std::to_string(wrong) + " wrong";
        if (read > 0) {
            line += number_text(" (PER %.2e so far)", static_cast<double>(wrong) / read);
        }
        line += ", " + number_text("%.0f", elapsed > 0 ? read / elapsed : 0) + " packets/s, " +
                std::to_string(tx.counter.packets_sent()) + " sent, " +
                seconds_text(std::max(0.0, c_.options.seconds - elapsed)) + " left";
        if (tty_) {
            fprintf(stderr, "\r%s\033[K", line.c_str());
            open_ = true;
        } else if (last || elapsed - last_plain_ >= kPlainProgressSeconds) {
            fprintf(stderr, "k2780-link: %s\n", line.c_str());
            last_plain_ = elapsed;
        }
        fflush(stderr);
    }
    void end() {
        if (open_) {
            fputc('\n', stderr);
            open_ = false;
        }
    }

  private:
    const Context& c_;
    int index_;
    bool tty_;
    bool open_ = false;
    double last_plain_ = 0;
};

void save_state(const RunState& st, const std::string& dir) {
    if (!st.save(dir + "/state")) {
        say("cannot write " + dir + "/state");
    }
}

// Stops the transmitter (unless it has been), waits for its last packet's
// air time and for the receiver to listen again, then stops the receiver.
bool stop_in_order(Side& rx, Side* tx, bool follow_rx, std::string* why) {
    if (tx != nullptr) {
        say(tx->name() + ": stopping the transmitter");
        if (!tx->program.stop(&tx->status, why)) {
            *why = tx->name() + ": " + *why;
            return false;
        }
        std::this_thread::sleep_for(kPacketAirTime);
        // The last packet read out of the receiver's FIFO: it listens again.
        const auto until = Clock::now() + kListenWait;
        while (follow_rx && Clock::now() < until && rx.status < 0) {
            if (rx.look() && rx.counter.listening()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!follow_rx) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    say(rx.name() + ": stopping the receiver");
    if (!rx.program.stop(&rx.status, why)) {
        *why = rx.name() + ": " + *why;
        return false;
    }
    return true;
}

bool fetch(const std::string& dir, Side& s, std::string* why) {
    if (!s.program.fetch(dir + "/" + s.program.role + ".log.gz",
                         dir + "/" + s.program.role + ".err", why)) {
        *why = s.name() + ": cannot fetch the log: " + *why;
        return false;
    }
    return true;
}

std::string finish_hint(const Context& c) {
    return "the programs go on running on the Pis; stop them and fetch the logs later with: "
           "k2780-link --finish " +
           c.out;
}

// The run is left to be finished later from its directory: the programs may
// still be running on the Pis.
void leave_unfinished(RunState& st, const std::string& dir, PairResult& r,
                      const std::string& note) {
    r.verdict = Verdict::Unfinished;
    r.note = note;
    st.set("stage", "unfinished");
    st.set("verdict", verdict_name(r.verdict));
    save_state(st, dir);
}

// Fetches the logs and writes the pair's summaries; the verdict comes from
// k2780-logstat unless failed or trouble say otherwise.
void conclude(const Context& c, const std::string& dir, Side& rx, Side* tx, RunState& st,
              PairResult& r, Verdict forced, const std::string& note) {
    std::string why;
    r.note = note;
    if (!fetch(dir, rx, &why) || (tx != nullptr && !fetch(dir, *tx, &why))) {
        say(why);
        r.verdict = Verdict::Unfinished;
        r.note = why;
        st.set("stage", "unfinished");
    } else {
        std::string trouble;
        const int status = summarise(c, dir, tx != nullptr, &r, &trouble);
        if (!trouble.empty()) {
            say(trouble);
        }
        if (forced != Verdict::Passed) {
            r.verdict = forced;
        } else {
            r.verdict = status == 0   ? Verdict::Passed
                        : status == 1 ? Verdict::Failed
                                      : Verdict::Trouble;
        }
        if (!trouble.empty() && r.note.empty()) {
            r.note = trouble;
        }
        st.set("stage", "done");
    }
    st.set("verdict", verdict_name(r.verdict));
    st.set("note", r.note);
    save_state(st, dir);
}

bool make_dir(const std::string& path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Waits for one side's bring-up; true once it is ready. Otherwise the pair
// ends here: a lost connection leaves it to be finished later; a failed
// bring-up or Ctrl-C stops what runs (tx, when started, before rx) and
// concludes it. more follows the failure's message.
bool await_ready(const Context& c, const std::string& dir, RunState& st, PairResult& r, Side& side,
                 Side& rx, Side* tx, const std::string& more) {
    std::string why;
    const BringUp b = await_bringup(c, side, &why);
    if (b == BringUp::Ready) {
        return true;
    }
    if (b == BringUp::Lost) {
        say("lost the connection to " + side.name() + ": " + why + "; " + finish_hint(c));
        leave_unfinished(st, dir, r, "connection lost");
        return false;
    }
    const bool failed = b == BringUp::Failed;
    if (failed) {
        say(side.name() + ": the bring-up failed: " + why + more);
    }
    std::string stop_why;
    if (!stop_in_order(rx, tx, tx != nullptr, &stop_why)) {
        say(stop_why + "; " + finish_hint(c));
    }
    conclude(c, dir, rx, tx, st, r, failed ? Verdict::Failed : Verdict::Trouble,
             failed ? "the " + role_name(side.program.role) + "'s bring-up failed: " + why
                    : "interrupted");
    if (failed) {
        show_diagnosis(c, dir, side.program.role);
    }
    return false;
}

} // namespace

const char* verdict_name(Verdict v) {
    switch (v) {
    case Verdict::Passed:
        return "passed";
    case Verdict::Failed:
        return "failed";
    case Verdict::Trouble:
        return "trouble";
    case Verdict::Unfinished:
        return "unfinished";
    case Verdict::NotRun:
        break;
    }
    return "not run";
}

std::string pair_dir(const Context& c, int index) {
    return c.out + "/pair-" + std::to_string(index);
}

PairResult run_pair(const Context& c, int index, const Pair& pair) {
    PairResult r;
    r.index = index;
    r.rx = pair.rx;
    r.tx = pair.tx;
    const std::string dir = pair_dir(c, index);
    if (!make_dir(dir)) {
        r.verdict = Verdict::Trouble;
        r.note = "cannot make " + dir;
        say(r.note);
        return r;
    }
    RunState st;
    st.set("rx", pair.rx);
    st.set("tx", pair.tx);
    st.set("stage", "checking");
    save_state(st, dir);
    auto trouble = [&](const std::string& note) {
        r.verdict = Verdict::Trouble;
        r.note = note;
        st.set("verdict", verdict_name(r.verdict));
        st.set("note", note);
        save_state(st, dir);
        return r;
    };

    say("pair " + std::to_string(index) + ": receiver " + pair.rx + ", transmitter " + pair.tx);
    const Remote rx_host(c.ssh, pair.rx), tx_host(c.ssh, pair.tx);
    std::string rx_version, tx_version, rx_parent, tx_parent;
    const bool rx_ok = check_side(c, rx_host, "rx", &rx_version, &rx_parent);
    const bool tx_ok = check_side(c, tx_host, "tx", &tx_version, &tx_parent);
    if (!rx_ok || !tx_ok) {
        return trouble("the checks of the Pis failed");
    }
    if (rx_version != tx_version) {
        say(std::string("the Pis hold different versions of ") + kPackage + ": " + rx_version +
            " on " + pair.rx + ", " + tx_version + " on " + pair.tx);
        return trouble("different package versions");
    }
    if (*c.interrupted) {
        return trouble("interrupted before the start");
    }

    k2780host::TempDir scratch("k2780-link");
    if (!scratch.ok()) {
        return trouble(scratch.error());
    }
    const std::string run_name = c.run_id + "-" + std::to_string(index);
    Side rx(RemoteProgram{&rx_host, rx_parent + "/" + run_name, "rx"}, scratch.path());
    Side tx(RemoteProgram{&tx_host, tx_parent + "/" + run_name, "tx"}, scratch.path());
    st.set("rx_dir", rx.program.dir);
    st.set("tx_dir", tx.program.dir);

    // The receiver first, up and listening before anything is sent.
    std::string why;
    const long rx_pid = rx.program.start(c.options.rx_command, &why);
    if (rx_pid == 0) {
        say(rx.name() + ": the receiver could not be started: " + why);
        return trouble("the receiver could not be started");
    }
    st.set("stage", "rx-started");
    save_state(st, dir);
    say(rx.name() + ": started, pid " + std::to_string(rx_pid) + ", run directory " +
        rx.program.dir + "; waiting for its bring-up");
    if (!await_ready(c, dir, st, r, rx, rx, nullptr, "; the transmitter is not started")) {
        return r;
    }
    say(rx.name() + ": waiting for packets");

    // Then the transmitter.
    if (*c.interrupted) {
        std::string stop_why;
        stop_in_order(rx, nullptr, false, &stop_why);
        conclude(c, dir, rx, nullptr, st, r, Verdict::Trouble, "interrupted");
        return r;
    }
    const long tx_pid = tx.program.start(c.options.tx_command, &why);
    if (tx_pid == 0) {
        say(tx.name() + ": the transmitter could not be started: " + why);
        std::string stop_why;
        stop_in_order(rx, nullptr, false, &stop_why);
        conclude(c, dir, rx, nullptr, st, r, Verdict::Trouble,
                 "the transmitter could not be started");
        return r;
    }
    st.set("stage", "tx-started");
    st.set("tx_started", "1");
    save_state(st, dir);
    say(tx.name() + ": started, pid " + std::to_string(tx_pid) + ", run directory " +
        tx.program.dir + "; waiting for its bring-up");
    if (!await_ready(c, dir, st, r, tx, rx, &tx, "")) {
        return r;
    }
    say(tx.name() + ": sending; the run takes " + seconds_text(c.options.seconds));

    // The run.
    const auto start = Clock::now();
    const auto end = start + seconds(c.options.seconds);
    std::string problem;
    Side* lost = nullptr;
    {
        Progress progress(c, index);
        while (Clock::now() < end && problem.empty() && lost == nullptr) {
            if (!sleep_unless(c, std::min<Clock::duration>(seconds(c.options.interval),
                                                           end - Clock::now()))) {
                break;
            }
            for (Side* s : {&rx, &tx}) {
                if (!s->look() && s->lost()) {
                    lost = s;
                    break;
                }
                if (s->status >= 0) {
                    problem =
                        s->name() + " ended by itself, with status " + std::to_string(s->status);
                    break;
                }
            }
            progress.show(rx, tx, std::chrono::duration<double>(Clock::now() - start).count());
        }
        // Where the run ended, whatever ended it.
        progress.show(rx, tx, std::chrono::duration<double>(Clock::now() - start).count(), true);
    }
    if (lost != nullptr) {
        say("lost the connection to " + lost->name() + ": " + lost->why);
        if (lost == &rx) {
            // The transmitter can still be stopped first, as it should be.
            std::string stop_why;
            if (tx.program.stop(&tx.status, &stop_why)) {
                say(tx.name() + ": stopped the transmitter");
                st.set("tx_stopped", "1");
            }
        }
        say(finish_hint(c));
        st.set("note", "connection lost to " + lost->host());
        leave_unfinished(st, dir, r, "connection lost to " + lost->host());
        return r;
    }
    if (*c.interrupted) {
        say("interrupted: stopping the run");
        problem = "interrupted after " +
                  seconds_text(std::chrono::duration<double>(Clock::now() - start).count()) +
                  " of " + seconds_text(c.options.seconds);
    }
    if (!problem.empty() && problem.compare(0, 11, "interrupted") != 0) {
        say(problem);
    }
    std::string stop_why;
    if (!stop_in_order(rx, &tx, true, &stop_why)) {
        say(stop_why + "; " + finish_hint(c));
        leave_unfinished(st, dir, r, stop_why);
        return r;
    }
    conclude(c, dir, rx, &tx, st, r, problem.empty() ? Verdict::Passed : Verdict::Trouble, problem);
    return r;
}

PairResult finish_pair(const Context& c, int index, const Pair& pair, bool* started) {
    PairResult r;
    r.index = index;
    r.rx = pair.rx;
    r.tx = pair.tx;
    const std::string dir = pair_dir(c, index);
    bool ok = false;
    RunState st = RunState::load(dir + "/state", &ok);
    *started = ok;
    if (!ok) {
        return r;
    }
    const std::string stage = st.get("stage");
    r.note = st.get("note");
    if (stage == "done" || stage == "checking") {
        const std::string v = st.get("verdict");
        for (Verdict x :
             {Verdict::Passed, Verdict::Failed, Verdict::Trouble, Verdict::Unfinished}) {
            if (v == verdict_name(x)) {
                r.verdict = x;
            }
        }
        read_figures(dir, &r);
        return r;
    }
    // Stopped here, as the run would have: the transmitter first.
    say("pair " + std::to_string(index) + ": finishing the run of receiver " + pair.rx +
        ", transmitter " + pair.tx);
    k2780host::TempDir scratch("k2780-link");
    const Remote rx_host(c.ssh, pair.rx), tx_host(c.ssh, pair.tx);
    Side rx(RemoteProgram{&rx_host, st.get("rx_dir"), "rx"}, scratch.path());
    Side tx(RemoteProgram{&tx_host, st.get("tx_dir"), "tx"}, scratch.path());
    const bool tx_started = st.get("tx_started") == "1";
    Side* txp = tx_started && st.get("tx_stopped") != "1" ? &tx : nullptr;
    std::string why;
    if (!stop_in_order(rx, txp, false, &why)) {
        say(why + "; try again later");
        r.verdict = Verdict::Unfinished;
        r.note = why;
        return r;
    }
    if (txp != nullptr) {
        st.set("tx_stopped", "1");
    }
    conclude(c, dir, rx, tx_started ? &tx : nullptr, st, r, Verdict::Passed,
             "finished from its directory after the connection dropped");
    return r;
}

bool write_report(const Context& c, const std::vector<PairResult>& pairs) {
    std::ostringstream out;
    const std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    const std::vector<std::string> limits = limit_args(c.options);
    const int status = exit_status(pairs);
    out << "k2780-link report\n"
        << "label:    " << (c.options.label.empty() ? "(none)" : c.options.label) << "\n"
        << "date:     " << date << "\n"
        << "tool:     k2780-link " << K2780_VERSION << "\n"
        << "run:      " << seconds_text(c.options.seconds) << " a pair, one pair after another\n"
        << "limits:   " << (limits.empty() ? "(none)" : join(limits)) << "\n"
        << "verdict:  "
        << (status == kExitPassed   ? "passed"
            : status == kExitFailed ? "failed"
                                    : "trouble")
        << "\n\n";
    char row[512];
    snprintf(row, sizeof row, "%-4s  %-20s  %-20s  %-10s  %9s  %9s  %9s  %-10s  %-10s\n", "pair",
             "receiver", "transmitter", "verdict", "sent", "read", "not read", "PER sent", "BER");
    out << row;
    for (const PairResult& p : pairs) {
        auto count = [&](uint64_t v) { return p.figures ? std::to_string(v) : std::string("-"); };
        auto rate = [&](double v) {
            return p.figures && v >= 0 ? number_text("%.3e", v) : std::string("-");
        };
        snprintf(row, sizeof row, "%-4d  %-20s  %-20s  %-10s  %9s  %9s  %9s  %-10s  %-10s\n",
                 p.index, p.rx.c_str(), p.tx.c_str(), verdict_name(p.verdict),
                 count(p.sent).c_str(), count(p.read).c_str(), count(p.not_read).c_str(),
                 rate(p.per_sent).c_str(), rate(p.ber).c_str());
        out << row;
    }
    for (const PairResult& p : pairs) {
        const std::string dir = pair_dir(c, p.index);
        out << "\n== pair " << p.index << ": receiver " << p.rx << ", transmitter " << p.tx << ": "
            << verdict_name(p.verdict) << "\n";
        if (!p.note.empty()) {
            out << p.note << "\n";
        }
        std::string files;
        for (const char* f :
             {"rx.log.gz", "tx.log.gz", "summary.txt", "summary.json", "page.html"}) {
            if (access((dir + "/" + f).c_str(), F_OK) == 0) {
                files += std::string(files.empty() ? "" : ", ") + "pair-" +
                         std::to_string(p.index) + "/" + f;
            }
        }
        if (!files.empty()) {
            out << "files: " << files << "\n";
        }
        for (const char* f : {"summary.txt", "check.txt"}) {
            const std::string text = k2780host::read_file(dir + "/" + f);
            if (!text.empty()) {
                out << "\n" << text;
            }
        }
    }
    std::ofstream file(c.out + "/report.txt", std::ios::trunc);
    file << out.str();
    return static_cast<bool>(file.flush());
}

int exit_status(const std::vector<PairResult>& pairs) {
    bool failed = false;
    for (const PairResult& p : pairs) {
        if (p.verdict == Verdict::Failed) {
            failed = true;
        } else if (p.verdict != Verdict::Passed) {
            return kExitTrouble;
        }
    }
    return failed ? kExitFailed : kExitPassed;
}

} // namespace linktool
