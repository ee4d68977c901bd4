// k2780-sim-link: a whole link test on one machine. Starts a simulated
// receiver and a simulated transmitter on a fresh air with the channel the
// options set, stops them when the run is done, and ends with k2780-logstat's
// summary of the receiver's log. The exit status says whether the run itself
// worked; the summary says how the link did.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

const char* const kUsage =
    "usage: k2780-sim-link [options]\n"
    "Runs a link test between a simulated transmitter and a simulated receiver\n"
    "joined by a simulated air, and prints k2780-logstat's summary of the\n"
    "receiver's log.\n"
    "\n"
    "  --packets N      stop when the receiver has read N packets\n"
    "  --seconds S      stop after S seconds (default: 5)\n"
    "  --ber X          bit error rate of the channel (default 0)\n"
    "  --loss X         chance that the channel loses a packet (default 0)\n"
    "  --burst E,L,B    bursts of errors: per bit, the chance of entering the bad\n"
    "                   state, of leaving it, and the bit error rate in it\n"
    "  --seed N         seed of the channel (default 1)\n"
    "  --bitrate BPS    data rate on the air (default 250000)\n"
    "  --log FILE       keep the receiver's log in FILE\n"
    "  --tx-log FILE    keep the transmitter's log in FILE\n"
    "  --json           the summary as JSON\n"
    "  --live           a status line on standard error while it runs\n"
    "  --timeout S      give up after S seconds (default: the run's length + 60)\n"
    "  -h, --help       this text\n"
    "\n"
    "Standard error gets the simulations' own lines and what the channel did;\n"
    "standard output the summary.\n"
    "Exit status: 0 the run worked (both sides ran, the receiver got packets),\n"
    "1 it did not, 2 bad usage or a program missing, 130 interrupted.\n";

volatile sig_atomic_t g_interrupted = 0;

void OnSignal(int) {
    g_interrupted = 1;
}

struct Options {
    unsigned long packets = 0;
    double seconds = 0;
    std::string ber = "0", loss = "0", burst, seed = "1", bitrate = "250000";
    std::string log, tx_log;
    bool json = false, live = false;
    double timeout = 0;
};

[[noreturn]] void Usage(const std::string& why) {
    fprintf(stderr, "k2780-sim-link: %s\n%s", why.c_str(), kUsage);
    exit(kExitUsage);
}

double Number(const std::string& opt, const std::string& v, double max) {
    char* end = nullptr;
    errno = 0;
    double x = strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(x) || x < 0 || x > max) {
        Usage(opt + " wants a number from 0 to " + std::to_string(max) + ", not \"" + v + "\"");
    }
    return x;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--packets") {
            std::string v = value();
            double n = Number(a, v, 1e12);
            if (n < 1 || n != std::floor(n)) {
                Usage("--packets wants a whole number of packets, not \"" + v + "\"");
            }
            o.packets = static_cast<unsigned long>(n);
        } else if (a == "--seconds") {
            o.seconds = Number(a, value(), 1e7);
            if (o.seconds <= 0) {
                Usage("--seconds wants more than 0");
            }
        } else if (a == "--ber") {
            o.ber = value();
            Number(a, o.ber, 1);
        } else if (a == "--loss") {
            o.loss = value();
            Number(a, o.loss, 1);
        } else if (a == "--burst") {
            std::string v = value();
            std::vector<std::string> parts;
            std::stringstream in(v);
            std::string part;
            while (std::getline(in, part, ',')) {
                Number(a, part, 1);
                parts.push_back(part);
            }
            if (parts.size() != 3 || Number(a, parts[1], 1) <= 0) {
                Usage("--burst wants ENTER,LEAVE,BER with LEAVE above 0");
            }
            o.burst = parts[0] + " " + parts[1] + " " + parts[2];
        } else if (a == "--seed") {
            o.seed = value();
            if (o.seed.empty() || o.seed.find_first_not_of("0123456789") != std::string::npos) {
                Usage("--seed wants a whole number");
            }
        } else if (a == "--bitrate") {
            o.bitrate = value();
            double r = Number(a, o.bitrate, 1e8);
            if (r < 1000 || r != std::floor(r)) {
                Usage("--bitrate wants a whole number of bit/s from 1000");
            }
        } else if (a == "--log") {
            o.log = value();
        } else if (a == "--tx-log") {
            o.tx_log = value();
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--live") {
            o.live = true;
        } else if (a == "--timeout") {
            o.timeout = Number(a, value(), 1e7);
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            exit(kExitOk);
        } else {
            Usage("unknown option " + a);
        }
    }
    if (o.packets > 0 && o.seconds > 0) {
        Usage("--packets and --seconds do not go together");
    }
    if (o.packets == 0 && o.seconds == 0) {
        o.seconds = 5;
    }
    if (o.timeout <= 0) {
        o.timeout = (o.seconds > 0 ? o.seconds : static_cast<double>(o.packets) / 50) + 60;
    }
    return o;
}

