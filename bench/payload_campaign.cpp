/*
 * Feeds the receiver random payloads and busy-line timings and compares what it prints and tallies
 * with figures worked out from the plan. payload_campaign gives each job a seed, and run_all calls
 * run(), perhaps on several threads; run() draws a plan, writes it as a scenario, runs the
 * receiver and passes the plan to check(). Jobs share only the Options and the pattern, which they
 * read, and keep their results to themselves. The table is printed once all jobs have finished.
 */
#include "payload_campaign.h"

#include <array>
#include <cstdio>
#include <random>
#include <sstream>

#include "host/line_format.h"
#include "host/pn9.h"
#include "testkit/hex.h"

namespace campaign {

namespace {

// Both the default payload of a plan and the reference against which wrong bits are counted.
const std::array<uint8_t, 64> kPattern = k2780host::pn9_pattern();

// When exact is false only the number of wrong bits is known: bytes still holds the plain pattern
// and must not be compared with the output.
struct PacketPlan {
    std::string setting; // payload.K value, empty for the default PN9
    bool exact = true;   // the bytes are known (pn9, fill, bytes)
    std::array<uint8_t, 64> bytes = kPattern;
    unsigned bit_errors = 0; // known count for "errors N"
    int busy = -2;           // busy.high_reads.K, -2: the default (3), -1: never
};

// Points to the caller's Options, which must outlive the job. The expected sums are filled in by
// check() and stay 0 if it returns early.
struct PayloadJob {
    const Options* o;
    unsigned index;
    uint64_t seed;
    // results
    unsigned packets = 0;
    long exp_frames = 0, exp_bits = 0;
    std::string ended;
    Run result;
    Verdict v;

    void run() {
        std::mt19937_64 rng(seed);
        // Gives 0 to n - 1, so n must not be 0. Every draw advances the one generator, so adding,
        // removing or moving a draw changes the scenarios that a given seed produces.
        auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
        packets = 1 + pick(12);
        const bool endless = pick(10) == 0; // the last packet's busy line never falls
        std::vector<PacketPlan> plan(packets);
        std::ostringstream scn;
        scn << "seed = " << (rng() % 1000000) << "\n";
        for (unsigned k = 0; k < packets; k++) {
            PacketPlan& p = plan[k];
            // Values 3 to 5 all reach the default case, so about half of the packets have their
            // bytes spelled out.
            switch (pick(6)) {
            case 0: // the pattern itself
                break;
            case 1: { // PN9 with N bits flipped by the sim's generator
                // A third of these packets take a size from the list, which runs up to 512, all
                // the bits of a 64-byte packet; the others get 1 to 16 errors.
                static const unsigned sizes[] = {1, 2, 3, 7, 64, 255, 256, 511, 512};
                p.bit_errors = pick(3) == 0 ? sizes[pick(9)] : 1 + pick(16);
                p.exact = false;
                p.setting = "errors " + std::to_string(p.bit_errors);
                break;
            }
            case 2: { // one byte repeated
                uint8_t b = static_cast<uint8_t>(pick(256));
                p.bytes.fill(b);
                p.setting = "fill " + testkit::hex_digits(b);
                break;
            }
            default: { // given bytes: PN9 with a few bytes changed, or noise
                const bool noise = pick(4) == 0;
                const unsigned changes = pick(4);
                for (unsigned c = 0; !noise && c < changes; c++) {
                    // The XOR value is 1 to 255, so each step does change the byte it hits. Two
                    // steps may hit the same byte and even cancel out, which does no harm because
                    // the expected bits are counted from the final bytes.
                    p.bytes[pick(64)] ^= static_cast<uint8_t>(1 + pick(255));
                }
                for (unsigned i = 0; noise && i < 64; i++) {
                    p.bytes[i] = static_cast<uint8_t>(pick(256));
                }
                p.setting = "bytes";
                for (uint8_t b : p.bytes) {
                    p.setting += " " + testkit::hex_digits(b);
                }
            }
            }
            const unsigned busy_kind = pick(4);
            // A quarter of the packets keep the default, a quarter get 0 high reads, and the rest
            // get 0 to 39.
            p.busy = busy_kind == 0 ? -2 : busy_kind == 1 ? 0 : static_cast<int>(pick(40));
            // Comes after the draw above, so an endless run uses up as many random numbers for its
            // last packet as any other run.
            if (endless && k + 1 == packets) {
                p.busy = -1;
            }
            if (!p.setting.empty()) {
                scn << "payload." << k + 1 << " = " << p.setting << "\n";
            }
            if (p.busy != -2) {
                scn << "busy.high_reads." << k + 1 << " = "
                    << (p.busy == -1 ? std::string("never") : std::to_string(p.busy)) << "\n";
            }
        }
        // In an endless run the last packet cannot finish, so end.packets is out of reach and the
        // call limit has to stop the receiver.
        scn << "end.packets = " << packets << "\nend.idle_ms = " << o->idle_ms
            << "\nend.calls = " << (endless ? 50000 : 0) << "\n";
        const std::string path = o->work + "/payload-" + std::to_string(index) + ".scn";
        write_or_exit(path, scn.str());
        result = run_sim(o->rx, path, o->timeout_s);
        ended = check_end(result, Role::Receiver, &v);
        check(plan, endless);
    }

