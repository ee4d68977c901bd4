/*
 * Runs the receiver and transmitter pairs of a link test and turns their logs into verdicts and a
 * report. run_pair checks the sides, has linkrun::run start and watch them, and hands over to
 * conclude, which fetches the logs, lets k2780-logstat judge them and sets a verdict per receiver.
 * A state file in the pair's directory follows the run, so that finish_pair can later stop and
 * collect a run whose connection dropped. Several receivers may share one transmitter; their rows
 * then have directories and states of their own below the pair's. write_report and exit_status
 * work from the resulting rows.
 */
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
#include "leftovers.h"
#include "linkrun/run.h"
#include "linkrun/run_state.h"

namespace linktool {

using linkrun::Clock;
using linkrun::Kind;
using linkrun::Remote;
using linkrun::Role;
using linkrun::RunState;
using linkrun::seconds_text;
using linkrun::Side;

namespace {

// The air carries at most some 420 packets a second; a receiver's log grows
// by about 1.3 KB a packet, a transmitter's by about 130 bytes.
constexpr double kPacketsPerSecond = 420;
constexpr double kRxBytesPerPacket = 1321;
constexpr double kTxBytesPerPacket = 130;
// Room for the bring-up's lines, on top.
constexpr double kBringupBytes = 1e6;
// A plain progress line this often when standard error is not a terminal.
constexpr double kPlainProgressSeconds = 10;

void say(const std::string& text) {
    fprintf(stderr, "k2780-link: %s\n", text.c_str());
}

// Divides by 1000 until the number is below 1000 or the unit is TB. Bytes and numbers from 10 up
// are shown without decimals, smaller ones with one: 3774100 becomes 3.7741 in MB and prints as
// "3.8 MB".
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

// The format must take exactly one double; the buffer cuts the text at 47 characters.
std::string number_text(const char* format, double v) {
    char buf[48];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Takes the name that a side's files carry. Calls that pass a Role reach linkrun's function of the
// same name instead, found through the argument's namespace.
std::string role_name(const std::string& file_role) {
    return file_role == "rx" ? "receiver" : "transmitter";
}

// The checks of one Pi; messages for what is wrong. The parent of its run
// directories in *parent.
bool check_side(const Context& c, const Remote& remote, Role role, std::string* version,
                std::string* parent, std::string* reasons) {
    const linkrun::HostFacts f =
        linkrun::check_host(remote, c.options.remote_dir, c.options.spi_device);
    const std::string name = remote.host() + " (" + role_name(role) + ")";
    // Each reason said now and kept for the report.
    auto fail = [&](const std::string& text) {
        say(text);
        *reasons += text + "\n";
    };
    // The other facts mean nothing without a connection, so this failure ends the checks. The
    // later ones are gathered, so that one attempt tells the user everything to put right on this
    // Pi.
    if (!f.reachable) {
        fail(name + ": cannot be reached over ssh: " + f.unreachable_why);
        return false;
    }
    bool ok = true;
    if (f.version.empty()) {
        fail(name + ": the package " + linkrun::kPackage + " is not installed (" + f.version_why +
             ")");
        ok = false;
    }
    if (!f.spi) {
        fail(name + ": SPI is not enabled (no " + c.options.spi_device +
             "): enable it (raspi-config, or dtparam=spi=on in /boot/firmware/config.txt) and "
             "reboot");
        ok = false;
    }
    if (f.sudo_missing) {
        fail(name + ": there is no sudo: the programs run as root through sudo; install it "
                    "(apt install sudo) and allow this user sudo without a password");
        ok = false;
    } else if (!f.sudo) {
        fail(name + ": sudo asks for a password: the programs run as root; allow this user sudo "
                    "without a password");
        ok = false;
    }
    const double per_packet = role == Role::Receiver ? kRxBytesPerPacket : kTxBytesPerPacket;
    // The estimate takes the full packet rate for the whole sending time: 5 seconds on a receiver
    // give 5 * 420 * 1321 = 2774100 bytes, with the bring-up 3774100. A transmitter needs 5 * 420
    // * 130 + 1000000 = 1273000.
    const double need = c.options.seconds * kPacketsPerSecond * per_packet + kBringupBytes;
    const std::string need_text = "a run of " + seconds_text(c.options.seconds) + " needs about " +
                                  bytes_text(need) + " for the " + role_name(role) + "'s log (" +
                                  (role == Role::Receiver ? "1.3 kB" : "130 bytes") +
                                  " a packet, up to 420 packets a second)";
    // The room is compared once the directory is there. A negative free_bytes skips the
    // comparison, so it never refuses a Pi.
    if (!f.dir_why.empty() || f.dir.empty()) {
        fail(name + ": cannot make the run directory " + c.options.remote_dir + ": " + f.dir_why);
        ok = false;
    } else if (f.free_bytes >= 0 && f.free_bytes < need) {
        fail(name + ": not enough room: " + need_text + ", " +
             bytes_text(static_cast<double>(f.free_bytes)) + " free in " + f.dir);
        ok = false;
    }
    if (ok) {
        say(name + ": " + linkrun::kPackage + " " + f.version +
            ", SPI enabled, sudo without a password; " + need_text + ", " +
            bytes_text(static_cast<double>(f.free_bytes)) + " free in " + f.dir);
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
    // With exceptions off, a file that is missing or is not JSON gives a discarded value, which is
    // no object. The row's figures flag is then not raised.
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) {
        return;
    }
    // Follows the keys down from the root and returns the fallback when a step is absent or when
    // the value at the end is no number, such as a null.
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
    // With a transmitter's log the error rate is the one over the packets sent; without it, the
    // receiver's own. A rate of -1 stands for none and prints as a dash.
    const bool with_tx = doc.contains("pairing") && doc["pairing"].is_object();
    r->figures = true;
    r->read = static_cast<uint64_t>(number({"packets"}, 0));
    r->sent = static_cast<uint64_t>(number({"transmitter", "packets_sent"}, 0));
    r->not_read = static_cast<uint64_t>(number({"pairing", "not_read"}, 0));
    r->per_sent =
        with_tx ? number({"pairing", "per_over_sent", "value"}, -1) : number({"per", "value"}, -1);
    // Several receivers share one transmitter: each row its own figures.
    r->ber = number({"ber", "value"}, -1);
}

// k2780-logstat's files of a pair: summary.txt, summary.json, page.html and
// check.txt (the lines of a check not met). Its exit status.
int summarise(const Context& c, const std::string& dir, const std::string& tx_log, PairResult* r,
              std::string* trouble) {
    std::vector<std::string> common;
    if (!tx_log.empty()) {
        // k2780-logstat reads them compressed.
        common = {"--tx", tx_log};
    }
    // The limits and the transmitter's log go to both runs, so that the text and the JSON judge
    // the same data.
    const std::vector<std::string> limits = limit_args(c.options);
    common.insert(common.end(), limits.begin(), limits.end());
    if (!c.options.label.empty()) {
        common.insert(common.end(), {"--label", c.options.label});
    }

    std::vector<std::string> text = common;
    text.insert(text.end(),
                {"-o", "summary.txt", "--html", "page.html", "--junit", "junit.xml", "rx.log.gz"});
    const k2780host::RunResult t =
        k2780host::run(logstat_command(c, dir, text), std::chrono::hours(1));
    // Standard error is kept even when it is empty; write_report leaves out a check.txt without
    // lines.
    std::ofstream(dir + "/check.txt") << t.err;
    std::vector<std::string> json = common;
    json.insert(json.end(), {"--json", "-o", "summary.json", "rx.log.gz"});
    // The same verdict as the text run's: only its file is wanted.
    k2780host::run(logstat_command(c, dir, json), std::chrono::hours(1));
    // Statuses 0 and 1 are verdicts on the limits, met or not met. Another status means that no
    // verdict was reached, so the figures are not read.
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
    // The log must already lie in dir, so this runs after conclude has fetched it. The exit status
    // is not looked at; what counts is the text file read back below.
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

// A state that cannot be written is told, and the run goes on: the logs can still be fetched and
// judged without it.
void save_state(const RunState& st, const std::string& dir) {
    if (!st.save(dir + "/state")) {
        say("cannot write " + dir + "/state");
    }
}

// The run's messages, its progress (a line rewritten on a terminal, else a
// plain line every kPlainProgressSeconds) and, for a later finish, each
// side's run directory as it starts.
class Watcher : public linkrun::Observer {
  public:
    // The state and the directory are held by reference, so both must outlive the watcher.
    Watcher(const Context& c, int index, RunState& st, const std::string& dir)
        : c_(c), index_(index), st_(st), dir_(dir), tty_(isatty(2) != 0) {}
    ~Watcher() override {
        end_line();
    }
    void say(const std::string& text) override {
        // The progress line is wiped first, or the message would be written onto it.
        end_line();
        linktool::say(text);
    }
    void started(const Side& side) override {
        // A side on this PC has no run directory and records an empty one. Receivers append theirs
        // under one key and finish_pair matches them by position, so they must be started in the
        // pair's order.
        const auto* ssh = dynamic_cast<const linkrun::SshSide*>(&side);
        if (side.role() == Role::Receiver) {
            st_.set("stage", "rx-started");
            st_.add("rx_dir", ssh != nullptr ? ssh->program().dir : "");
        } else {
            st_.set("stage", "tx-started");
            st_.set("tx_started", "1");
            st_.set("tx_dir", ssh != nullptr ? ssh->program().dir : "");
        }
        // Saved at each start, so that a run cut off from here on has already noted the
        // directories that a finish needs.
        save_state(st_, dir_);
    }
    void progress(const linkrun::Progress& p, bool last) override {
        std::string time;
        if (p.virtual_time) {
            time = "a run of " + seconds_text(c_.settings.seconds) + " of virtual time";
        } else {
            // The time left stops at zero if the sending runs past the length asked for.
            time = seconds_text(p.sending) + " sent, " +
                   seconds_text(std::max(0.0, c_.settings.seconds - p.sending)) + " left";
        }
        const std::string line =
            "pair " + std::to_string(index_) + ": " + linkrun::progress_line(p, time);
        // On a terminal the line is rewritten in place: back to its start, the text, then the rest
        // of the old line erased. The last line goes the other way and stays on the screen.
        // Without a terminal, looks at 4, 10, 15 and 20 seconds of sending print at 10 and 20.
        if (tty_ && !last) {
            fprintf(stderr, "\r%s\033[K", line.c_str());
            open_ = true;
        } else if (last || p.sending - last_plain_ >= kPlainProgressSeconds) {
            end_line();
            linktool::say(line);
            last_plain_ = p.sending;
        }
        fflush(stderr);
    }
    void end_line() {
        if (open_) {
            fputs("\r\033[K", stderr);
            open_ = false;
        }
    }

  private:
    const Context& c_;
    int index_;
    RunState& st_;
    const std::string& dir_;
    bool tty_;
    bool open_ = false;
    double last_plain_ = 0;
};

// Stores the log as rx.log.gz or tx.log.gz and standard error as rx.err or tx.err. summarise,
// show_diagnosis, clean_remote and the report look for the logs under these names.
bool fetch(const std::string& dir, Side& s, std::string* why) {
    const std::string role = linkrun::role_file(s.role());
    if (!s.fetch(dir + "/" + role + ".log.gz", dir + "/" + role + ".err", why)) {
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
void leave_unfinished(RunState& st, const std::string& dir, std::vector<PairResult>& rows,
                      const std::string& note) {
    for (PairResult& r : rows) {
        r.verdict = Verdict::Unfinished;
        r.note = note;
    }
    // A stage other than "done" and "checking" is how finish_pair knows that it must still stop
    // the programs and fetch their logs.
    st.set("stage", "unfinished");
    st.set("verdict", verdict_name(Verdict::Unfinished));
    st.set("note", note);
    save_state(st, dir);
}

// A row's own state: the pair's, or with several receivers one in the
// row's directory.
struct RowState {
    // Not owned: it points to the pair's state or to an element of conclude's vector.
    RunState* state;
    std::string dir;
};

void set_row(RowState& rs, const PairResult& r) {
    rs.state->set("verdict", verdict_name(r.verdict));
    rs.state->set("note", r.note);
    // A negative time means that none was recorded. The two keys then stay out of the state, and
    // finish_pair leaves the row's time alone.
    if (r.sending_seconds >= 0) {
        rs.state->set("sending_seconds", number_text("%.3f", r.sending_seconds));
        rs.state->set("virtual_time", r.virtual_time ? "1" : "0");
    }
    save_state(*rs.state, rs.dir);
}

// The pair's end: the transmitter's log (when it started) fetched into the
// pair's directory, each receiver's into its row's, and k2780-logstat's
// files per receiver. A verdict other than Passed in forced stands whatever
// the figures say.
void conclude(const Context& c, const std::string& dir, const std::vector<Side*>& rxs, Side* tx,
              RunState& st, std::vector<PairResult>& rows, const std::vector<Verdict>& forced,
              const std::vector<std::string>& notes) {
    std::string why;
    // The transmitter's log comes first because the receivers' figures are paired with it. When it
    // cannot be fetched, no receiver's log is tried and the rows become unfinished, for a later
    // finish to complete. A null tx means that there is no such log to fetch, which is no failure.
    const bool tx_fetched = tx == nullptr || fetch(dir, *tx, &why);
    if (!tx_fetched) {
        say(why);
    }
    bool all_done = tx_fetched;
    // Sized once, since pointers to its elements are taken below and would dangle if the vector
    // grew.
    std::vector<RunState> own(rows.size());
    for (std::size_t i = 0; i < rows.size(); i++) {
        PairResult& r = rows[i];
        const std::string row_dir = c.out + "/" + r.dir;
        // A single receiver shares the pair's directory and state. With several, a row such as
        // pair-1/rx-2 saves a state of its own, which finish_pair reads back.
        RowState rs{rows.size() == 1 ? &st : &own[i], row_dir};
        r.note = notes[i];
        std::string rx_why;
        if (!tx_fetched || !fetch(row_dir, *rxs[i], &rx_why)) {
            if (tx_fetched) {
                say(rx_why);
            }
            r.verdict = Verdict::Unfinished;
            r.note = tx_fetched ? rx_why : why;
            all_done = false;
            set_row(rs, r);
            continue;
        }
        std::string trouble;
        // k2780-logstat runs in the row's directory, so the path is seen from there: beside
        // rx.log.gz for one receiver, one level up from pair-1/rx-2 for several.
        const std::string tx_log = tx == nullptr      ? ""
                                   : rows.size() == 1 ? "tx.log.gz"
                                                      : "../tx.log.gz";
        const int status = summarise(c, row_dir, tx_log, &r, &trouble);
        if (!trouble.empty()) {
            say(trouble);
        }
        // A verdict forced by the run wins over the figures, which are computed for the report all
        // the same. Otherwise status 0 is passed, 1 is failed and the rest is trouble.
        if (forced[i] != Verdict::Passed) {
            r.verdict = forced[i];
        } else {
            r.verdict = status == 0   ? Verdict::Passed
                        : status == 1 ? Verdict::Failed
                                      : Verdict::Trouble;
        }
        // A note about the run itself is kept; the trouble has already been said above.
        if (!trouble.empty() && r.note.empty()) {
            r.note = trouble;
        }
        set_row(rs, r);
    }
    // One row that could not be fetched keeps the whole pair unfinished, and the next finish goes
    // through its rows again.
    st.set("stage", all_done ? "done" : "unfinished");
    save_state(st, dir);
}

bool make_dir(const std::string& path) {
    // A path that is there already counts as made.
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// The checks of the pair's sides on this PC: the programs they run.
bool check_local(const Context& c, const linkrun::SideChoice& choice, Role role,
                 std::string* reasons) {
    // Pairs of a name for the message and the path to run. A virtual side needs the launcher and a
    // program; a program that the user named is listed when it cannot be run, with an empty path
    // that fails it in the loop below.
    std::vector<std::pair<std::string, std::string>> needed;
    if (choice.kind == Kind::Simulated) {
        needed = {{role == Role::Receiver ? "k2780-rx-sim" : "k2780-tx-sim",
                   role == Role::Receiver ? c.programs.rx_sim : c.programs.tx_sim}};
    } else {
        needed = {{"k2780-virtual-pi", c.programs.launcher}};
        if (choice.where.empty()) {
            needed.push_back({role == Role::Receiver ? "k2780-rx" : "k2780-tx",
                              role == Role::Receiver ? c.programs.rx_real : c.programs.tx_real});
        } else if (access(choice.where.c_str(), X_OK) != 0) {
            needed.push_back({choice.where, ""});
        }
    }
    bool ok = true;
    // The loop goes on after a failure, so that the launcher and the program are both told when
    // both are missing.
    for (const auto& [name, path] : needed) {
        if (path.empty() || access(path.c_str(), X_OK) != 0) {
            std::string text = choice.text + " (" + role_name(role) + "): cannot run " + name;
            if (name == "k2780-rx" || name == "k2780-tx") {
                // Installed, there are none: no PC package holds them.
                text += " (no PC package holds the real-library programs: give the arm64 "
                        "package's, virtual:pkg/usr/bin/" +
                        name + " after dpkg-deb -x k2780-linktest_VERSION_arm64.deb pkg)";
            } else if (path.empty()) {
                text += " beside this program";
            }
            say(text);
            *reasons += text + "\n";
            ok = false;
        }
    }
    if (ok) {
        say(choice.text + " (" + role_name(role) + "): " +
            (choice.kind == Kind::Simulated ? "a simulated Pi" : "a virtual Pi") + ", board " +
            (choice.board.empty() ? c.settings.board : choice.board) + ", on this PC's air");
    }
    return ok;
}

} // namespace

const char* verdict_name(Verdict v) {
    // These words are also written to the state files, where finish_pair compares against them: a
    // changed word would no longer match the states already saved. NotRun takes the return at the
    // end.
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
    // Must agree with the relative name that not_run gives a row: index 2 is OUT/pair-2 here and
    // "pair-2" there.
    return c.out + "/pair-" + std::to_string(index);
}

// With --clean-remote: each Pi's run directory removed once its log is here
// and reads whole; none while a row is unfinished (a finish needs them).
void clean_remote(const Context& c, const std::string& dir, const std::vector<PairResult>& rows,
                  const std::vector<Side*>& rxs, Side* tx) {
    if (!c.options.clean_remote) {
        return;
    }
    // A finish fetches the transmitter's log again as well as the receivers', so one unfinished
    // row keeps the directories of the whole pair.
    for (const PairResult& r : rows) {
        if (r.verdict == Verdict::Unfinished) {
            return;
        }
    }
    std::vector<std::pair<Side*, std::string>> sides;
    for (std::size_t i = 0; i < rxs.size(); i++) {
        // rxs and rows run in the same order, which ties a receiver to the log in its row's
        // directory.
        sides.push_back({rxs[i], c.out + "/" + rows[i].dir + "/rx.log.gz"});
    }
    if (tx != nullptr) {
        sides.push_back({tx, dir + "/tx.log.gz"});
    }
    for (const auto& [side, log] : sides) {
        // A side on this PC has no directory on a Pi to remove.
        const auto* ssh = dynamic_cast<const linkrun::SshSide*>(side);
        if (ssh == nullptr) {
            continue;
        }
        // gzip -t unpacks the log without writing it, which finds a copy that was cut short or
        // damaged. The directory on the Pi goes only after this test has succeeded.
        const k2780host::RunResult t =
            k2780host::run(k2780host::system_program("gzip", {"-t", log}), std::chrono::hours(1));
        std::string why;
        if (t.status != 0) {
            say(side->name() + ": its run directory stays: the log here does not read whole (" +
                t.err + ")");
        } else if (!ssh->program().remove(&why)) {
            say(side->name() + ": cannot remove its run directory " + ssh->program().dir + ": " +
                why);
        } else {
            say(side->name() + ": removed its run directory " + ssh->program().dir);
        }
    }
}

// One row per receiver, in the order given and without results. run_pair and finish_pair both
// start from these rows and rely on row i belonging to receiver i.
std::vector<PairResult> not_run(const Context& c, int index, const Pair& pair) {
    std::vector<PairResult> rows;
    for (std::size_t i = 0; i < pair.rx.size(); i++) {
        PairResult r;
        r.index = index;
        r.rx = pair.rx[i];
        r.tx = pair.tx;
        r.dir = "pair-" + std::to_string(index);
        // Pair 3 with one receiver has the row directory pair-3; with two receivers it has
        // pair-3/rx-1 and pair-3/rx-2, and the transmitter's log lies above them in pair-3.
        if (pair.rx.size() > 1) {
            r.dir += "/rx-" + std::to_string(i + 1);
        }
        rows.push_back(r);
    }
    (void)c;
    return rows;
}

std::vector<PairResult> run_pair(const Context& c, int index, const Pair& pair) {
    std::vector<PairResult> rows = not_run(c, index, pair);
    const std::string dir = pair_dir(c, index);
    RunState st;
    // Ends the pair with one note for its rows and its state. It saves into the pair's directory,
    // so it cannot serve until that exists, and the block below fills the rows by hand. The stage
    // is left as it is: after a failed check it stays "checking", and finish_pair then just reads
    // the verdict back.
    auto trouble = [&](const std::string& note) {
        for (PairResult& r : rows) {
            r.verdict = Verdict::Trouble;
            r.note = note;
        }
        st.set("verdict", verdict_name(Verdict::Trouble));
        st.set("note", note);
        save_state(st, dir);
        return rows;
    };
    if (!make_dir(dir)) {
        say("cannot make " + dir);
        for (PairResult& r : rows) {
            r.verdict = Verdict::Trouble;
            r.note = "cannot make " + dir;
        }
        return rows;
    }
    for (const PairResult& r : rows) {
        // With one receiver the row's directory is the pair's, made above.
        if (r.dir != "pair-" + std::to_string(index) && !make_dir(c.out + "/" + r.dir)) {
            return trouble("cannot make " + c.out + "/" + r.dir);
        }
    }
    for (const std::string& rx : pair.rx) {
        st.add("rx", rx);
    }
    st.set("tx", pair.tx);
    st.set("stage", "checking");
    save_state(st, dir);

    say("pair " + std::to_string(index) + ": receiver" + (pair.rx.size() > 1 ? "s " : " ") +
        receivers_text(pair) + ", transmitter " + pair.tx);
    std::vector<linkrun::SideChoice> rx_choices(pair.rx.size());
    linkrun::SideChoice tx_choice;
    std::string error;
    if (!linkrun::parse_side(pair.tx, &tx_choice, &error)) {
        say(error);
        return trouble(error);
    }
    for (std::size_t i = 0; i < pair.rx.size(); i++) {
        if (!linkrun::parse_side(pair.rx[i], &rx_choices[i], &error)) {
            say(error);
            return trouble(error);
        }
    }
    const bool local = tx_choice.kind != Kind::Ssh;
    for (const linkrun::SideChoice& choice : rx_choices) {
        // The transmitter sets the kind of run, and a receiver that differs is refused whichever
        // of the two is over ssh.
        if ((choice.kind != Kind::Ssh) != local) {
            const std::string why = "a Pi over ssh and a side on this PC share no air: all sides "
                                    "over ssh, or all sim or virtual";
            say(why);
            return trouble(why);
        }
        if (local && choice.kind != tx_choice.kind) {
            const std::string why = "the sides on this PC are all sim or all virtual";
            say(why);
            return trouble(why);
        }
    }
    if (local && rx_choices.size() > 8) {
        const std::string why = "the simulated air takes up to 8 receivers";
        say(why);
        return trouble(why);
    }

    // The checks: every reason is said and kept for the report.
    std::string reasons;
    std::vector<std::unique_ptr<Remote>> rx_hosts;
    for (const linkrun::SideChoice& choice : rx_choices) {
        // An SshSide is given a plain pointer to its Remote. Held by unique_ptr, the hosts keep
        // their addresses when the vector grows.
        rx_hosts.push_back(std::make_unique<Remote>(c.ssh, choice.where));
    }
    const Remote tx_host(c.ssh, tx_choice.where);
    std::vector<std::string> rx_parents(rx_choices.size());
    std::string tx_parent;
    if (local) {
        bool ok = true;
        for (const linkrun::SideChoice& choice : rx_choices) {
            // The check stands before && ok, so that it also runs after an earlier side has failed
            // and its reasons join the others.
            ok = check_local(c, choice, Role::Receiver, &reasons) && ok;
        }
        ok = check_local(c, tx_choice, Role::Transmitter, &reasons) && ok;
        if (!ok) {
            return trouble("the checks of the sides failed:\n" + reasons);
        }
    } else {
        bool ok = true;
        std::string tx_version;
        std::vector<std::string> versions(rx_choices.size());
        for (std::size_t i = 0; i < rx_choices.size(); i++) {
            ok = check_side(c, *rx_hosts[i], Role::Receiver, &versions[i], &rx_parents[i],
                            &reasons) &&
                 ok;
        }
        ok = check_side(c, tx_host, Role::Transmitter, &tx_version, &tx_parent, &reasons) && ok;
        if (!ok) {
            return trouble("the checks of the Pis failed:\n" + reasons);
        }
        for (std::size_t i = 0; i < rx_choices.size(); i++) {
            // Each receiver is compared with the transmitter, which also makes the receivers equal
            // to one another.
            if (versions[i] != tx_version) {
                const std::string why = std::string("the Pis hold different versions of ") +
                                        linkrun::kPackage + ": " + versions[i] + " on " +
                                        pair.rx[i] + ", " + tx_version + " on " + pair.tx;
                say(why);
                return trouble("different package versions: " + why);
            }
        }
    }
    // The checks can take a while over ssh; an interrupt given during them takes effect here,
    // before a program is started.
    if (*c.interrupted) {
        return trouble("interrupted before the start");
    }

    k2780host::TempDir scratch("k2780-link");
    if (!scratch.ok()) {
        return trouble(scratch.error());
    }
    const Leftover scratch_noted(scratch.path());
    const std::string run_name = c.run_id + "-" + std::to_string(index);
    // For sides on this PC: a fresh air in a directory of its own, which
    // the programs reach (as root, through the link's group) and nothing
    // else; their scenarios and logs in the scratch directory, the logs
    // fetched compressed as from a Pi.
    k2780host::TempDir air_dir("k2780-link-air");
    const Leftover air_noted(air_dir.path());
    // Declared after the hosts and the directories they use, so that the sides are destroyed
    // before them.
    std::vector<std::unique_ptr<Side>> rx_sides;
    std::unique_ptr<Side> tx;
    if (local) {
        if (!air_dir.ok()) {
            return trouble(air_dir.error());
        }
        const int n = static_cast<int>(rx_choices.size());
        for (int i = 0; i < n; i++) {
            // With three receivers the ids are rx-1 to rx-3 and the numbers on the air 1 to 3. A
            // single one is "rx" with number 0, for which LocalSide::start() writes no
            // air.receiver line.
            const std::string id = n > 1 ? "rx-" + std::to_string(i + 1) : "rx";
            linkrun::LocalSide::Setup rs;
            rs.choice = rx_choices[i];
            rs.role = Role::Receiver;
            rs.channel = rx_choices[i].channel;
            rs.air = air_dir.file("air");
            rs.work_dir = scratch.path();
            rs.id = id;
            rs.log = scratch.file(id + ".log");
            rs.err = scratch.file(id + ".err");
            rs.receiver = n > 1 ? i + 1 : 0;
            rx_sides.push_back(std::make_unique<linkrun::LocalSide>(c.settings, c.programs, rs));
        }
        linkrun::LocalSide::Setup ts;
        ts.choice = tx_choice;
        ts.role = Role::Transmitter;
        ts.air = air_dir.file("air");
        ts.work_dir = scratch.path();
        ts.id = "tx";
        ts.log = scratch.file("tx.log");
        ts.err = scratch.file("tx.err");
        // LocalSide::start() writes air.receivers for a count above 1, so a single receiver leaves
        // the air two-sided.
        ts.receivers = n;
        tx = std::make_unique<linkrun::LocalSide>(c.settings, c.programs, ts);
    } else {
        for (std::size_t i = 0; i < rx_choices.size(); i++) {
            // Each receiver its own scratch name for its looks.
            const std::string look_dir = scratch.file("rx-" + std::to_string(i + 1));
            // SshSide::look() names its file by the role, rx-look.gz, so receivers sharing one
            // directory would overwrite each other's looks.
            make_dir(look_dir);
            // On one Pi, each receiver a run directory of its own.
            const std::string run_dir =
                rx_parents[i] + "/" + run_name +
                (rx_choices.size() > 1 ? "-rx" + std::to_string(i + 1) : "");
            // For pair 2 of run ID, the second of several receivers gets PARENT/ID-2-rx2 as its
            // run directory, while a single receiver gets PARENT/ID-2.
            rx_sides.push_back(std::make_unique<linkrun::SshSide>(
                rx_hosts[i].get(), Role::Receiver, run_dir, c.options.rx_command, look_dir));
        }
        tx = std::make_unique<linkrun::SshSide>(&tx_host, Role::Transmitter,
                                                tx_parent + "/" + run_name, c.options.tx_command,
                                                scratch.path());
    }
    std::vector<Side*> rxs;
    for (const auto& side : rx_sides) {
        rxs.push_back(side.get());
    }

    linkrun::Outcome out;
    {
        // The block ends the watcher before what follows: its destructor wipes an open progress
        // line, which later messages would otherwise run into.
        Watcher watcher(c, index, st, dir);
        out = linkrun::run(c.settings, *tx, rxs, c.interrupted, watcher);
    }
    for (PairResult& r : rows) {
        r.virtual_time = local;
    }
    if (out.tx_stopped) {
        st.set("tx_stopped", "1");
    }
    // A time is recorded here when the sending ran its course. For sides on this PC it is the
    // length from the settings; over ssh it is what the run measured.
    if (out.ending == linkrun::Ending::Done && out.tx_stopped && !out.interrupted) {
        for (PairResult& r : rows) {
            r.sending_seconds = local ? c.settings.seconds : out.sending_seconds;
        }
    }
    // Null when the transmitter never started: there is then no log to fetch and no directory to
    // remove.
    Side* txp = out.tx_started ? tx.get() : nullptr;
    std::vector<Verdict> forced(rows.size(), Verdict::Passed);
    std::vector<std::string> notes(rows.size());
    switch (out.ending) {
    case linkrun::Ending::Lost:
        // The programs may go on without the connection, so nothing is fetched or judged here, and
        // the state keeps the run open for --finish.
        say(finish_hint(c));
        leave_unfinished(st, dir, rows, "connection lost to " + out.lost->where());
        return rows;
    case linkrun::Ending::NotStarted:
        // Tests how the problem's text begins, so linkrun::run and this line must agree on the
        // wording. With another beginning the code goes on to fetch and conclude.
        if (out.problem.rfind("the receiver", 0) == 0) {
            // Nothing runs: no log to fetch.
            return trouble(out.problem);
        }
        break;
    case linkrun::Ending::ReceiversFailed:
    case linkrun::Ending::TransmitterFailed:
    case linkrun::Ending::Done:
        break;
    }
    // A program that could not be stopped may still be writing its log, so the pair is left for a
    // finish instead of being judged.
    if (!out.stop_problem.empty()) {
        say(out.stop_problem + "; " + finish_hint(c));
        leave_unfinished(st, dir, rows, out.stop_problem);
        return rows;
    }
    std::string problem = out.problem;
    // The transmitter's failed bring-up outranks an interrupt, and an interrupt outranks another
    // problem. The interrupt's text tells how far the sending got: not begun, under way on this
    // PC, or over ssh a figure such as 12 seconds of 60.
    if (out.ending == linkrun::Ending::TransmitterFailed) {
        problem = "the transmitter's bring-up failed: " + out.tx_failure;
    } else if (out.interrupted) {
        problem = !out.tx_started || out.ending == linkrun::Ending::ReceiversFailed
                      ? "interrupted before the transmitter sent"
                  : local ? "interrupted while it sent"
                          : "interrupted after " + seconds_text(out.sending_seconds) +
                                " of sending, of " + seconds_text(c.settings.seconds);
        if (out.tx_started && !local) {
            for (PairResult& r : rows) {
                r.sending_seconds = out.sending_seconds;
            }
        }
    }
    for (std::size_t i = 0; i < rows.size(); i++) {
        // The order decides which cause a row shows: the receiver's own failed bring-up, then the
        // transmitter's, then a problem of the run. If the first of two receivers failed, row 1 is
        // failed, while row 2 is trouble when the run had a problem and is otherwise judged by its
        // figures.
        if (!out.rx_failures[i].empty()) {
            forced[i] = Verdict::Failed;
            notes[i] = "the receiver's bring-up failed: " + out.rx_failures[i];
        } else if (out.ending == linkrun::Ending::TransmitterFailed) {
            forced[i] = Verdict::Failed;
            notes[i] = problem;
        } else if (!problem.empty()) {
            forced[i] = Verdict::Trouble;
            notes[i] = problem;
        }
    }
    // Over ssh, a run that ended with failed receivers is concluded without a transmitter's log.
    conclude(c, dir, rxs, out.ending == linkrun::Ending::ReceiversFailed && !local ? nullptr : txp,
             st, rows, forced, notes);
    // Comes after conclude, because it goes by the verdicts set there and tests the copies fetched
    // there.
    clean_remote(c, dir, rows, rxs, txp);
    // The diagnosis reads the fetched logs: a receiver's in its row's directory, the transmitter's
    // in the pair's.
    for (std::size_t i = 0; i < rows.size(); i++) {
        if (!out.rx_failures[i].empty()) {
            show_diagnosis(c, c.out + "/" + rows[i].dir, "rx");
        }
    }
    if (out.ending == linkrun::Ending::TransmitterFailed) {
        show_diagnosis(c, dir, "tx");
    }
    return rows;
}

std::vector<PairResult> finish_pair(const Context& c, int index, const Pair& pair, bool* started) {
    std::vector<PairResult> rows = not_run(c, index, pair);
    const std::string dir = pair_dir(c, index);
    bool ok = false;
    // Without a state to load there is nothing to finish: the rows go back as not_run made them,
    // and *started tells the caller so.
    RunState st = RunState::load(dir + "/state", &ok);
    *started = ok;
    if (!ok) {
        return rows;
    }
    const std::string stage = st.get("stage");
    // No program is stopped at these stages. The results are read back from the states and
    // summaries on this machine, without asking a Pi.
    if (stage == "done" || stage == "checking") {
        for (PairResult& r : rows) {
            const std::string row_dir = c.out + "/" + r.dir;
            bool row_ok = false;
            const RunState rs = rows.size() == 1 ? st : RunState::load(row_dir + "/state", &row_ok);
            // A key that a row's own state lacks is taken from the pair's, as when the checks
            // failed and no row had saved a state yet.
            r.note = rs.get("note", st.get("note"));
            const std::string v = rs.get("verdict", st.get("verdict"));
            // A word that matches none of these four leaves the row's verdict as not_run made it.
            for (Verdict x :
                 {Verdict::Passed, Verdict::Failed, Verdict::Trouble, Verdict::Unfinished}) {
                if (v == verdict_name(x)) {
                    r.verdict = x;
                }
            }
            if (!rs.get("sending_seconds").empty()) {
                r.sending_seconds = atof(rs.get("sending_seconds").c_str());
                r.virtual_time = rs.get("virtual_time") == "1";
            }
            read_figures(row_dir, &r);
        }
        return rows;
    }
    // Stopped here, as the run would have: the transmitter first.
    say("pair " + std::to_string(index) + ": finishing the run of receiver" +
        (pair.rx.size() > 1 ? "s " : " ") + receivers_text(pair) + ", transmitter " + pair.tx);
    k2780host::TempDir scratch("k2780-link");
    const Remote tx_host(c.ssh, pair.tx);
    // The command is empty because this side is not started here; stopping and fetching work from
    // the run directory that the state recorded.
    linkrun::SshSide tx(&tx_host, Role::Transmitter, st.get("tx_dir"), "", scratch.path());
    std::vector<std::unique_ptr<Remote>> rx_hosts;
    std::vector<std::unique_ptr<linkrun::SshSide>> rx_sides;
    const std::vector<std::string> rx_dirs = st.all("rx_dir");
    for (std::size_t i = 0; i < pair.rx.size(); i++) {
        rx_hosts.push_back(std::make_unique<Remote>(c.ssh, pair.rx[i]));
        rx_sides.push_back(std::make_unique<linkrun::SshSide>(rx_hosts.back().get(), Role::Receiver,
                                                              i < rx_dirs.size() ? rx_dirs[i] : "",
                                                              "", scratch.path()));
    }
    const bool tx_started = st.get("tx_started") == "1";
    std::string why;
    auto unfinished = [&](const Side& side) {
        // The stop that failed has just filled why. The stage is not set to done, so a further
        // finish takes up the stops again.
        say(side.name() + ": " + why + "; try again later");
        for (PairResult& r : rows) {
            r.verdict = Verdict::Unfinished;
            r.note = why;
        }
        return rows;
    };
    // A transmitter recorded as stopped is not stopped again. The mark is saved at once, so that a
    // finish broken off at the receivers resumes with them.
    if (tx_started && st.get("tx_stopped") != "1") {
        say(tx.name() + ": stopping the transmitter");
        if (!tx.stop(&why)) {
            return unfinished(tx);
        }
        st.set("tx_stopped", "1");
        save_state(st, dir);
        // Its last packet's air time, and the receivers' time to read it.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::vector<Side*> rxs;
    for (const auto& rx : rx_sides) {
        say(rx->name() + ": stopping the receiver");
        if (!rx->stop(&why)) {
            return unfinished(*rx);
        }
        rxs.push_back(rx.get());
    }
    // Passed forces nothing here: the verdicts come from k2780-logstat's status.
    const std::vector<Verdict> forced(rows.size(), Verdict::Passed);
    const std::vector<std::string> notes(
        rows.size(), "finished from its directory after the connection dropped");
    // If the transmitter never started, the receivers are judged on their own logs alone.
    conclude(c, dir, rxs, tx_started ? &tx : nullptr, st, rows, forced, notes);
    clean_remote(c, dir, rows, rxs, tx_started ? &tx : nullptr);
    return rows;
}

bool write_report(const Context& c, const std::vector<PairResult>& pairs) {
    std::ostringstream out;
    const std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    const std::vector<std::string> limits = limit_args(c.options);
    // The report's verdict is the one exit_status() gives: trouble before failed, failed before
    // passed.
    const int status = exit_status(pairs);
    out << "k2780-link report\n"
        << "label:    " << (c.options.label.empty() ? "(none)" : c.options.label) << "\n"
        << "date:     " << date << "\n"
        << "tool:     k2780-link " << K2780_VERSION << "\n"
        << "run:      " << seconds_text(c.settings.seconds)
        << " of sending a pair, one pair after another\n"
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
        // A row without figures shows a dash, which tells a count that is not known from a count
        // of 0.
        auto count = [&](uint64_t v) { return p.figures ? std::to_string(v) : std::string("-"); };
        auto rate = [&](double v) {
            // A negative rate is one that the summary did not give. A rate of 0.00123 prints as
            // 1.230e-03.
            return p.figures && v >= 0 ? number_text("%.3e", v) : std::string("-");
        };
        snprintf(row, sizeof row, "%-4d  %-20s  %-20s  %-10s  %9s  %9s  %9s  %-10s  %-10s\n",
                 p.index, p.rx.c_str(), p.tx.c_str(), verdict_name(p.verdict),
                 count(p.sent).c_str(), count(p.read).c_str(), count(p.not_read).c_str(),
                 rate(p.per_sent).c_str(), rate(p.ber).c_str());
        out << row;
    }
    for (const PairResult& p : pairs) {
        out << "\n== pair " << p.index << ": receiver " << p.rx << ", transmitter " << p.tx << ": "
            << verdict_name(p.verdict) << "\n";
        // Below zero no sending time was recorded, and the line is left out.
        if (p.sending_seconds >= 0) {
            out << "sent for " << seconds_text(p.sending_seconds)
                << (p.virtual_time ? " of virtual time\n" : ", from its first packet\n");
        }
        if (!p.note.empty()) {
            out << p.note << "\n";
        }
        std::string files;
        const std::string row_dir = p.dir.empty() ? "pair-" + std::to_string(p.index) : p.dir;
        for (const char* f :
             {"rx.log.gz", "tx.log.gz", "summary.txt", "summary.json", "page.html", "junit.xml"}) {
            // The transmitter's log is the pair's, the rest the row's own.
            const std::string in =
                std::string(f) == "tx.log.gz" ? "pair-" + std::to_string(p.index) : row_dir;
            // A file is listed only when it exists, since a pair that ended early may have none or
            // just some of them.
            if (access((c.out + "/" + in + "/" + f).c_str(), F_OK) == 0) {
                files += std::string(files.empty() ? "" : ", ") + in + "/" + f;
            }
        }
        if (!files.empty()) {
            out << "files: " << files << "\n";
        }
        for (const char* f : {"summary.txt", "check.txt"}) {
            const std::string text = k2780host::read_file(c.out + "/" + row_dir + "/" + f);
            // An empty text is skipped, so a check.txt without lines adds nothing to the report.
            if (!text.empty()) {
                out << "\n" << text;
            }
        }
    }
    // The report is put together in memory and written in one go, replacing an earlier one. A
    // failed open or write shows in the stream's state after the flush, and that is what the
    // caller gets.
    std::ofstream file(c.out + "/report.txt", std::ios::trunc);
    file << out.str();
    return static_cast<bool>(file.flush());
}

// Trouble ends the search because it outranks a failed pair: failed then trouble gives
// kExitTrouble, passed then failed gives kExitFailed. Unfinished and NotRun count as trouble, and
// an empty list gives kExitPassed.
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
