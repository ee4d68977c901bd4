// A program on a "Pi" through the remote scripts, with ssh and sudo
// stand-ins that run them on this machine: the start, the looks, and the
// stop by the recorded pid, which never signals another process that has
// that pid now.
#include "linkrun/remote.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/process.h"
#include "host/temp_dir.h"

namespace {

using k2780host::Clock;

class RemoteProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        mkdir(dir_.file("bin").c_str(), 0755);
        // ssh runs its last argument, the remote command line, here.
        write_exec(dir_.file("bin/ssh"),
                   "#!/bin/sh\nfor a; do last=$a; done\nexec sh -c \"$last\"\n");
        write_exec(dir_.file("bin/sudo"), "#!/bin/sh\n[ \"$1\" != -n ] || shift\nexec \"$@\"\n");
        const char* path = getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        setenv("PATH", (dir_.file("bin") + ":" + old_path_).c_str(), 1);
        ssh_.program = dir_.file("bin/ssh");
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        for (long pid : started_) {
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    static void write_exec(const std::string& path, const std::string& text) {
        ASSERT_TRUE(k2780host::write_file(path, text));
        chmod(path.c_str(), 0755);
    }
    long start(const linkrun::RemoteProgram& p) {
        std::string why;
        const long pid = p.start("sleep 30", &why);
        EXPECT_GT(pid, 0) << why;
        started_.push_back(pid);
        return pid;
    }

    k2780host::TempDir dir_{"k2780-remote-test"};
    std::string old_path_;
    linkrun::Ssh ssh_;
    std::vector<long> started_;
};

TEST_F(RemoteProgramTest, StopsTheRecordedProgramAndNoOtherWithItsPid) {
    const linkrun::Remote pi(ssh_, "pi");
    const linkrun::RemoteProgram ours{&pi, dir_.file("run-1"), "rx"};
    const long pid = start(ours);
    int status = 0;
    uint64_t next = 0;
    std::string why;
    ASSERT_TRUE(ours.look(0, 1000, dir_.file("look.gz"), &next, &status, &why)) << why;
    EXPECT_EQ(status, -1);
    ASSERT_TRUE(ours.stop(&status, &why)) << why;
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);

    // The pid recorded now belongs to another process (a pid used again
    // after the program ended): the stop leaves it alone.
    const linkrun::RemoteProgram reused{&pi, dir_.file("run-2"), "rx"};
    const long program = start(reused);
    k2780host::Process other(k2780host::system_program("sleep", {"30"}));
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(
        k2780host::write_file(dir_.file("run-2/rx.pid"), std::to_string(other.pid()) + "\n"));
    ASSERT_TRUE(reused.stop(&status, &why)) << why;
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(other.running());
    EXPECT_EQ(kill(static_cast<pid_t>(program), 0), 0);
}

} // namespace
