// Fault campaigns against the simulated Pi, run as processes.
//
//   reset:   for every frame of the first bring-up (and the link set-up and
//            the first packet), a run in which the transceiver resets right
//            after that frame; each run must end in the packet loop, in
//            Err_State or in one of the program's endless waits, with every
//            output line in one of the program's line formats.
//   payload: seeded random received payloads and busy-line timings; the
//            program's tallies (read by the sim from its memory) and its
//            printed bytes must equal what the payloads hold against PN9.
//
// k2780-campaign --rx BIN --tx BIN [--short] [--jobs N] [--runs N]
//                [--seed S] [--work DIR] [reset|payload|all]
// Exit status 0 when every run passed, 1 when one did not, 2 on bad usage.
#include "pn9_sequence.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this variable for the program to declare. RunSim copies it to build the environment
// of each child.
extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// Every line format the program prints, one regex each.

struct LineFormat {
    // CheckEnd compares this name as text to tell the lines of the two roles apart, so a renamed
    // format has to be renamed there too.
    const char* name;
    std::regex re;
};

// Built once, on first use. One thread initialises a local static while others wait, and
// afterwards it is only read, so the jobs of RunAll can share it.
const std::vector<LineFormat>& LineFormats() {
    static const std::vector<LineFormat> formats = [] {
        const std::string h = "0x[0-9A-F]{2}";
        std::vector<LineFormat> f;
        auto add = [&](const char* name, const std::string& re) {
            f.push_back({name, std::regex(re, std::regex::optimize)});
        };
        add("register write", "Sending data over SPI:Reg=" + h + ",Vaule=" + h + ",Send Finish");
        // Two values set this line apart: Reg=0x03 with a single value fits the register write
        // above, with two it fits only here.
        add("FIFO length", "Sending data over SPI:Reg=0x03,Vaule=" + h + "," + h + ",Send Finish");
        add("identity write",
            "Sending data over SPI:Reg=0x06,Vaule=" + h + "(," + h + "){7},ID Send Finish");
        // A read carries 0x40 in its address byte, which puts the printed addresses in the range
        // 0x40 to 0x7F.
        add("register read", "Read Address:0x[4-7][0-9A-F],Value:" + h);
        add("strobe", "Send CMD:0x[A-F]0");
        add("identity read", "Read ID Code=(" + h + " ){8}");
        add("identity check", "ID Check Fail");
        add("configuration", "Load Config (Start|Finish)");
        add("progress", "(RX|TX)_(RF Init Finish|GIO1,2&CKO Setup Finish|"
                        "FIFO Len & channel Setup Finish)");
        add("transmit", "write data to TXBuf Finish|TX Data Sending|Finish TX 1 Data packet");
        add("receive", "Receiving Rx Data");
        add("received byte", "Received Data:" + h);
        // Leading zeros are refused: 0 and 10 match, 01 does not.
        add("packet line", "Finish RX (0|[1-9][0-9]*) Data Packet");
        add("start-up failure", "BCM2835 初始化失敗！|bcm2835_SPI_啟動失敗");
        return f;
    }();
    return formats;
}

// The text a frame operation prints before its frame: what an unfinished
// last line may hold when a run is stopped inside an endless wait.
bool IsOpenTracePrefix(const std::string& line) {
    // Covers a read that still lacks its value and a write that still lacks its ending. The
    // optional group takes the second value of a FIFO length write, so both "Vaule=0x3F," and
    // "Vaule=0x3F,0x00," pass.
    static const std::regex open("Read Address:0x[4-7][0-9A-F]|"
                                 "Sending data over SPI:Reg=0x[0-9A-F]{2},Vaule=0x[0-9A-F]{2},"
                                 "(0x[0-9A-F]{2},)?",
                                 std::regex::optimize);
    return std::regex_match(line, open);
}

