/*
 * Drives a program on another host through ssh, one shell script per call. A run lives in a
 * directory there, where files named after the role hold its log, errors, pid, start time and exit
 * status; no state of the run is kept on this side. A detached watcher writes these files, and
 * later calls read them, so a lost connection does not end the run. The order is start, then look
 * as often as wanted, then stop, and remove once a status exists.
 */
#include "remote.h"

#include <cstdlib>
#include <sstream>

namespace linkrun {

namespace {

constexpr std::chrono::seconds kShortCall{30};
// A stop waits up to 10 s for the program to end after SIGTERM, 3 s more
// after SIGKILL.
constexpr std::chrono::seconds kStopCall{45};

// Gives every whole line its newline back and adds the unfinished rest as it is, so text without a
// final newline does not gain one.
std::string join_lines(const k2780host::RunResult& r) {
    std::string text;
    for (const std::string& l : r.lines) {
        text += l;
        text += '\n';
    }
    return text + r.tail;
}

// The value of "KEY=" in a line of "TAG KEY=VALUE ..." on standard error.
bool tagged_value(const std::string& err, const std::string& tag, const std::string& key,
                  std::string* value) {
    // Standard error can also carry messages from ssh or sudo, so lines without the tag are passed
    // over; the first tagged line decides.
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, tag.size() + 1, tag + " ") != 0) {
            continue;
        }
        const std::size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) {
            return false;
        }
        // The 2 stands for the blank and the "=". In "k2780-link-stop status=0" the blank is at
        // 15, so the value starts at 15 + 6 + 2 = 23. For the last value no blank follows, and
        // substr stops at the line's end.
        const std::size_t from = at + key.size() + 2;
        *value = line.substr(from, line.find(' ', from) - from);
        return true;
    }
    return false;
}

// The scripts print "-" while there is no exit status; that, like any text not made of digits
// alone, becomes -1.
int status_value(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return atoi(text.c_str());
}

// The name is relative and goes into the scripts unquoted: each script must change to the run
// directory first, and the role must hold no character that means something to the shell.
std::string file_of(const RemoteProgram& p, const char* ext) {
    return p.role + ext;
}

} // namespace

// Takes the last line of standard error, where a failing command usually names its reason, below
// any warnings. With nothing there, the status has to speak: run() sets -1 for a timeout.
std::string RemoteResult::why() const {
    std::string text = err;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    const std::size_t nl = text.rfind('\n');
    text = nl == std::string::npos ? text : text.substr(nl + 1);
    if (text.empty()) {
        return status < 0 ? "no answer in time" : "exit status " + std::to_string(status);
    }
    return text;
}

// Nothing is special to sh within single quotes except the quote itself, so that one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

RemoteResult Remote::run(const std::string& script, Clock::duration timeout,
                         const std::string& out_file) const {
    // The caller's options come first because ssh keeps the first value it gets for an option;
    // they win over the ones added below.
    std::vector<std::string> args = ssh_.options;
    // Never a question: a password or a new host key would wait for ever.
    args.insert(args.end(), {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                             "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3"});
    // Calls to one host then share a connection, which outlives each call by persist_seconds.
    // close_connections() has to build the same ControlPath to find it.
    if (!ssh_.control_dir.empty()) {
        args.insert(args.end(),
                    {"-o", "ControlMaster=auto", "-o", "ControlPath=" + ssh_.control_dir + "/%C",
                     "-o", "ControlPersist=" + std::to_string(ssh_.persist_seconds)});
    }
    // ssh hands the command to the login shell as one string. The quoting brings the script
    // through that shell whole, and sh -c runs it in sh whatever the login shell is.
    args.insert(args.end(), {host_, "sh -c " + sh_quote(script)});
    k2780host::Command c = k2780host::system_program(ssh_.program, args);
    // Compressed logs go straight to a file, since they are not text to be split into lines.
    if (!out_file.empty()) {
        c.out = k2780host::Stream::file(out_file);
    }
    const k2780host::RunResult r = k2780host::run(c, timeout);
    RemoteResult result;
    result.status = r.timed_out ? -1 : r.status;
    result.out = join_lines(r);
    result.err = r.err;
    return result;
}

// Ends the shared connections before their time is up. Without a control directory there are none.
// The result is ignored, as a host whose connection has already gone is no error.
void close_connections(const Ssh& ssh, const std::vector<std::string>& hosts) {
    if (ssh.control_dir.empty()) {
        return;
    }
    for (const std::string& host : hosts) {
        std::vector<std::string> args = ssh.options;
        args.insert(args.end(), {"-o", "BatchMode=yes", "-o",
                                 "ControlPath=" + ssh.control_dir + "/%C", "-O", "exit", host});
        k2780host::Command c = k2780host::system_program(ssh.program, args);
        c.err = k2780host::Stream::null();
        k2780host::run(c, kShortCall);
    }
}

