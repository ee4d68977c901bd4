/*
 * Counts packets and their errors in bins along x, which is seconds once set_time has been called
 * and packet number before that. Each packet picks its bin, and when x lies beyond the last
 * allowed bin the bins merge in pairs until it fits; then the packet goes on to the next sink. The
 * first packet fixes the unit of the width, so set_time has to come before it.
 */
#include "timeline.h"

namespace logstat {

namespace {

constexpr double kFirstWidthSeconds = 1;
constexpr double kFirstWidthPackets = 10;

// Pairs of bins merged into one: half as many, twice as wide.
void halve(std::vector<Bin>& bins) {
    for (std::size_t i = 0; i < bins.size(); i += 2) {
        Bin b = bins[i];
        if (i + 1 < bins.size()) {
            b += bins[i + 1];
        }
        bins[i / 2] = b;
    }
    bins.resize((bins.size() + 1) / 2);
}

} // namespace

void Timeline::set_time(double seconds) {
    timed_ = true;
    now_ = seconds;
}

void Timeline::packet(const PacketRecord& r) {
    const bool first = width_ == 0;
    if (first) {
        width_ = timed_ ? kFirstWidthSeconds : kFirstWidthPackets;
    }
    const double x = timed_ ? now_ : static_cast<double>(r.number - 1);
    auto index = static_cast<std::size_t>(x / width_);
    // With x = 256 at width 1 the index is 256, one too many: the width becomes 2 and the index
    // 128.
    while (index >= kMaxBins) {
        halve(bins_);
        width_ *= 2;
        index = static_cast<std::size_t>(x / width_);
    }
    add(index, r);
    if (!first && r.bringup != last_bringup_ && marks_.size() < kMaxMarks) {
        marks_.push_back({x, r.bringup});
    }
    last_bringup_ = r.bringup;
    if (next_) {
        next_->packet(r);
    }
}

void Timeline::add(std::size_t index, const PacketRecord& r) {
    if (bins_.size() <= index) {
        bins_.resize(index + 1);
    }
    Bin& b = bins_[index];
    b.packets++;
    b.packets_with_errors += r.wrong_bytes != 0;
    b.bit_errors += r.wrong_bits;
}

std::vector<Bin> Timeline::coarse(std::size_t n, double& width) const {
    std::vector<Bin> out = bins_;
    width = width_;
    while (out.size() > n) {
        halve(out);
        width *= 2;
    }
    return out;
}

} // namespace logstat
