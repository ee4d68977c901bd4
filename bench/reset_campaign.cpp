/*
 * Finds out what each program does when the transceiver resets, trying one frame per run. For each
 * role a run without faults comes first, because its bus log supplies the frames to reset after;
 * each chosen frame becomes a job. A job writes its scenario, runs the program, has check_end name
 * the end, and then judge() works out from the printed lines how the program reacted, calling
 * check_packets() when the packet loop was reached. After all jobs have finished, the results are
 * printed one by one and then grouped by outcome.
 */
#include "reset_campaign.h"

#include <cstdio>
#include <map>

#include "bus_log.h"
#include "host/line_format.h"

namespace campaign {

namespace {

const char* role_name(Role role) {
    return role == Role::Receiver ? "rx" : "tx";
}

// The frames of a run without faults, from its bus log.
std::vector<Frame> probe_frames(const Options& o, const std::string& program, Role role) {
    const std::string base = o.work + "/probe-" + role_name(role);
    write_or_exit(base + ".scn", "end.packets = 1\nend.idle_ms = " + std::to_string(o.idle_ms) +
                                     "\nbuslog = " + base + ".bus\n");
    const Run run = run_sim(program, base + ".scn", o.timeout_s);
    // Without a normal run there is no list of frames to work from, so the campaign stops here and
    // does not count this as one failed job.
    if (run.end() != "packets") {
        fprintf(stderr, "campaign: the run without faults of %s ended with end=%s\n",
                program.c_str(), run.end().c_str());
        exit(1);
    }
    return read_frames(base + ".bus");
}

// reset_campaign fills this by position, so the order of the fields must match its initialiser.
// The frame number counts from 1.
struct ResetJob {
    const Options* o;
    std::string program;
    Role role;
    unsigned long frame;
    std::string what;
    // Results.
    std::string did, ended;
    Verdict v;

    void run() {
        // Role and frame together make the name unique, so jobs running at the same time do not
        // write to the same file.
        const std::string path =
            o->work + "/reset-" + role_name(role) + "-" + std::to_string(frame) + ".scn";
        // Three packets leave some to come after a reset during the first one. The call limit ends
        // a program stuck polling, so that check_end can name the wait.
        write_or_exit(path, "reset.after_frame = " + std::to_string(frame) +
                                "\nend.packets = 3\nend.idle_ms = " + std::to_string(o->idle_ms) +
                                "\nend.calls = 200000\nbusy.high_reads = 1\n");
        const Run r = run_sim(program, path, o->timeout_s);
        ended = check_end(r, role, &v);
        // A run in which the reset did not happen proves nothing. A missing summary field reads as
        // -1 and fails here too.
        if (r.sum("resets") != 1) {
            v.fail("the sim made " + std::to_string(r.sum("resets")) + " resets, not 1");
        }
        judge(r);
    }

    // What the program made of the reset, from its output.
    void judge(const Run& r) {
        // Each such line counts as the start of a bring-up. It is compared whole, so its spelling
        // must stay exactly as the program prints it.
        const std::string reset_write = "Sending data over SPI:Reg=0x00,Vaule=0x00,Send Finish";
        unsigned bringups = 0;
        size_t last_bringup = 0;
        bool id_fail = false;
        for (size_t i = 0; i < r.lines.size(); i++) {
            if (r.lines[i] == reset_write) {
                bringups++;
                last_bringup = i;
            }
            id_fail = id_fail || r.lines[i] == "ID Check Fail";
        }
        auto tail_is = [&](const std::vector<std::string>& want) {
            // Needed before the subtraction below, which would otherwise reach in front of the
            // first line.
            if (r.lines.size() < want.size()) {
                return false;
            }
            return std::equal(want.begin(), want.end(), r.lines.end() - want.size());
        };
        const bool trim_tail = tail_is({"Sending data over SPI:Reg=0x35,Vaule=0x90,Send Finish",
                                        "Sending data over SPI:Reg=0x38,Vaule=0x00,Send Finish"});
        const std::string last = r.lines.empty() ? "" : r.lines.back();
        const std::string init_done =
            role == Role::Receiver ? "RX_RF Init Finish" : "TX_RF Init Finish";
        bool link_up_after_last = false;
        // Starts at the last bring-up, so a finish line from an earlier one does not count. After
        // a reset that made the program start over, only the new attempt matters.
        for (size_t i = last_bringup; i < r.lines.size(); i++) {
            link_up_after_last = link_up_after_last || r.lines[i] == init_done;
        }

        if (ended == "Err_State") {
            // These tests go from the most specific ending to the least. The last two also require
            // that the latest bring-up did not finish, since idling after a finished one is a
            // fault.
            if (id_fail && last == "ID Check Fail") {
                did = "ID Check Fail";
            } else if (trim_tail && !link_up_after_last) {
                did = "trim refused";
            } else if (!link_up_after_last && last.rfind("Read Address:0x", 0) == 0) {
                did = "calibration failed";
            } else {
                v.fail("idle without a failed bring-up; last line \"" + last + "\"");
                did = "idle?";
            }
        } else if (ended == "packet loop") {
            // The first start is one bring-up, so a second one shows that the program reacted to
            // the reset.
            did = bringups >= 2 ? "re-ran bring-up" : "not noticed";
            check_packets(r, last_bringup);
        } else {
            did = bringups >= 2 ? "re-ran bring-up" : "-";
        }
        // For every other end check_end has already recorded a fault, so a missing bring-up would
        // add nothing.
        if (ended != "packet loop" && ended != "Err_State" && ended != "busy-line poll" &&
            ended != "calibration poll") {
            return;
        }
        if (bringups == 0) {
            v.fail("no bring-up at all");
        }
    }