HostFacts check_host(const Remote& remote, const std::string& remote_dir,
                     const std::string& spi_device) {
    const std::string dir = sh_quote(remote_dir);
    // Every probe reports by a KEY=VALUE line and stands in its own if, so one that fails still
    // lets the next ones run. sudo gets -n because nobody is there to type a password.
    const std::string script =
        "echo reachable=yes\n"
        "if p=$(dpkg-query -W -f='${db:Status-Abbrev}|${Version}' " +
        std::string(kPackage) +
        " 2>&1); then echo \"package=$p\"; else echo \"nopackage=$(echo \"$p\" | tail -n 1)\"; fi\n"
        "if [ -e " +
        sh_quote(spi_device) +
        " ]; then echo spi=yes; else echo spi=no; fi\n"
        "if ! command -v sudo >/dev/null 2>&1; then echo sudo=missing; elif sudo -n true "
        ">/dev/null 2>&1; then echo sudo=yes; else echo sudo=no; fi\n"
        "if e=$(mkdir -p " +
        dir + " 2>&1); then echo \"dir=$(cd " + dir + " && pwd)\"; echo \"free_kb=$(df -Pk " + dir +
        " | awk 'NR == 2 { print $4 }')\"; "
        "else echo \"nodir=$e\"; fi\n";
    const RemoteResult r = remote.run(script, kShortCall);
    HostFacts f;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Split at the first "=", so a value may contain more of them. Lines without one, such as
        // a login greeting, are skipped.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "reachable") {
            f.reachable = true;
        } else if (key == "package") {
            const std::size_t bar = value.find('|');
            const std::string state = value.substr(0, bar);
            // dpkg's abbreviation is wider than two characters, "ii " for an installed package, so
            // only its start is compared. "ii |1.2" gives version 1.2; a removed package with its
            // configuration left has "rc " and goes to version_why.
            if (state.compare(0, 2, "ii") == 0 && bar != std::string::npos) {
                f.version = value.substr(bar + 1);
            } else {
                f.version_why = "dpkg status \"" + state + "\"";
            }
        } else if (key == "nopackage") {
            f.version_why = value;
        } else if (key == "spi") {
            f.spi = value == "yes";
        } else if (key == "sudo") {
            f.sudo = value == "yes";
            f.sudo_missing = value == "missing";
        } else if (key == "dir") {
            f.dir = value;
        } else if (key == "nodir") {
            f.dir_why = value;
        } else if (key == "free_kb") {
            // df -Pk counts in units of 1024 bytes: 2048 becomes 2097152. An empty answer gives
            // -1, which differs from a full disk's 0.
            f.free_bytes = value.empty() ? -1 : atoll(value.c_str()) * 1024;
        }
    }
    // The script prints this line before any probe, so its absence means that the shell there
    // never ran.
    if (!f.reachable) {
        f.unreachable_why = r.why();
    }
    return f;
}

// Returns the recorded pid, or 0 with the reason in why. The start time is written before the pid,
// and the pid file is renamed into place, so whoever sees a pid file finds it complete and
// .started beside it. The sed drops the pid and the name, which may hold blanks; the 20th field
// left is field 22 of stat, the start time.
long RemoteProgram::start(const std::string& command, std::string* why) const {
    const std::string log = file_of(*this, ".log"), err = file_of(*this, ".err"),
                      pid = file_of(*this, ".pid"), started = file_of(*this, ".started"),
                      status = file_of(*this, ".status");
    // The watcher: starts the program with its output in the run directory,
    // records its pid and start time, and its exit status when it ends.
    const std::string watcher = "sudo -n " + command + " > " + log + " 2> " + err +
                                " < /dev/null &\n"
                                "pid=$!\n"
                                "sed 's/.*) //' /proc/$pid/stat | cut -d ' ' -f 20 > " +
                                started + "\necho $pid > " + pid + ".new && mv " + pid + ".new " +
                                pid + "\nwait $pid\necho $? > " + status + ".new && mv " + status +
                                ".new " + status + "\n";
    // A directory with a pid file is refused, so no run overwrites another's files. setsid and the
    // redirections free the watcher from the ssh session, which could not close otherwise. The
    // loop waits at most 100 times 0.05 s, 5 s, for the pid; if none came, cat fails and so does
    // the call.
    const std::string script = "set -e\nmkdir -p " + sh_quote(dir) + "\ncd " + sh_quote(dir) +
                               "\n[ ! -e " + pid + " ] || { echo 'this run directory has a " +
                               role +
                               " already' >&2; exit 1; }\n"
                               "setsid -f sh -c " +
                               sh_quote(watcher) +
                               " > /dev/null 2>&1 < /dev/null\n"
                               "i=0\nwhile [ ! -s " +
                               pid +
                               " ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done\n"
                               "cat " +
                               pid + "\n";
    const RemoteResult r = remote->run(script, kShortCall);
    // atol gives 0 for empty or non-numeric output, so the one test below covers both.
    const long p = atol(r.out.c_str());
    if (r.status != 0 || p <= 0) {
        *why = r.status == 0 ? "no pid recorded" : r.why();
        return 0;
    }
    return p;
}