// Gives the name of the first format that covers the whole line, or null when none does. A correct
// start followed by stray text is therefore no match.
const char* FormatOf(const std::string& line) {
    for (const LineFormat& f : LineFormats()) {
        if (std::regex_match(line, f.re)) {
            return f.name;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// One run of a sim executable.

struct Run {
    std::vector<std::string> lines; // complete stdout lines
    std::string tail;               // an unfinished last line, if any
    std::vector<std::string> err;   // stderr lines
    int status = -1;                // exit status, or -signal
    bool timed_out = false;
    // The key=value words of the sim's closing line on standard error; empty when there was no
    // such line.
    std::map<std::string, std::string> summary;

    // A missing key gives -1, which no real count equals, so a run without a summary fails the
    // comparisons instead of passing as 0.
    long Sum(const std::string& key) const {
        auto it = summary.find(key);
        return it == summary.end() ? -1 : std::atol(it->second.c_str());
    }
    // A missing end gives "?", which CheckEnd does not know and reports as a fault.
    std::string End() const {
        auto it = summary.find("end");
        return it == summary.end() ? "?" : it->second;
    }
};

// Text after the last newline goes to tail if the caller passes one, and otherwise becomes a line
// of its own. "a\nb" gives line a and tail b, or lines a and b without a tail. Text that ends in a
// newline leaves the tail empty.
std::vector<std::string> SplitLines(const std::string& text, std::string* tail) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    if (tail) {
        *tail = text.substr(at);
    } else if (at < text.size()) {
        lines.push_back(text.substr(at));
    }
    return lines;
}

// The command that starts the simulation bin. A cross build whose tests run
// under an emulator puts the emulator in front (K2780_CHILD_EMULATOR, empty
// on any other build), as the simulations are built for the same machine.
std::vector<std::string> SimCommand(const std::string& bin) {
    std::vector<std::string> words;
    const std::string emulator = K2780_CHILD_EMULATOR;
    if (!emulator.empty()) {
        words.push_back(emulator);
    }
    words.push_back(bin);
    return words;
}

// Runs one sim to its end with the scenario named in K2780_SIM, collects both output streams and
// kills it after timeout_s seconds. Whatever the program does wrong is returned in the Run; only a
// failure to make the pipes or start the child ends the campaign, with status 2.
Run RunSim(const std::string& bin, const std::string& scenario_path, int timeout_s) {
    Run run;
    int out[2], err[2];
    // Other threads spawn children at the same time. Without close-on-exec such a child could
    // inherit a write end and hold back end of file here until it exits. pipe2 sets the flag as it
    // creates the pipe, which leaves no gap between the two.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        perror("campaign: pipe");
        exit(2);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by dup2 do not have close-on-exec set, so the child keeps descriptors 1 and
    // 2 and loses the originals at exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string env_sim = "K2780_SIM=" + scenario_path;
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) {
        // Drops an inherited K2780_SIM, so that the one added below is the only one the child
        // finds. The 10 characters include the equals sign, which spares longer names with the
        // same start.
        if (strncmp(*e, "K2780_SIM=", 10) != 0) {
            envp.push_back(*e);
        }
    }
    envp.push_back(env_sim.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = SimCommand(bin);
    std::vector<char*> argv;
    // argv points into the strings of words, as envp does into env_sim, so neither may change or
    // go away before posix_spawn returns.
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn does not search PATH, so the first word must be a path that works as it stands.
    // It returns the error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write ends, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        fprintf(stderr, "campaign: cannot start %s: %s\n", bin.c_str(), strerror(rc));
        exit(2);
    }
    std::string text[2];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // One deadline for the whole run, not for each wait, so a program that keeps printing is
    // stopped as well.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int open_fds = 2;
    char buf[65536];
    // Both pipes are drained together. If only one were read, a child blocked on the other, full
    // pipe would never finish. The loop normally ends once both have reached end of file.
    while (open_fds > 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) {
            run.timed_out = true;
            // SIGKILL cannot be caught, so the waitpid below is not left waiting for a hung child.
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, left) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    text[i].append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so a finished pipe can stay in its slot and
                    // i still picks the matching text.
                    fds[i].fd = -1;
                    open_fds--;
                }
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    // Death by a signal is stored as a negative number: SIGKILL, 9, becomes -9 and cannot be taken
    // for an exit status, which is 0 to 255.
    run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
    run.lines = SplitLines(text[0], &run.tail);
    run.err = SplitLines(text[1], nullptr);
    for (const std::string& l : run.err) {
        // Cutting 5 characters removes "sim: " but leaves end=, so the end becomes a key like the
        // others: "sim: end=idle status=3" gives end and status.
        if (l.rfind("sim: end=", 0) == 0) {
            std::istringstream in(l.substr(5));
            std::string kv;
            while (in >> kv) {
                size_t eq = kv.find('=');
                if (eq != std::string::npos) {
                    run.summary[kv.substr(0, eq)] = kv.substr(eq + 1);
                }
            }
        }
    }
    return run;
}

// ---------------------------------------------------------------------------
// What every run must satisfy, whatever the campaign.

struct Verdict {
    // Empty means the run passed. Checks add to the list and mostly go on, so one run can report
    // several faults.
    std::vector<std::string> faults;
    void Fail(const std::string& why) {
        faults.push_back(why);
    }
};

