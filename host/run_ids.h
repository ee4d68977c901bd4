// User and group ids of their own for the runs a root caller starts (each
// program on a virtual Pi, and the air a link's virtual Pis share), so that
// no run's program reaches another's processes or files, nor those of
// anything else running as nobody.
//
// The ids come from kRunIdFirst ... kRunIdFirst + kRunIdCount - 1
// (0x78000000 ...), which no account uses: above the distribution's users
// (login.defs: UID_MAX 60000) and the subordinate ids useradd hands out
// (SUB_UID_MAX 600100000), outside systemd's ranges (its container range
// 524288...1879048191, which systemd-nspawn allocates from, and its foreign
// range 2147352576...2147418111) and below 2^31, where setfsuid and devpts
// have trouble.
//
// An id is held through a lock file of its own in /run/k2780-run-ids (root's,
// cleared at boot), taken with flock: two runs never hold the same one. The
// lock goes with the holder however it ends, SIGKILL included; an id some
// process still has (a user, group or supplementary group of it in /proc),
// or that the passwd or group database names, is passed over. The ids are
// given round the range, so that a freed one comes back as late as it can.
#ifndef K2780_HOST_RUN_IDS_H
#define K2780_HOST_RUN_IDS_H

#include <sys/types.h>

#include <string>

namespace k2780host {

inline constexpr unsigned kRunIdFirst = 0x78000000u; // 2013265920
inline constexpr unsigned kRunIdCount = 65536;

inline bool is_run_id(unsigned id) {
    return id >= kRunIdFirst && id - kRunIdFirst < kRunIdCount;
}

// One id of the range, held from acquire() until destruction (or the end
// of the process). Root only.
class RunId {
  public:
    RunId() = default;
    ~RunId();
    RunId(const RunId&) = delete;
    RunId& operator=(const RunId&) = delete;

    // Takes a free id for a use (a word its lock file keeps: "user" for a
    // program's, "air" for the group of a link's air); false, with *why,
    // when none can be had.
    bool acquire(const std::string& use, std::string* why);
    bool held() const {
        return fd_ >= 0;
    }
    unsigned id() const {
        return id_;
    }

  private:
    int fd_ = -1;
    unsigned id_ = 0;
    std::string path_;
};

// Whether a process has the id as a user, group or supplementary group.
bool id_in_use(unsigned id);

// Whether a RunId holds the id for the use now (in this process or another).
bool id_held(unsigned id, const std::string& use);

} // namespace k2780host

#endif