bool Executable(const std::string& path) {
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::string SelfDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return "";
    }
    buf[n] = '\0';
    std::string path = buf;
    return path.substr(0, path.rfind('/'));
}

// A program next to this one, or where the build put it.
std::string Find(const std::string& name, const char* built) {
    std::string here = SelfDir() + "/" + name;
    if (Executable(here)) {
        return here;
    }
    if (Executable(built)) {
        return built;
    }
    fprintf(stderr, "k2780-sim-link: cannot find %s (next to this program or at \"%s\")\n",
            name.c_str(), built);
    exit(kExitUsage);
}

struct Child {
    pid_t pid = -1;
    int status = -1; // as waitpid gives it, once ended
    bool ended = false;
};

// The command that starts the program argv[0]. A cross build for running
// under an emulator puts the emulator in front (K2780_CHILD_EMULATOR, empty on
// any other build), as the programs it starts are built for the same machine.
std::vector<std::string> ChildCommand(const std::vector<std::string>& argv) {
    std::vector<std::string> words;
    const std::string emulator = K2780_CHILD_EMULATOR;
    if (!emulator.empty()) {
        words.push_back(emulator);
    }
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

// Starts a program with the given descriptors as its standard input, output
// and error, and K2780_SIM set when a scenario is given.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& scenario, int in, int out,
            int err) {
    const std::vector<std::string> words = ChildCommand(argv);
    std::vector<char*> args;
    for (const std::string& a : words) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (scenario.empty()) {
        unsetenv("K2780_SIM");
    } else {
        setenv("K2780_SIM", scenario.c_str(), 1);
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(args[0], args.data());
    fprintf(stderr, "k2780-sim-link: cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

bool Poll(Child* c) {
    if (!c->ended && c->pid > 0 && waitpid(c->pid, &c->status, WNOHANG) == c->pid) {
        c->ended = true;
    }
    return c->ended;
}

// Asks a side to end (the simulation then ends the run with its summary),
// and kills it if it does not within a few seconds.
void Stop(Child* c) {
    if (Poll(c) || c->pid <= 0) {
        return;
    }
    kill(c->pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Poll(c)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(c->pid, SIGKILL);
            waitpid(c->pid, &c->status, 0);
            c->ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ExitCode(const Child& c) {
    if (WIFEXITED(c.status)) {
        return WEXITSTATUS(c.status);
    }
    return 128 + (WIFSIGNALED(c.status) ? WTERMSIG(c.status) : 0);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// The key=value fields of the simulation's summary line; empty without one.
std::map<std::string, std::string> Summary(const std::string& err) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 9, "sim: end=") != 0) {
            continue;
        }
        std::istringstream words(line.substr(5));
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos) {
                fields[w.substr(0, eq)] = w.substr(eq + 1);
            }
        }
    }
    return fields;
}

void Forward(const char* side, const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        fprintf(stderr, "%s: %s\n", side, line.c_str());
    }
}

