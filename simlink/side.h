// The two sides of a simulated link and how each is started. A starter
// turns what the launcher wants of a side (its role, the air, the channel,
// where its log goes) into a command; the launcher runs, watches and stops
// the sides the same way whatever started them.
#ifndef K2780_SIMLINK_SIDE_H
#define K2780_SIMLINK_SIDE_H

#include <string>

#include "host/process.h"
#include "options.h"

namespace simlink {

enum class Role { Receiver, Transmitter };

const char* side_name(Role role); // "rx" or "tx"

// What the launcher wants of one side.
struct SideSetup {
    Role role = Role::Receiver;
    std::string air;     // the air's socket path
    std::string bitrate; // on the air, bit/s
    // Receiver: the channel it hears through.
    std::string ber = "0", loss = "0", burst, seed = "1";
    // How the side ends, in virtual time: the transmitter at `seconds`, the
    // receiver after `packets` (it asks the transmitter to end first); each
    // ends once the other has (0: no limit of its own).
    double seconds = 0;
    unsigned long packets = 0;
    // The Pi whose timing the sides follow; virtual time paced to the wall
    // clock.
    std::string board = "pi3";
    bool real_time = false;
    std::string work_dir;  // for the side's own files (a scenario, ...)
    k2780host::Stream out; // the side's log
    k2780host::Stream err; // its own lines
};

class SideStarter {
  public:
    virtual ~SideStarter() = default;
    // The command of the side; empty argv with *error set when it cannot be
    // made.
    virtual k2780host::Command command(const SideSetup& setup, std::string* error) const = 0;
};

// Each side a program linked with the simulated Pi (k2780-rx-sim,
// k2780-tx-sim), its scenario written into the work directory.
class SimulatedPiStarter : public SideStarter {
  public:
    SimulatedPiStarter(std::string rx_program, std::string tx_program)
        : rx_program_(std::move(rx_program)), tx_program_(std::move(tx_program)) {}
    k2780host::Command command(const SideSetup& setup, std::string* error) const override;

    // The scenario of a side.
    static std::string scenario(const SideSetup& setup);

  private:
    std::string rx_program_, tx_program_;
};

// Each side a program linked with the real bcm2835 library (k2780-rx,
// k2780-tx) on a virtual Pi of k2780-virtual-pi, with the same scenario. As
// root the programs run as user 65534, so the air's directory is handed to
// that user.
class VirtualPiStarter : public SideStarter {
  public:
    VirtualPiStarter(std::string launcher, std::string rx_program, std::string tx_program)
        : launcher_(std::move(launcher)), rx_program_(std::move(rx_program)),
          tx_program_(std::move(tx_program)) {}
    k2780host::Command command(const SideSetup& setup, std::string* error) const override;

  private:
    std::string launcher_, rx_program_, tx_program_;
};

} // namespace simlink

#endif
