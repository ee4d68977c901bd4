/*
 * Runs a program as a child process and returns its exit status with what it wrote. run() takes
 * the words from command(), forks, waits for the child to end, then reads and unlinks the two
 * files from temp_path() that caught its output. Files cannot fill up and block the child as a
 * pipe nobody reads would. sim_summary() turns the closing line of such text into a map.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace logstat_test {

std::string temp_path(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/logstat_test_" + std::to_string(getpid()) + "_" +
           name;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> command(const std::vector<std::string>& argv) {
    std::vector<std::string> words;
    const std::string emulator = K2780_EMULATOR;
    if (!emulator.empty()) {
        words.push_back(emulator);
    }
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

Result run(const std::vector<std::string>& argv, const std::string& stdin_path,
           const std::map<std::string, std::string>& env) {
    static int serial = 0;
    const std::string out_path = temp_path("out" + std::to_string(serial));
    // Both names use the same number; the increment here gives the next run new ones.
    const std::string err_path = temp_path("err" + std::to_string(serial++));
    const std::vector<std::string> words = command(argv);
    std::vector<char*> args;
    for (const std::string& a : words) {
        // These pointers lead into words, which must stay unchanged until execv().
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) {
            // _exit() skips the exit handlers and stdio buffers copied from the parent.
            _exit(125);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& [k, v] : env) {
            setenv(k.c_str(), v.c_str(), 1);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    // Killed by signal 11 gives 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

std::map<std::string, std::string> sim_summary(const std::string& err) {
    std::map<std::string, std::string> m;
    const std::size_t at = err.rfind("sim: end=");
    if (at == std::string::npos) {
        return m;
    }
    // Skipping 5 characters drops "sim: ", so "end" becomes a key too. For "sim: end=x a=1" and a
    // newline at 14, the length is 14 - 0 - 5 = 9. With no newline the length is huge and substr()
    // stops at the end of the text.
    std::istringstream line(err.substr(at + 5, err.find('\n', at) - at - 5));
    std::string field;
    while (line >> field) {
        const std::size_t eq = field.find('=');
        if (eq != std::string::npos) {
            m[field.substr(0, eq)] = field.substr(eq + 1);
        }
    }
    return m;
}

} // namespace logstat_test