// Where the run ended, in words; faults for anything outside the program's
// known ends and line formats.
std::string CheckEnd(const Run& run, char role, Verdict* v) {
    // Has to come before the signal test: RunSim kills a run that is out of time, and that would
    // otherwise be reported as a crash.
    if (run.timed_out) {
        v->Fail("hung: no end within the time limit");
        return "hang";
    }
    if (run.status < 0) {
        v->Fail("killed by signal " + std::to_string(-run.status));
        return "crash";
    }
    // Register traces are common to both roles. Progress and packet lines belong to one, so a TX_
    // line from the receiver is a fault although its format is known.
    for (size_t i = 0; i < run.lines.size(); i++) {
        const char* f = FormatOf(run.lines[i]);
        if (!f) {
            v->Fail("line " + std::to_string(i + 1) + " in no known format: \"" + run.lines[i] +
                    "\"");
        } else if ((role == 'r' &&
                    (strcmp(f, "transmit") == 0 || run.lines[i].rfind("TX_", 0) == 0)) ||
                   (role == 't' &&
                    (strcmp(f, "receive") == 0 || strcmp(f, "packet line") == 0 ||
                     strcmp(f, "received byte") == 0 || run.lines[i].rfind("RX_", 0) == 0))) {
            v->Fail("line " + std::to_string(i + 1) + " of the other role: \"" + run.lines[i] +
                    "\"");
        }
    }
    // Standard error should carry nothing but the sim's own lines. A misuse report among them is a
    // fault however the run ended.
    for (const std::string& l : run.err) {
        if (l.rfind("sim: ", 0) != 0) {
            v->Fail("standard error line not from the sim: \"" + l + "\"");
        }
        if (l.rfind("sim: misuse", 0) == 0) {
            v->Fail(l);
        }
    }
    const std::string end = run.End();
    // The ends a run may have, each with its exit status: the packets asked for are done, the
    // process went idle, or the limit on calls was reached.
    const std::map<std::string, int> statuses = {{"packets", 0}, {"idle", 3}, {"calls", 4}};
    auto it = statuses.find(end);
    if (it == statuses.end()) {
        v->Fail("ended with end=" + end + " status " + std::to_string(run.status));
        return "end=" + end;
    }
    // The status is checked twice, as the system reports it and as the summary states it.
    if (run.status != it->second || run.Sum("status") != it->second) {
        v->Fail("end=" + end + " with exit status " + std::to_string(run.status));
    }
    // The program flushes whole lines before it waits, so only a run cut off by the call limit may
    // stop in the middle of one.
    if (end != "calls" && !run.tail.empty()) {
        v->Fail("unfinished last line \"" + run.tail + "\" at end=" + end);
    }
    if (end == "packets") {
        return "packet loop";
    }
    if (end == "idle") {
        return "Err_State";
    }
    // An endless wait: the last thing printed tells which.
    const std::string& last = !run.tail.empty()   ? run.tail
                              : run.lines.empty() ? std::string()
                                                  : run.lines.back();
    if (!run.tail.empty() && !IsOpenTracePrefix(run.tail)) {
        v->Fail("unfinished last line \"" + run.tail + "\" in no trace format");
    }
    if (last == "Receiving Rx Data" || last == "TX Data Sending") {
        return "busy-line poll";
    }
    // A prefix test, because the run may stop before the value is printed: the address alone and
    // the address with its value both count.
    if (last.rfind("Read Address:0x42", 0) == 0) {
        return "calibration poll";
    }
    v->Fail("stopped by the call limit outside the program's endless waits, after \"" + last +
            "\"");
    return "endless wait?";
}

// ---------------------------------------------------------------------------
// Helpers.

std::string Hex2(unsigned v) {
    // "0x", two digits and the terminator take 5 bytes. The mask holds the result to two digits,
    // so 0x150 gives 0x50.
    char b[8];
    snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
    return b;
}

// The reference that Check counts wrong bits against, and the starting payload of each PacketPlan.
// It is set before main and only read afterwards, so the jobs share it without a lock.
const std::array<uint8_t, 64> kPn9 = k2780sim::MakePn9();

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    // Ends the campaign, since a run without its scenario would say nothing about the program.
    if (!f) {
        fprintf(stderr, "campaign: cannot write %s\n", path.c_str());
        exit(2);
    }
}