    void check(const std::vector<PacketPlan>& plan, bool endless) {
        // An endless run of 5 packets must print 4; the fifth is the one it is still waiting for.
        const unsigned done = endless ? packets - 1 : packets;
        if (ended != (endless ? "busy-line poll" : "packet loop")) {
            v.fail("ended in " + ended);
            return;
        }
        // The bytes printed, packet by packet.
        std::vector<std::vector<uint8_t>> printed(1);
        std::vector<unsigned> numbers;
        for (const std::string& text : result.lines) {
            const line_format::Line l = line_format::classify(text);
            if (l.kind == line_format::LineKind::RxByte) {
                printed.back().push_back(l.value);
            } else if (l.kind == line_format::LineKind::RxFinished) {
                numbers.push_back(l.count);
                // A finish line closes the current packet and opens an empty one for the bytes
                // that follow.
                printed.emplace_back();
            }
        }
        // Drops the packet opened after the last finish line. This leaves printed and numbers
        // equally long, so the size check below also makes numbers[k] a valid index.
        printed.pop_back();
        if (printed.size() != done) {
            v.fail(std::to_string(printed.size()) + " packets printed, " + std::to_string(done) +
                   " due");
            return;
        }
        long gpio = 0;
        for (unsigned k = 0; k < done; k++) {
            const PacketPlan& p = plan[k];
            if (numbers[k] != k + 1) {
                v.fail("packet line " + std::to_string(numbers[k]) + " for packet " +
                       std::to_string(k + 1));
            }
            if (printed[k].size() != 64) {
                v.fail("packet " + std::to_string(k + 1) + ": " +
                       std::to_string(printed[k].size()) + " bytes printed");
                // Skips the sums below as well, so a tally fault may follow for the same packet.
                continue;
            }
            unsigned bits = 0;
            for (size_t i = 0; i < 64; i++) {
                bits += static_cast<unsigned>(__builtin_popcount(printed[k][i] ^ kPattern[i]));
                // Stops at the first differing byte, so a shifted packet gives one byte fault and
                // not dozens. The bits counted so far are then only part of the packet.
                if (p.exact && printed[k][i] != p.bytes[i]) {
                    v.fail("packet " + std::to_string(k + 1) + " byte " + std::to_string(i) +
                           " printed " + testkit::hex_byte(printed[k][i]) + ", the sim sent " +
                           testkit::hex_byte(p.bytes[i]));
                    break;
                }
            }
            unsigned want_bits = bits;
            // With "errors N" the due count is N itself. Otherwise it comes from the planned
            // bytes: a single byte changed by XOR with 0x03 makes 2 wrong bits.
            if (!p.exact) {
                want_bits = p.bit_errors;
            } else {
                want_bits = 0;
                for (size_t i = 0; i < 64; i++) {
                    want_bits +=
                        static_cast<unsigned>(__builtin_popcount(p.bytes[i] ^ kPattern[i]));
                }
            }
            if (bits != want_bits) {
                v.fail("packet " + std::to_string(k + 1) + ": " + std::to_string(bits) +
                       " wrong bits printed, " + std::to_string(want_bits) + " set");
            }
            exp_bits += want_bits;
            // Adds 1 for a packet with at least one wrong bit, however many it has.
            exp_frames += want_bits > 0;
            // Each wait takes the high reads plus the low read that ends it. Packets with the
            // default, 0 and 10 high reads are due 4 + 1 + 11 = 16 reads.
            gpio += (p.busy == -2 ? 3 : p.busy) + 1;
        }
        if (result.sum("RxCnt") != done || result.sum("Err_Frame") != exp_frames ||
            result.sum("Err_BitCnt") != exp_bits) {
            v.fail("tallies RxCnt=" + std::to_string(result.sum("RxCnt")) +
                   " Err_Frame=" + std::to_string(result.sum("Err_Frame")) + " Err_BitCnt=" +
                   std::to_string(result.sum("Err_BitCnt")) + ", due " + std::to_string(done) +
                   " " + std::to_string(exp_frames) + " " + std::to_string(exp_bits));
        }
        // Not checked in an endless run, where the last packet's polling adds reads until the call
        // limit.
        if (!endless && result.sum("gpio_reads") != gpio) {
            v.fail("gpio_reads=" + std::to_string(result.sum("gpio_reads")) + ", due " +
                   std::to_string(gpio));
        }
        if (!endless && (result.sum("bits_flipped") != exp_bits ||
                         result.sum("packets_with_errors") != exp_frames)) {
            v.fail("the sim's own count differs: bits_flipped=" +
                   std::to_string(result.sum("bits_flipped")) +
                   " packets_with_errors=" + std::to_string(result.sum("packets_with_errors")));
        }
    }
};

} // namespace

int payload_campaign(const Options& o) {
    // The short run lowers the count to 24 but does not raise a smaller --runs.
    const unsigned runs = o.short_run ? std::min(o.runs, 24u) : o.runs;
    std::vector<PayloadJob> jobs;
    std::mt19937_64 rng(o.seed);
    for (unsigned i = 0; i < runs; i++) {
        PayloadJob j;
        j.o = &o;
        j.index = i + 1;
        // Drawn here in run order, before any thread starts, so run 5 gets the same seed whatever
        // --jobs is.
        j.seed = rng();
        jobs.push_back(std::move(j));
    }
    run_all(jobs, o.jobs);
    printf("Payload campaign: random payloads and busy-line timings, seed %llu\n",
           static_cast<unsigned long long>(o.seed));
    printf("%5s %7s %10s %10s %10s %10s  %s\n", "run", "packets", "Err_Frame", "due", "Err_BitCnt",
           "due", "ended in");
    unsigned failed = 0;
    long packets = 0, bits = 0;
    for (const PayloadJob& j : jobs) {
        printf("%5u %7u %10ld %10ld %10ld %10ld  %s%s\n", j.index, j.packets,
               j.result.sum("Err_Frame"), j.exp_frames, j.result.sum("Err_BitCnt"), j.exp_bits,
               j.ended.c_str(), j.v.faults.empty() ? "" : "  FAIL");
        for (const std::string& f : j.v.faults) {
            printf("        FAIL: %s\n", f.c_str());
        }
        failed += !j.v.faults.empty();
        packets += j.result.sum("RxCnt");
        bits += j.exp_bits;
    }
    printf("payload campaign: %zu runs, %ld packets, %ld wrong bits, %u failed\n\n", jobs.size(),
           packets, bits, failed);
    return failed == 0 ? 0 : 1;
}

} // namespace campaign
