// libFuzzer target: the scenario parser of the simulated Pi. Any text must
// either parse into a scenario whose values the simulation can use as they
// are, or be refused with a message naming the line; never crash.
#include "scenario.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "scenario fuzz: %s\n", what);
        abort();
    }
}

void CheckPayload(const k2780sim::Payload& p) {
    Require(p.bit_errors <= 512, "more bit errors than a packet has bits");
    Require(p.kind != k2780sim::Payload::kBitErrors || p.bit_errors > 0,
            "a bit-error payload without errors");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    k2780sim::Scenario scenario;
    std::string error;
    if (!k2780sim::parse_scenario(text, &scenario, &error)) {
        Require(error.rfind("line ", 0) == 0, "a refusal that names no line");
        return 0;
    }
    Require(error.empty(), "an error message for a scenario that parsed");
    Require(scenario.id_flip_index < 8, "identity byte index outside the code");
    Require(scenario.id_mode != k2780sim::Scenario::kIdFlip || scenario.id_flip_mask != 0,
            "an identity flip that changes nothing");
    Require(scenario.cal_busy_reads >= k2780sim::kNever, "negative calibration reads");
    Require(scenario.cal_group_busy_reads >= k2780sim::kNever, "negative group reads");
    Require(scenario.busy_high_reads >= k2780sim::kNever, "negative busy-line reads");
    for (const auto& [packet, reads] : scenario.busy_high_reads_at) {
        Require(packet > 0 && reads >= k2780sim::kNever, "bad busy-line reads of a packet");
    }
    for (unsigned long f : scenario.reset_after_frame) {
        Require(f > 0, "a reset after frame 0");
    }
    for (unsigned long p : scenario.reset_before_packet) {
        Require(p > 0, "a reset before packet 0");
    }
    CheckPayload(scenario.payload);
    for (const auto& [packet, payload] : scenario.payload_at) {
        Require(packet > 0, "a payload for packet 0");
        CheckPayload(payload);
    }

    // Parsing is a function of the text alone: the same text over the same
    // defaults gives the same outcome.
    k2780sim::Scenario again;
    std::string error_again;
    Require(k2780sim::parse_scenario(text, &again, &error_again), "a second parse refused");
    Require(again.payload_at.size() == scenario.payload_at.size() &&
                again.reset_after_frame == scenario.reset_after_frame &&
                again.end_packets == scenario.end_packets && again.seed == scenario.seed,
            "a second parse differs");

    return 0;
}