// Calls Do on each job and returns when all are finished. A job stores results only in itself, so
// no lock is needed, but the vector must not change size meanwhile.
template <typename Job> void RunAll(std::vector<Job>& jobs, unsigned parallel) {
    // One at a time without threads: under qemu-user a process spawned while
    // other threads run can hang before it reaches exec.
    if (parallel <= 1) {
        for (Job& job : jobs) {
            job.Do();
        }
        return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(1u, parallel); t++) {
        pool.emplace_back([&] {
            // fetch_add gives each index to one thread, so no job runs twice and a slow run holds
            // up only its own thread. Each thread stops at its first index past the end.
            for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                jobs[i].Do();
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
}

struct Options {
    std::string rx, tx, work;
    bool short_run = false;
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    unsigned runs = 200;
    uint64_t seed = 2780;
    // Seconds allowed for one run. No command line option changes it.
    int timeout_s = 60;
    unsigned idle_ms = 300;
};

// ---------------------------------------------------------------------------
// The reset campaign.

struct Frame {
    std::string call; // spi_writenb, spi_transfern, spi_transfer
    // Bytes sent and received, in bus order. out[0] is the command byte that Describe goes by.
    std::vector<unsigned> out, in;
};

std::string Describe(const Frame& f) {
    // An empty frame is treated as command 0x00, which avoids reading a first byte that is not
    // there.
    const unsigned c = f.out.empty() ? 0 : f.out[0];
    if (f.call == "spi_transfer") {
        return "strobe " + Hex2(c);
    }
    if (f.call == "spi_writenb") {
        if (c == 0x06 && f.out.size() == 9) {
            return "identity write";
        }
        // Stands before the two-byte case, which would otherwise take a FIFO write of one data
        // byte for a register write. The count leaves out the command byte: 65 bytes sent are
        // shown as 64.
        if (c == 0x05) {
            return "FIFO write (" + std::to_string(f.out.size() - 1) + " bytes)";
        }
        if (c == 0x03 && f.out.size() == 3) {
            return "FIFO length " + Hex2(f.out[1]) + " " + Hex2(f.out[2]);
        }
        if (f.out.size() == 2) {
            return Hex2(c) + " <- " + Hex2(f.out[1]);
        }
    }
    if (f.call == "spi_transfern") {
        if (c == 0x46) {
            return "identity read";
        }
        if (c == 0x7F) {
            return "trim block read";
        }
        if (c == 0x45) {
            return "FIFO read";
        }
        if (f.out.size() == 2) {
            // Without the read bit the number is the one used for writing, so 0x42 is shown as
            // 0x02. The value is the second byte received, or 0 if the frame has none.
            return "read " + Hex2(c & 0x3F) + " (" + Hex2(f.in.size() > 1 ? f.in[1] : 0) + ")";
        }
    }
    return f.call + " of " + std::to_string(f.out.size()) + " bytes";
}

// Splits at white space and reads each word as hexadecimal: "0E 50" gives 14 and 80. The text must
// hold nothing but such words, as stoul throws on others.
std::vector<unsigned> ParseHex(const std::string& s) {
    std::vector<unsigned> v;
    std::istringstream in(s);
    std::string w;
    while (in >> w) {
        v.push_back(static_cast<unsigned>(std::stoul(w, nullptr, 16)));
    }
    return v;
}

// The frames of a run without faults, from its bus log.
std::vector<Frame> ProbeFrames(const Options& o, const std::string& bin, char role) {
    const std::string base = o.work + "/probe-" + role;
    // One packet is enough to cover the bring-up, the link set-up and the first packet, the
    // stretch in which the resets are placed.
    WriteFile(base + ".scn", "end.packets = 1\nend.idle_ms = " + std::to_string(o.idle_ms) +
                                 "\nbuslog = " + base + ".bus\n");
    Run run = RunSim(bin, base + ".scn", o.timeout_s);
    // Without a complete run there is no frame list to place resets in, so the campaign stops
    // here.
    if (run.End() != "packets") {
        fprintf(stderr, "campaign: the run without faults of %s ended with end=%s\n", bin.c_str(),
                run.End().c_str());
        exit(1);
    }
    std::ifstream log(base + ".bus");
    std::vector<Frame> frames;
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream in(line);
        std::string number, call;
        in >> number >> call;
        // Keeps the SPI calls only. ResetCampaign turns a position in this list into the number
        // for reset.after_frame, so an extra or lost entry would shift the later resets.
        if (call.rfind("spi_transfer", 0) != 0 && call != "spi_writenb") {
            continue;
        }
        Frame f;
        f.call = call;
        size_t o_at = line.find(" out="), i_at = line.find(" in=");
        if (o_at == std::string::npos || i_at == std::string::npos) {
            continue;
        }
        // " out=" is 5 characters long and " in=" is 4, so " out=0E 50 in=00 00" is cut into "0E
        // 50" and "00 00".
        f.out = ParseHex(line.substr(o_at + 5, i_at - o_at - 5));
        f.in = ParseHex(line.substr(i_at + 4));
        frames.push_back(f);
    }
    return frames;
}

// One run with one reset. ResetCampaign fills the fields by position, so their order matters. Do
// then fills the results: ended comes from CheckEnd, did from Judge, and both add faults to v.
struct ResetJob {
    const Options* o;
    std::string bin;
    char role;
    // Counted from 1, as the scenario expects it.
    unsigned long frame;
    std::string what;
    // results
    std::string did, ended;
    Verdict v;

    void Do() {
        const std::string path = o->work + "/reset-" + role + "-" + std::to_string(frame) + ".scn";
        // The call limit turns a poll that never succeeds into end=calls long before the time
        // limit. Packets after the first give the program's check between packets a chance to
        // notice a reset that fell within the first.
        WriteFile(path, "reset.after_frame = " + std::to_string(frame) +
                            "\nend.packets = 3\nend.idle_ms = " + std::to_string(o->idle_ms) +
                            "\nend.calls = 200000\nbusy.high_reads = 1\n");
        Run run = RunSim(bin, path, o->timeout_s);
        ended = CheckEnd(run, role, &v);
        // Also catches a reset that never took place and a run without a summary, which shows as
        // -1.
        if (run.Sum("resets") != 1) {
            v.Fail("the sim made " + std::to_string(run.Sum("resets")) + " resets, not 1");
        }
        Judge(run);
    }

    // What the program made of the reset, from its output.
    void Judge(const Run& run) {
        const std::string reset_write = "Sending data over SPI:Reg=0x00,Vaule=0x00,Send Finish";
        unsigned bringups = 0;
        size_t last_bringup = 0;
        bool id_fail = false;
        for (size_t i = 0; i < run.lines.size(); i++) {
            // Each such line is taken as the start of a bring-up. The index of the last one
            // divides the output into before and after for the tests below.
            if (run.lines[i] == reset_write) {
                bringups++;
                last_bringup = i;
            }
            id_fail = id_fail || run.lines[i] == "ID Check Fail";
        }
        auto tail_is = [&](const std::vector<std::string>& want) {
            // Output shorter than the wanted lines cannot end in them, and the subtraction below
            // would go past its beginning.
            if (run.lines.size() < want.size()) {
                return false;
            }
            return std::equal(want.begin(), want.end(), run.lines.end() - want.size());
        };
        // A bring-up that stops at the trim step leaves these two writes as its last lines.
        const bool trim_tail = tail_is({"Sending data over SPI:Reg=0x35,Vaule=0x90,Send Finish",
                                        "Sending data over SPI:Reg=0x38,Vaule=0x00,Send Finish"});
        const std::string last = run.lines.empty() ? "" : run.lines.back();
        const std::string pre = role == 'r' ? "RX_" : "TX_";
        bool link_up_after_last = false;
        // Looks only from the last bring-up on, since an earlier one may well have succeeded
        // before the reset.
        for (size_t i = last_bringup; i < run.lines.size(); i++) {
            link_up_after_last = link_up_after_last || run.lines[i] == pre + "RF Init Finish";
        }

        // Err_State prints nothing, so the last lines before it are what tells which step failed.
        // Going idle after a finished bring-up is a fault.
        if (ended == "Err_State") {
            if (id_fail && last == "ID Check Fail") {
                did = "ID Check Fail";
            } else if (trim_tail && !link_up_after_last) {
                did = "trim refused";
            } else if (!link_up_after_last && last.rfind("Read Address:0x", 0) == 0) {
                did = "calibration failed";
            } else {
                v.Fail("idle without a failed bring-up; last line \"" + last + "\"");
                did = "idle?";
            }
        } else if (ended == "packet loop") {
            // The first bring-up is counted too, so a repeated one shows as 2 or more. "not
            // noticed" is no fault in itself; CheckPackets still has to find the counts in
            // agreement.
            did = bringups >= 2 ? "re-ran bring-up" : "not noticed";
            CheckPackets(run, last_bringup);
        } else {
            did = bringups >= 2 ? "re-ran bring-up" : "-";
        }
        // Any other end already has its fault from CheckEnd, and the missing bring-up would only
        // repeat it.
        if (ended != "packet loop" && ended != "Err_State" && ended != "busy-line poll" &&
            ended != "calibration poll") {
            return;
        }
        if (bringups == 0) {
            v.Fail("no bring-up at all");
        }
    }

    // After the last bring-up the packet lines count 1, 2, ... and the
    // tallies read from memory agree with them (every payload is PN9).
    void CheckPackets(const Run& run, size_t last_bringup) {
        // The transmitter has no tallies in memory. Its packet lines are counted over the whole
        // output, including those before a repeated bring-up, and compared with the sim's count.
        if (role != 'r') {
            unsigned sent = 0;
            for (const std::string& l : run.lines) {
                sent += l == "Finish TX 1 Data packet";
            }
            if (static_cast<long>(sent) != run.Sum("packets_sent")) {
                v.Fail("sent " + std::to_string(sent) + " packets, the sim counted " +
                       std::to_string(run.Sum("packets_sent")));
            }
            return;
        }
        long n = 0;
        for (size_t i = last_bringup; i < run.lines.size(); i++) {
            unsigned got;
            if (sscanf(run.lines[i].c_str(), "Finish RX %u Data Packet", &got) == 1) {
                // n rises by one with each packet line, so a number that is skipped, repeated or
                // not started again at 1 shows up here.
                if (static_cast<long>(got) != ++n) {
                    v.Fail("packet line " + std::to_string(got) + " where " + std::to_string(n) +
                           " was due");
                }
            }
        }
        // The receiver clears its tallies after each link set-up, so they cover only the packets
        // since then: one packet, a new bring-up and two more give RxCnt 2.
        if (run.Sum("RxCnt") != n || run.Sum("Err_Frame") != 0 || run.Sum("Err_BitCnt") != 0) {
            v.Fail("tallies RxCnt=" + std::to_string(run.Sum("RxCnt")) +
                   " Err_Frame=" + std::to_string(run.Sum("Err_Frame")) +
                   " Err_BitCnt=" + std::to_string(run.Sum("Err_BitCnt")) + " after " +
                   std::to_string(n) + " clean packets");
        }
    }
};

// Takes the frame list of a clean run for each role, makes one job per frame and runs them all.
// The report follows the order of the jobs, whichever finished first. Gives 0 when no run failed,
// otherwise 1.
int ResetCampaign(const Options& o) {
    std::vector<ResetJob> jobs;
    for (char role : {'r', 't'}) {
        const std::string& bin = role == 'r' ? o.rx : o.tx;
        std::vector<Frame> frames = ProbeFrames(o, bin, role);
        for (size_t i = 0; i < frames.size(); i++) {
            const std::string what = Describe(frames[i]);
            // The short run keeps every frame but most of the configuration
            // load, whose 167 writes all fare alike.
            const bool config_write = frames[i].call == "spi_writenb" &&
                                      frames[i].out.size() == 2 && i > 3 && i < 4 + 167;
            // i counts from 0, so the range above is 4 to 170. Of these the multiples of 24 stay,
            // 24 to 168, which makes 7 runs out of 167.
            if (o.short_run && config_write && i % 24 != 0) {
                continue;
            }
            // frames[0] is frame 1 to the sim, hence i + 1.
            jobs.push_back({&o, bin, role, i + 1, what, "", "", {}});
        }
    }
    RunAll(jobs, o.jobs);

    printf("Reset campaign: the transceiver resets right after frame F\n");
    printf("%-4s %5s  %-26s %-20s %s\n", "role", "F", "the frame", "the program", "ended in");
    unsigned failed = 0;
    std::map<std::string, unsigned> tally;
    for (const ResetJob& j : jobs) {
        printf("%-4s %5lu  %-26s %-20s %s%s\n", j.role == 'r' ? "rx" : "tx", j.frame,
               j.what.c_str(), j.did.c_str(), j.ended.c_str(), j.v.faults.empty() ? "" : "  FAIL");
        for (const std::string& f : j.v.faults) {
            printf("        FAIL: %s\n", f.c_str());
        }
        failed += !j.v.faults.empty();
        // The map sorts by this text, so the summary lists the rx outcomes first and counts equal
        // outcomes together.
        tally[std::string(j.role == 'r' ? "rx " : "tx ") + j.did + " / " + j.ended]++;
    }
    printf("\n");
    for (const auto& [what, n] : tally) {
        printf("  %4u runs: %s\n", n, what.c_str());
    }
    printf("reset campaign: %zu runs, %u failed\n\n", jobs.size(), failed);
    return failed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The payload and busy-line campaign.

struct PacketPlan {
    std::string setting; // payload.K value, empty for the default PN9
    bool exact = true;   // the bytes are known (pn9, fill, bytes)
    // Compared with the printed bytes only when exact is set. For "errors N" it stays PN9, since
    // the flipped bits are chosen in the sim.
    std::array<uint8_t, 64> bytes = kPn9;
    unsigned bit_errors = 0; // known count for "errors N"
    int busy = -2;           // busy.high_reads.K, -2: the default (3), -1: never
};

// One receiver run with a random plan. Do draws the plan from seed, writes it as a scenario and
// runs it. Check works out the tallies that are due and compares them with the printed bytes, the
// program's memory and the sim's counts.
struct PayloadJob {
    const Options* o;
    unsigned index;
    uint64_t seed;
    // results
    unsigned packets = 0;
    // The due values of Err_Frame and Err_BitCnt, added up in Check over the finished packets.
    long exp_frames = 0, exp_bits = 0;
    std::string ended;
    Run run;
    Verdict v;

    void Do() {
        std::mt19937_64 rng(seed);
        // Gives 0 to n - 1 and uses up one draw. Adding, removing or moving a call shifts the
        // draws after it, and the same seed then makes a different scenario.
        auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
        packets = 1 + pick(12);
        const bool endless = pick(10) == 0; // the last packet's busy line never falls
        std::vector<PacketPlan> plan(packets);
        std::ostringstream scn;
        scn << "seed = " << (rng() % 1000000) << "\n";
        for (unsigned k = 0; k < packets; k++) {
            PacketPlan& p = plan[k];
            switch (pick(6)) {
            case 0: // the pattern itself
                break;
            case 1: { // PN9 with N bits flipped by the sim's generator
                static const unsigned sizes[] = {1, 2, 3, 7, 64, 255, 256, 511, 512};
                // One time in three an edge size is taken, up to 512, which is every bit of the 64
                // bytes; otherwise 1 to 16 bits.
                p.bit_errors = pick(3) == 0 ? sizes[pick(9)] : 1 + pick(16);
                // Which bits flip is not known here, so Check can compare only their number.
                p.exact = false;
                p.setting = "errors " + std::to_string(p.bit_errors);
                break;
            }
            case 2: { // one byte repeated
                uint8_t b = static_cast<uint8_t>(pick(256));
                p.bytes.fill(b);
                p.setting = "fill " + Hex2(b).substr(2);
                break;
            }
            // The draws 3, 4 and 5 all land here, about half of the packets.
            default: { // given bytes: PN9 with a few bytes changed, or noise
                const bool noise = pick(4) == 0;
                const unsigned changes = pick(4);
                for (unsigned c = 0; !noise && c < changes; c++) {
                    // XOR with 1 to 255 always alters the byte. Two changes may still hit the same
                    // byte and cancel, so Check counts wrong bits from the final bytes and not
                    // from the number of changes.
                    p.bytes[pick(64)] ^= static_cast<uint8_t>(1 + pick(255));
                }
                for (unsigned i = 0; noise && i < 64; i++) {
                    p.bytes[i] = static_cast<uint8_t>(pick(256));
                }
                p.setting = "bytes";
                for (uint8_t b : p.bytes) {
                    p.setting += " " + Hex2(b).substr(2);
                }
            }
            }
            const unsigned busy_kind = pick(4);
            // Draw 0 leaves the default, 1 lets the line be low at the first read, and 2 and 3 ask
            // for 0 to 39 high reads.
            p.busy = busy_kind == 0 ? -2 : busy_kind == 1 ? 0 : static_cast<int>(pick(40));
            if (endless && k + 1 == packets) {
                p.busy = -1;
            }
            // An empty setting writes no line, which leaves that packet at the default payload.
            // The keys count packets from 1.
            if (!p.setting.empty()) {
                scn << "payload." << k + 1 << " = " << p.setting << "\n";
            }
            if (p.busy != -2) {
                scn << "busy.high_reads." << k + 1 << " = "
                    << (p.busy == -1 ? std::string("never") : std::to_string(p.busy)) << "\n";
            }
        }
        // An endless run never completes its last packet and so never reaches end.packets; the
        // call limit is what ends it.
        scn << "end.packets = " << packets << "\nend.idle_ms = " << o->idle_ms
            << "\nend.calls = " << (endless ? 50000 : 0) << "\n";
        const std::string path = o->work + "/payload-" + std::to_string(index) + ".scn";
        WriteFile(path, scn.str());
        run = RunSim(o->rx, path, o->timeout_s);
        ended = CheckEnd(run, 'r', &v);
        Check(plan, endless);
    }

    void Check(const std::vector<PacketPlan>& plan, bool endless) {
        // A packet whose busy line never falls is not read, so it is not due. If it is the only
        // one, nothing is due and the tallies must be 0.
        const unsigned done = endless ? packets - 1 : packets;
        if (ended != (endless ? "busy-line poll" : "packet loop")) {
            v.Fail("ended in " + ended);
            return;
        }
        // The bytes printed, packet by packet.
        std::vector<std::vector<uint8_t>> printed(1);
        std::vector<unsigned> numbers;
        for (const std::string& l : run.lines) {
            unsigned b, n;
            if (sscanf(l.c_str(), "Received Data:0x%X", &b) == 1) {
                printed.back().push_back(static_cast<uint8_t>(b));
            } else if (sscanf(l.c_str(), "Finish RX %u Data Packet", &n) == 1) {
                numbers.push_back(n);
                // A packet line closes the packet before it, so the bytes that follow go into a
                // new entry.
                printed.emplace_back();
            }
        }
        // Removes the entry opened after the last packet line. printed and numbers are then
        // equally long, so the size test below also makes numbers[k] valid.
        printed.pop_back();
        if (printed.size() != done) {
            v.Fail(std::to_string(printed.size()) + " packets printed, " + std::to_string(done) +
                   " due");
            return;
        }
        long gpio = 0;
        for (unsigned k = 0; k < done; k++) {
            const PacketPlan& p = plan[k];
            if (numbers[k] != k + 1) {
                v.Fail("packet line " + std::to_string(numbers[k]) + " for packet " +
                       std::to_string(k + 1));
            }
            if (printed[k].size() != 64) {
                v.Fail("packet " + std::to_string(k + 1) + ": " +
                       std::to_string(printed[k].size()) + " bytes printed");
                continue;
            }
            unsigned bits = 0;
            for (size_t i = 0; i < 64; i++) {
                // XOR leaves a 1 for each bit that differs: 0x0F against 0x0B counts 1.
                bits += static_cast<unsigned>(__builtin_popcount(printed[k][i] ^ kPn9[i]));
                if (p.exact && printed[k][i] != p.bytes[i]) {
                    v.Fail("packet " + std::to_string(k + 1) + " byte " + std::to_string(i) +
                           " printed " + Hex2(printed[k][i]) + ", the sim sent " +
                           Hex2(p.bytes[i]));
                    break;
                }
            }
            unsigned want_bits = bits;
            // The due count comes from the plan, never from the output, so a byte that went wrong
            // on its way to the log cannot confirm itself.
            if (!p.exact) {
                want_bits = p.bit_errors;
            } else {
                want_bits = 0;
                for (size_t i = 0; i < 64; i++) {
                    want_bits += static_cast<unsigned>(__builtin_popcount(p.bytes[i] ^ kPn9[i]));
                }
            }
            if (bits != want_bits) {
                v.Fail("packet " + std::to_string(k + 1) + ": " + std::to_string(bits) +
                       " wrong bits printed, " + std::to_string(want_bits) + " set");
            }
            exp_bits += want_bits;
            // Adds 1 for a packet with wrong bits, however many there are.
            exp_frames += want_bits > 0;
            // The program reads the line once for each high level and once more to find it low:
            // the default of 3 makes 4 reads, a setting of 0 makes 1.
            gpio += (p.busy == -2 ? 3 : p.busy) + 1;
        }
        if (run.Sum("RxCnt") != done || run.Sum("Err_Frame") != exp_frames ||
            run.Sum("Err_BitCnt") != exp_bits) {
            v.Fail("tallies RxCnt=" + std::to_string(run.Sum("RxCnt")) +
                   " Err_Frame=" + std::to_string(run.Sum("Err_Frame")) + " Err_BitCnt=" +
                   std::to_string(run.Sum("Err_BitCnt")) + ", due " + std::to_string(done) + " " +
                   std::to_string(exp_frames) + " " + std::to_string(exp_bits));
        }
        // In an endless run the number of reads depends on where the call limit falls, so it is
        // compared only for runs that finish.
        if (!endless && run.Sum("gpio_reads") != gpio) {
            v.Fail("gpio_reads=" + std::to_string(run.Sum("gpio_reads")) + ", due " +
                   std::to_string(gpio));
        }
        if (!endless &&
            (run.Sum("bits_flipped") != exp_bits || run.Sum("packets_with_errors") != exp_frames)) {
            v.Fail("the sim's own count differs: bits_flipped=" +
                   std::to_string(run.Sum("bits_flipped")) +
                   " packets_with_errors=" + std::to_string(run.Sum("packets_with_errors")));
        }
    }
};

int PayloadCampaign(const Options& o) {
    // A --runs value below 24 stays as it is, also in the short run.
    const unsigned runs = o.short_run ? std::min(o.runs, 24u) : o.runs;
    std::vector<PayloadJob> jobs;
    std::mt19937_64 rng(o.seed);
    for (unsigned i = 0; i < runs; i++) {
        PayloadJob j;
        j.o = &o;
        j.index = i + 1;
        // Seeds are drawn in order before any thread starts, so run 5 has the same scenario
        // whatever --jobs says, and the short run repeats the first runs of the full one.
        j.seed = rng();
        jobs.push_back(std::move(j));
    }
    RunAll(jobs, o.jobs);
    printf("Payload campaign: random payloads and busy-line timings, seed %llu\n",
           static_cast<unsigned long long>(o.seed));
    printf("%5s %7s %10s %10s %10s %10s  %s\n", "run", "packets", "Err_Frame", "due", "Err_BitCnt",
           "due", "ended in");
    unsigned failed = 0;
    long packets = 0, bits = 0;
    for (const PayloadJob& j : jobs) {
        printf("%5u %7u %10ld %10ld %10ld %10ld  %s%s\n", j.index, j.packets,
               j.run.Sum("Err_Frame"), j.exp_frames, j.run.Sum("Err_BitCnt"), j.exp_bits,
               j.ended.c_str(), j.v.faults.empty() ? "" : "  FAIL");
        for (const std::string& f : j.v.faults) {
            printf("        FAIL: %s\n", f.c_str());
        }
        failed += !j.v.faults.empty();
        packets += j.run.Sum("RxCnt");
        bits += j.exp_bits;
    }
    printf("payload campaign: %zu runs, %ld packets, %ld wrong bits, %u failed\n\n", jobs.size(),
           packets, bits, failed);
    return failed == 0 ? 0 : 1;
}

// Marked as not returning, which lets value() in main call it without having a string to give
// back.
[[noreturn]] void Usage() {
    fprintf(stderr, "usage: k2780-campaign --rx BIN --tx BIN [--short] [--jobs N] [--runs N] "
                    "[--seed S] [--idle-ms MS] [--work DIR] [reset|payload|all]\n");
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string which = "all";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
            }
            // Moves the loop's own i, so the value is not read again as an option.
            return argv[++i];
        };
        if (a == "--rx") {
            o.rx = value();
        } else if (a == "--tx") {
            o.tx = value();
        } else if (a == "--short") {
            o.short_run = true;
        } else if (a == "--jobs") {
            o.jobs = static_cast<unsigned>(std::stoul(value()));
        } else if (a == "--runs") {
            o.runs = static_cast<unsigned>(std::stoul(value()));
        } else if (a == "--seed") {
            o.seed = std::stoull(value());
        } else if (a == "--idle-ms") {
            o.idle_ms = static_cast<unsigned>(std::stoul(value()));
        } else if (a == "--work") {
            o.work = value();
        } else if (a == "reset" || a == "payload" || a == "all") {
            which = a;
        } else {
            Usage();
        }
    }
    // Both programs are required, even for the payload campaign, which runs only the receiver.
    if (o.rx.empty() || o.tx.empty()) {
        Usage();
    }
    bool own_work = false;
    if (o.work.empty()) {
        // mkdtemp writes the name over the six X, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/k2780-campaign-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("campaign: mkdtemp");
            return 2;
        }
        o.work = tmpl;
        own_work = true;
    }
    int rc = 0;
    if (which == "reset" || which == "all") {
        // The second campaign runs even if the first failed, and |= keeps that failure. Both give
        // 0 or 1, so the exit status stays within these.
        rc |= ResetCampaign(o);
    }
    if (which == "payload" || which == "all") {
        rc |= PayloadCampaign(o);
    }
    // Only a directory made here is removed, and only after a full pass. One given with --work
    // stays, and after a failure the scenarios are kept so that a failed run can be repeated.
    if (own_work && rc == 0) {
        std::string cmd = "rm -rf '" + o.work + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "campaign: could not remove %s\n", o.work.c_str());
        }
    } else if (rc != 0) {
        printf("scenarios kept in %s\n", o.work.c_str());
    }
    return rc;
}