unsigned long Field(const std::map<std::string, std::string>& f, const char* key) {
    auto it = f.find(key);
    return it == f.end() ? 0 : strtoul(it->second.c_str(), nullptr, 10);
}

void RemoveTree(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        unlink((dir + "/" + n).c_str());
    }
    rmdir(dir.c_str());
}

} // namespace

int main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    const std::string rx_sim = Find("k2780-rx-sim", K2780_RX_SIM_PATH);
    const std::string tx_sim = Find("k2780-tx-sim", K2780_TX_SIM_PATH);
    const std::string logstat = Find("k2780-logstat", K2780_LOGSTAT_PATH);

    // A fresh air in a private directory; a socket path must be short.
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp && strlen(tmp) < 60 ? tmp : "/tmp";
    std::string pattern = base + "/k2780-sim-link.XXXXXX";
    std::vector<char> dir_buf(pattern.begin(), pattern.end());
    dir_buf.push_back('\0');
    if (!mkdtemp(dir_buf.data())) {
        fprintf(stderr, "k2780-sim-link: cannot make a directory in %s: %s\n", base.c_str(),
                strerror(errno));
        return kExitFailed;
    }
    const std::string dir = dir_buf.data();
    const std::string air = dir + "/air";
    const std::string log = o.log.empty() ? dir + "/rx.log" : o.log;

    // The transmitter's limit is only a safety net: the launcher stops it.
    char safety[32];
    snprintf(safety, sizeof safety, "%g", o.timeout + 10);
    std::string common = "air = " + air + "\nair.bitrate = " + o.bitrate + "\n";
    std::string rx_scn = common + "channel.ber = " + o.ber + "\nchannel.loss = " + o.loss +
                         "\nseed = " + o.seed + "\n";
    if (!o.burst.empty()) {
        rx_scn += "channel.burst = " + o.burst + "\n";
    }
    char limit[64];
    if (o.packets > 0) {
        snprintf(limit, sizeof limit, "end.packets = %lu\n", o.packets);
    } else {
        snprintf(limit, sizeof limit, "end.packets = 0\nend.seconds = %g\n", o.seconds);
    }
    rx_scn += limit;
    std::string tx_scn = common + "end.packets = 0\nend.seconds = " + safety + "\n";
    if (!WriteFile(dir + "/rx.scn", rx_scn) || !WriteFile(dir + "/tx.scn", tx_scn)) {
        fprintf(stderr, "k2780-sim-link: cannot write the scenarios in %s\n", dir.c_str());
        return kExitFailed;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int log_fd = open(log.c_str(), flags, 0644);
    int tx_log_fd = open(o.tx_log.empty() ? "/dev/null" : o.tx_log.c_str(), flags, 0644);
    int rx_err = open((dir + "/rx.err").c_str(), flags, 0644);
    int tx_err = open((dir + "/tx.err").c_str(), flags, 0644);
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || tx_log_fd < 0 || rx_err < 0 || tx_err < 0 || null_in < 0) {
        fprintf(stderr, "k2780-sim-link: cannot write %s: %s\n",
                log_fd < 0 ? log.c_str() : o.tx_log.c_str(), strerror(errno));
        return kExitFailed;
    }

    // The receiver first, so that the first packets find it listening. With
    // --live its log goes through k2780-logstat --live --tee on its way.
    Child rx, tx, live;
    int rx_out = log_fd;
    int pipe_fds[2] = {-1, -1};
    if (o.live) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            fprintf(stderr, "k2780-sim-link: pipe: %s\n", strerror(errno));
            return kExitFailed;
        }
        live.pid = Spawn({logstat, "--live", "--tee", "-o", "/dev/null"}, "", pipe_fds[0], log_fd,
                         STDERR_FILENO);
        rx_out = pipe_fds[1];
    }
    rx.pid = Spawn({rx_sim}, dir + "/rx.scn", null_in, rx_out, rx_err);
    tx.pid = Spawn({tx_sim}, dir + "/tx.scn", null_in, tx_log_fd, tx_err);
    if (o.live) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
    close(log_fd);
    close(tx_log_fd);
    close(rx_err);
    close(tx_err);
    close(null_in);

    std::string failure;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(o.timeout);
    for (;;) {
        if (Poll(&rx)) {
            break;
        }
        if (Poll(&tx)) {
            failure = "the transmitter ended on its own";
            break;
        }
        if (g_interrupted) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            failure = "the run did not end within --timeout";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop(&rx);
    Stop(&tx);
    if (live.pid > 0) {
        waitpid(live.pid, &live.status, 0);
    }

    const std::string rx_text = ReadFile(dir + "/rx.err");
    const std::string tx_text = ReadFile(dir + "/tx.err");
    Forward("rx", rx_text);
    Forward("tx", tx_text);
    const auto rx_sum = Summary(rx_text);
    const auto tx_sum = Summary(tx_text);
    const std::string rx_end = rx_sum.count("end") ? rx_sum.at("end") : "";
    const std::string tx_end = tx_sum.count("end") ? tx_sum.at("end") : "";
    if (failure.empty()) {
        if (rx_end.empty()) {
            failure =
                "the receiver gave no summary (exit status " + std::to_string(ExitCode(rx)) + ")";
        } else if (tx_end.empty()) {
            failure = "the transmitter gave no summary (exit status " +
                      std::to_string(ExitCode(tx)) + ")";
        } else if (!g_interrupted && rx_end != "packets" && rx_end != "seconds") {
            failure = "the receiver's run ended with end=" + rx_end;
        } else if (tx_end != "signal") {
            failure = "the transmitter's run ended with end=" + tx_end;
        } else if (Field(rx_sum, "packets_received") == 0) {
            failure = "the receiver got no packets";
        }
    }
    if (!rx_end.empty()) {
        fprintf(stderr,
                "k2780-sim-link: channel: ber %s, loss %s%s%s, seed %s: transmitter sent %lu "
                "(%lu reached the receiver); receiver read %lu, %lu of them with %lu bits "
                "flipped; lost %lu, not heard %lu\n",
                o.ber.c_str(), o.loss.c_str(), o.burst.empty() ? "" : ", bursts ", o.burst.c_str(),
                o.seed.c_str(), Field(tx_sum, "packets_sent"), Field(tx_sum, "air_sent"),
                Field(rx_sum, "packets_received"), Field(rx_sum, "packets_with_errors"),
                Field(rx_sum, "bits_flipped"), Field(rx_sum, "air_lost"),
                Field(rx_sum, "air_not_heard"));
    }

    // The summary of the receiver's log.
    std::vector<std::string> summary_cmd = {logstat};
    if (o.json) {
        summary_cmd.push_back("--json");
    }
    // A log of its own is named; a temporary one comes on standard input.
    if (!o.log.empty()) {
        summary_cmd.push_back(log);
    }
    fflush(stdout);
    fflush(stderr);
    Child summary;
    int in = open(o.log.empty() ? log.c_str() : "/dev/null", O_RDONLY | O_CLOEXEC);
    summary.pid = Spawn(summary_cmd, "", in, STDOUT_FILENO, STDERR_FILENO);
    close(in);
    waitpid(summary.pid, &summary.status, 0);
    if (failure.empty() && ExitCode(summary) != 0) {
        failure = "k2780-logstat ended with status " + std::to_string(ExitCode(summary));
    }

    RemoveTree(dir, {"air", "rx.scn", "tx.scn", "rx.err", "tx.err", "rx.log"});
    if (g_interrupted) {
        fprintf(stderr, "k2780-sim-link: interrupted\n");
        return kExitInterrupted;
    }
    if (!failure.empty()) {
        fprintf(stderr, "k2780-sim-link: the run did not work: %s\n", failure.c_str());
        return kExitFailed;
    }
    return kExitOk;
}
