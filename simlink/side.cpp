/*
 * Prepares the two sides of a run: a SideSetup becomes scenario text, is written to rx.scn or
 * tx.scn in the work directory, and a command that points to that file is returned for the caller
 * to start. Both starters use the same scenario text; one runs the side's program directly, the
 * other hands it to a launcher as an argument. On failure *error is set and the command returned
 * is empty.
 */
#include "side.h"

#include <cstdio>
#include <unistd.h>

#include "host/temp_dir.h"

namespace simlink {

const char* side_name(Role role) {
    return role == Role::Receiver ? "rx" : "tx";
}

std::string SimulatedPiStarter::scenario(const SideSetup& setup) {
    std::string text = "air = " + setup.air + "\nair.bitrate = " + setup.bitrate +
                       "\nboard = " + setup.board + "\n";
    // The channel acts at the receiving end, so the transmitter's scenario carries no channel
    // settings or seed.
    if (setup.role == Role::Receiver) {
        text += "channel.ber = " + setup.ber + "\nchannel.loss = " + setup.loss +
                "\nseed = " + setup.seed + "\n";
        if (!setup.burst.empty()) {
            text += "channel.burst = " + setup.burst + "\n";
        }
    }
    // Each side ends once the other has; the transmitter at its time, or
    // when the receiver, its packets read, asks it to.
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.9g", setup.seconds);
    text += "end.with_peer = yes\nend.packets = " + std::to_string(setup.packets) +
            "\nend.seconds = " + seconds + "\n";
    if (setup.real_time) {
        text += "pace = real\n";
    }
    return text;
}

k2780host::Command SimulatedPiStarter::command(const SideSetup& setup, std::string* error) const {
    const std::string path = setup.work_dir + "/" + side_name(setup.role) + ".scn";
    if (!k2780host::write_file(path, scenario(setup))) {
        *error = "cannot write the scenario " + path;
        return {};
    }
    k2780host::Command c =
        k2780host::program(setup.role == Role::Receiver ? rx_program_ : tx_program_);
    c.end_signals_held = true; // a stop at once still ends with the summary
    c.scenario = path;
    c.out = setup.out;
    c.err = setup.err;
    return c;
}

k2780host::Command VirtualPiStarter::command(const SideSetup& setup, std::string* error) const {
    const std::string path = setup.work_dir + "/" + side_name(setup.role) + ".scn";
    if (!k2780host::write_file(path, SimulatedPiStarter::scenario(setup))) {
        *error = "cannot write the scenario " + path;
        return {};
    }
    // The directory is the path up to the last slash: "/tmp/run/air" gives "/tmp/run".
    const std::string air_dir = setup.air.substr(0, setup.air.rfind('/'));
    // Root gives the directory to the unprivileged user before the launch, so that programs
    // running as that user can create files in it. Otherwise ownership stays as it is.
    if (geteuid() == 0 &&
        chown(air_dir.c_str(), k2780host::kUnprivilegedId, k2780host::kUnprivilegedId) != 0) {
        *error = "cannot hand the air's directory " + air_dir + " to the programs' user";
        return {};
    }
    k2780host::Command c =
        k2780host::program(launcher_, {setup.role == Role::Receiver ? rx_program_ : tx_program_});
    c.scenario = path;
    c.out = setup.out;
    c.err = setup.err;
    return c;
}

} // namespace simlink
