/*
 * Gives tests temporary files and a way to run a child process, both using one directory made on
 * first need and left in place afterwards. A run builds the child's environment and argument
 * arrays, spawns it, waits for it, then reads its two output files back and removes them. With
 * files instead of pipes, the child cannot block on a full pipe while the parent waits.
 */
#include "run_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vpi_test {

namespace {

const std::string& temp_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/k2780-vpi-test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // mkdtemp creates the directory with mode 0700; other users need 0755 to reach the files
        // in it.
        chmod(tmpl, 0755);
        return std::string(tmpl);
    }();
    return dir;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

std::string temp_file(const std::string& name, const std::string& content) {
    const std::string path = temp_dir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), 0644);
    return path;
}

Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    static unsigned counter = 0;
    const std::string base = temp_dir() + "/run" + std::to_string(++counter);
    const std::string out_path = base + ".out", err_path = base + ".err";

    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        bool replaced = false;
        for (const auto& n : env) {
            // Compares names up to and including '=', so "PATH=/x" replaces "PATH=/bin" (5
            // characters compared) but not "PATHEXT=a". Each entry of env must contain '='.
            if (v.compare(0, n.find('=') + 1, n, 0, n.find('=') + 1) == 0) {
                replaced = true;
            }
        }
        if (!replaced) {
            vars.push_back(v);
        }
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) {
        // The pointers borrow from argv and vars, which must stay unchanged until the spawn.
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    for (const auto& v : vars) {
        cenv.push_back(const_cast<char*>(v.c_str()));
    }
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    // No PATH search is done, so argv[0] must be a path. Failure comes back as the error number,
    // and status then stays -1.
    const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    Result r;
    if (rc != 0) {
        r.err = std::string("posix_spawn: ") + std::strerror(rc);
        return r;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGTERM (15) gives 143.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

} // namespace vpi_test