// Copies at most limit bytes of the log from offset into gz_file and sets next to where the
// following look starts. With 1000 bytes, offset 600 and limit 300, next is 900, and then 1000.
// The program may have ended while bytes remain, so a status alone does not mean that the log is
// read to its end. A status of -1 means none is recorded yet.
bool RemoteProgram::look(uint64_t offset, uint64_t limit, const std::string& gz_file,
                         uint64_t* next, int* status, std::string* why) const {
    const std::string off = std::to_string(offset);
    // The answer goes to standard error because standard output carries the gzip data. tail counts
    // bytes from 1, hence the + 1, and head holds to the size measured before, although the log
    // may have grown since.
    const std::string script =
        "cd " + sh_quote(dir) +
        " || exit 3\n"
        // the status first: once it is there, the size is final
        "st=-\n[ ! -e " +
        file_of(*this, ".status") + " ] || st=$(cat " + file_of(*this, ".status") +
        ")\ns=$(stat -c %s " + file_of(*this, ".log") + ")\nn=$((s - " + off +
        "))\n[ $n -ge 0 ] || n=0\n[ $n -le " + std::to_string(limit) +
        " ] || n=" + std::to_string(limit) + "\necho \"k2780-link-look next=$((" + off +
        " + n)) status=$st\" >&2\n"
        "tail -c +$((" +
        off + " + 1)) " + file_of(*this, ".log") + " | head -c $n | gzip -1\n";
    const RemoteResult r = remote->run(script, kShortCall, gz_file);
    std::string n, st;
    // The exit status is that of gzip, the last of the pipe, so the tagged values are required as
    // well.
    if (r.status != 0 || !tagged_value(r.err, "k2780-link-look", "next", &n) ||
        !tagged_value(r.err, "k2780-link-look", "status", &st)) {
        *why = r.why();
        return false;
    }
    *next = strtoull(n.c_str(), nullptr, 10);
    *status = status_value(st);
    return true;
}

// Also succeeds for a program that has already ended, and then only reads its status. True means
// that the script answered: status is still -1 if none was recorded within both waits.
bool RemoteProgram::stop(int* status, std::string* why) const {
    const std::string pid = file_of(*this, ".pid"), st = file_of(*this, ".status");
    const std::string script =
        "cd " + sh_quote(dir) +
        " || exit 3\n"
        "pid=$(cat " +
        pid +
        " 2>/dev/null || true)\n"
        "ended() { [ -e " +
        st +
        " ]; }\n"
        // the recorded process, not another one that has its pid now
        "ours() { [ -n \"$pid\" ] && now=$(sed 's/.*) //' /proc/$pid/stat 2>/dev/null | "
        "cut -d ' ' -f 20) && [ -n \"$now\" ] && [ \"$now\" = \"$(cat " +
        file_of(*this, ".started") +
        ")\" ]; }\n"
        "await() { i=0; while ! ended && [ $i -lt $1 ]; do sleep 0.1; i=$((i + 1)); done; }\n"
        "if ! ended && ours; then sudo -n kill -TERM \"$pid\"; await 100; fi\n"
        "if ! ended && ours; then sudo -n kill -KILL \"$pid\"; await 30; fi\n"
        "s=-\n! ended || s=$(cat " +
        st + ")\necho \"k2780-link-stop status=$s\" >&2\n";
    const RemoteResult r = remote->run(script, kStopCall);
    std::string s;
    if (r.status != 0 || !tagged_value(r.err, "k2780-link-stop", "status", &s)) {
        *why = r.why();
        return false;
    }
    *status = status_value(s);
    return true;
}

// The shell leaves the directory before deleting it. The path is then resolved from the parent, so
// dir has to be absolute, as the pwd reported to check_host() is.
bool RemoteProgram::remove(std::string* why) const {
    // Only a run directory of this tool, whose program has ended.
    const std::string script = "cd " + sh_quote(dir) + " && [ -e " + file_of(*this, ".status") +
                               " ] && cd .. && rm -rf " + sh_quote(dir) + "\n";
    const RemoteResult r = remote->run(script, kShortCall);
    if (r.status != 0) {
        *why = r.why();
        return false;
    }
    return true;
}

// Copies the whole log compressed and then the errors as plain text; the originals stay until
// remove(). If the second copy fails, gz_file is already written.
bool RemoteProgram::fetch(const std::string& gz_file, const std::string& err_file,
                          std::string* why) const {
    // A long log takes its time to compress on a Pi: no limit but the safety net's hours.
    const RemoteResult r =
        remote->run("cd " + sh_quote(dir) + " && gzip -c " + file_of(*this, ".log"),
                    std::chrono::hours(12), gz_file);
    if (r.status != 0) {
        *why = r.why();
        return false;
    }
    const RemoteResult e = remote->run("cd " + sh_quote(dir) + " && cat " + file_of(*this, ".err"),
                                       kShortCall, err_file);
    if (e.status != 0) {
        *why = e.why();
        return false;
    }
    return true;
}

} // namespace linkrun
