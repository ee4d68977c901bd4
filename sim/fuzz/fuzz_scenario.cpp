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

void require(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "scenario fuzz: %s\n", what);
        abort();
    }
}

void check_payload(const k2780sim::Payload& p) {
    require(p.bit_errors <= 512, "more bit errors than a packet has bits");
    require(p.kind != k2780sim::Payload::kBitErrors || p.bit_errors > 0,
            "a bit-error payload without errors");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    k2780sim::Scenario scenario;
    std::string error;
    if (!k2780sim::parse_scenario(text, &scenario, &error)) {
        require(error.rfind("line ", 0) == 0, "a refusal that names no line");
        // The suggestion ends the message; the line quoted before it may hold any text.
        const std::string no_suggestion = "(did you mean ?)";
        require(error.size() < no_suggestion.size() ||
                    error.compare(error.size() - no_suggestion.size(), no_suggestion.size(),
                                  no_suggestion) != 0,
                "no key to suggest");
        return 0;
    }
    require(error.empty(), "an error message for a scenario that parsed");
    require(scenario.k2780.id_flip_index < 8, "identity byte index outside the code");
    require(scenario.k2780.id_mode != k2780sim::K2780Config::kIdFlip ||
                scenario.k2780.id_flip_mask != 0,
            "an identity flip that changes nothing");
    require(scenario.k2780.cal_busy_reads >= k2780sim::kNever, "negative calibration reads");
    require(scenario.k2780.cal_group_busy_reads >= k2780sim::kNever, "negative group reads");
    require(scenario.busy_high_reads >= k2780sim::kNever, "negative busy-line reads");
    for (const auto& [packet, reads] : scenario.busy_high_reads_at) {
        require(packet > 0 && reads >= k2780sim::kNever, "bad busy-line reads of a packet");
    }
    for (uint8_t mask : scenario.k2780.cal_clear_order) {
        require(mask != 0, "a calibration clear order with an empty mask");
    }
    require(!scenario.air.empty() ||
                (scenario.channel_ber == 0 && scenario.channel_loss == 0 &&
                 scenario.channel_burst_enter == 0 && scenario.air_bitrate == 250000),
            "channel or air settings accepted without an air");
    for (unsigned long f : scenario.reset_after_frame) {
        require(f > 0, "a reset after frame 0");
    }
    for (unsigned long p : scenario.reset_before_packet) {
        require(p > 0, "a reset before packet 0");
    }
    check_payload(scenario.payload);
    for (const auto& [packet, payload] : scenario.payload_at) {
        require(packet > 0, "a payload for packet 0");
        check_payload(payload);
    }

    // Parsing is a function of the text alone: the same text over the same
    // defaults gives the same outcome.
    k2780sim::Scenario again;
    std::string error_again;
    require(k2780sim::parse_scenario(text, &again, &error_again), "a second parse refused");
    require(again.payload_at.size() == scenario.payload_at.size() &&
                again.reset_after_frame == scenario.reset_after_frame &&
                again.end_packets == scenario.end_packets && again.seed == scenario.seed,
            "a second parse differs");

    return 0;
}