    // After the last bring-up the packet lines count 1, 2, ... and the
    // tallies read from memory agree with them (every payload is PN9).
    void check_packets(const Run& r, size_t last_bringup) {
        // The transmitter's finish lines are counted over the whole run, not from the last
        // bring-up, and compared with the sim's own count.
        if (role != Role::Receiver) {
            long sent = 0;
            for (const std::string& l : r.lines) {
                sent += line_format::classify(l).kind == line_format::LineKind::TxFinished;
            }
            if (sent != r.sum("packets_sent")) {
                v.fail("sent " + std::to_string(sent) + " packets, the sim counted " +
                       std::to_string(r.sum("packets_sent")));
            }
            return;
        }
        long n = 0;
        for (size_t i = last_bringup; i < r.lines.size(); i++) {
            const line_format::Line l = line_format::classify(r.lines[i]);
            if (l.kind == line_format::LineKind::RxFinished && static_cast<long>(l.count) != ++n) {
                v.fail("packet line " + std::to_string(l.count) + " where " + std::to_string(n) +
                       " was due");
            }
        }
        // n is now the number of packets since the last bring-up, and RxCnt must have started
        // again from there.
        if (r.sum("RxCnt") != n || r.sum("Err_Frame") != 0 || r.sum("Err_BitCnt") != 0) {
            v.fail("tallies RxCnt=" + std::to_string(r.sum("RxCnt")) +
                   " Err_Frame=" + std::to_string(r.sum("Err_Frame")) +
                   " Err_BitCnt=" + std::to_string(r.sum("Err_BitCnt")) + " after " +
                   std::to_string(n) + " clean packets");
        }
    }
};

} // namespace

int reset_campaign(const Options& o) {
    std::vector<ResetJob> jobs;
    for (Role role : {Role::Receiver, Role::Transmitter}) {
        const std::string& program = role == Role::Receiver ? o.rx : o.tx;
        const std::vector<Frame> frames = probe_frames(o, program, role);
        for (size_t i = 0; i < frames.size(); i++) {
            // The short run keeps every frame but most of the configuration
            // load, whose 167 writes all fare alike.
            const bool config_write = frames[i].call == "spi_writenb" &&
                                      frames[i].out.size() == 2 && i > 3 && i < 4 + 167;
            // Of the indexes 4 to 170 only multiples of 24 stay, from 24 to 168, so at most 7 of
            // the 167 writes are tried.
            if (o.short_run && config_write && i % 24 != 0) {
                continue;
            }
            // The index counts from 0 and reset.after_frame from 1, hence i + 1.
            jobs.push_back({&o, program, role, i + 1, describe(frames[i]), "", "", {}});
        }
    }
    run_all(jobs, o.jobs);

    printf("Reset campaign: the transceiver resets right after frame F\n");
    printf("%-4s %5s  %-26s %-20s %s\n", "role", "F", "the frame", "the program", "ended in");
    unsigned failed = 0;
    std::map<std::string, unsigned> tally;
    for (const ResetJob& j : jobs) {
        printf("%-4s %5lu  %-26s %-20s %s%s\n", role_name(j.role), j.frame, j.what.c_str(),
               j.did.c_str(), j.ended.c_str(), j.v.faults.empty() ? "" : "  FAIL");
        for (const std::string& f : j.v.faults) {
            printf("        FAIL: %s\n", f.c_str());
        }
        failed += !j.v.faults.empty();
        // Runs with the same role, reaction and end share a key. The map is sorted, so the rx
        // groups are printed before the tx groups.
        tally[std::string(role_name(j.role)) + " " + j.did + " / " + j.ended]++;
    }
    printf("\n");
    for (const auto& [what, n] : tally) {
        printf("  %4u runs: %s\n", n, what.c_str());
    }
    printf("reset campaign: %zu runs, %u failed\n\n", jobs.size(), failed);
    return failed == 0 ? 0 : 1;
}

} // namespace campaign
