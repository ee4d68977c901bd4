// One side of a link run, whatever Pi it is: started, looked at as its log
// grows, stopped, its files fetched. The runner (run.h) drives every kind
// through the same steps.
#ifndef K2780_LINKRUN_SIDE_H
#define K2780_LINKRUN_SIDE_H

#include <memory>
#include <string>

#include "host/process.h"
#include "host/run_ids.h"
#include "log_watch.h"
#include "remote.h"
#include "settings.h"

namespace linkrun {

class Side {
  public:
    Side(Role role, std::string name) : role_(role), name_(std::move(name)) {}
    virtual ~Side() = default;
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    Role role() const {
        return role_;
    }
    // "rx-pi (receiver)", "sim (transmitter)".
    std::string name() const {
        return name_ + " (" + role_name(role_) + ")";
    }
    const std::string& where() const {
        return name_;
    }
    // The side ends by itself on virtual time (the transmitter at the run's
    // length, a receiver after it); otherwise it is stopped by the wall
    // clock.
    virtual bool virtual_time() const = 0;

    // Starts the program; false with *why when it did not start.
    virtual bool start(std::string* why) = 0;
    // What identifies the started program in messages ("pid 123, run
    // directory ...").
    virtual std::string started_text() const = 0;
    // Feeds what the log has gained to watch(); false when it could not be
    // read this time (*why).
    virtual bool look(std::string* why) = 0;
    // Looks have failed so often that the side counts as lost.
    virtual bool lost() const {
        return false;
    }
    // Asks the program to end and waits for it (killed when it does not).
    virtual bool stop(std::string* why) = 0;
    // The log (compressed, gz_file) and the program's standard error
    // (err_file), as they are now.
    virtual bool fetch(const std::string& gz_file, const std::string& err_file,
                       std::string* why) = 0;

    // The program's exit status once it has ended (as a look or the stop
    // found it), -1 while it runs.
    int status() const {
        return status_;
    }
    bool ended() const {
        return status_ >= 0;
    }
    const LogWatch& watch() const {
        return watch_;
    }

  protected:
    LogWatch watch_;
    int status_ = -1;

  private:
    Role role_;
    std::string name_;
};

// The programs a simulated or virtual side runs.
struct LocalPrograms {
    std::string rx_sim, tx_sim;   // the -sim programs
    std::string launcher;         // k2780-virtual-pi
    std::string rx_real, tx_real; // the real-library programs
};

// A simulated or virtual Pi on this PC, on the run's simulated air: its
// scenario (the air, the board, the channel, how it ends) written from the
// settings, its log and standard error written by the program into files.
class LocalSide : public Side {
  public:
    struct Setup {
        SideChoice choice;
        Role role = Role::Receiver;
        Channel channel;      // a receiver's
        std::string air;      // the air's socket path
        std::string work_dir; // for its scenario
        std::string id;       // names its scenario there: "rx", "rx-2", "tx"
        std::string log, err; // where its output goes
        // Several receivers on the air: a receiver's number (from 1), the
        // transmitter's count of them; 0: one receiver, a two-sided air.
        int receiver = 0;
        int receivers = 0;
    };
    LocalSide(const Settings& settings, const LocalPrograms& programs, Setup setup);
    ~LocalSide() override;

    bool virtual_time() const override {
        return true;
    }
    bool start(std::string* why) override;
    std::string started_text() const override;
    bool look(std::string* why) override;
    bool stop(std::string* why) override;
    bool fetch(const std::string& gz_file, const std::string& err_file, std::string* why) override;

    // The scenario of a side.
    static std::string scenario(const Settings& settings, Role role, const Channel& channel,
                                const std::string& air, const std::string& board);
    // The board the side follows.
    const std::string& board() const {
        return board_;
    }
    const std::string& log_path() const {
        return setup_.log;
    }
    // Its standard error, once it has ended.
    std::string err_text() const;

  private:
    bool share_air(const std::string& dir, std::string* why);

    Settings settings_;
    LocalPrograms programs_;
    Setup setup_;
    std::string board_;
    // The group of the link's air, when this side gave it (held until the
    // program has ended: declared before it).
    std::unique_ptr<k2780host::RunId> air_group_;
    std::unique_ptr<k2780host::Process> process_;
    int log_fd_ = -1;
};

// A Pi over ssh: the program detached in a run directory there.
class SshSide : public Side {
  public:
    SshSide(const Remote* remote, Role role, std::string run_dir, std::string command,
            std::string scratch_dir);

    bool virtual_time() const override {
        return false;
    }
    bool start(std::string* why) override;
    std::string started_text() const override;
    bool look(std::string* why) override;
    bool lost() const override;
    bool stop(std::string* why) override;
    bool fetch(const std::string& gz_file, const std::string& err_file, std::string* why) override;

    const RemoteProgram& program() const {
        return program_;
    }

  private:
    RemoteProgram program_;
    std::string command_;
    std::string scratch_;
    long pid_ = 0;
    uint64_t offset_ = 0;
    int failures_ = 0;
};

} // namespace linkrun

#endif
