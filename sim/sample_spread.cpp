#include "sample_spread.h"

#include <algorithm>

namespace k2780sim {

int64_t SampleSpread::bin_of(int64_t ns) const {
    // Floor division: margins may be negative.
    const int64_t q = ns / width_;
    return q * width_ > ns ? q - 1 : q;
}

double SampleSpread::value_of(int64_t bin) const {
    if (width_ == 1) {
        return static_cast<double>(bin);
    }
    return static_cast<double>(bin) * static_cast<double>(width_) +
           (static_cast<double>(width_) - 1) / 2;
}

void SampleSpread::add(int64_t ns) {
    if (count_ == 0) {
        min_ = max_ = ns;
    }
    min_ = std::min(min_, ns);
    max_ = std::max(max_, ns);
    count_++;
    const int64_t bin = bin_of(ns);
    auto at = std::lower_bound(bins_.begin(), bins_.end(), std::make_pair(bin, uint64_t{0}));
    if (at != bins_.end() && at->first == bin) {
        at->second++;
        return;
    }
    bins_.insert(at, {bin, 1});
    while (bins_.size() > kMaxBins) {
        widen();
    }
}

// Coarser bins: 100 ns (the summary's resolution), then twice as wide each time.
void SampleSpread::widen() {
    const int64_t old = width_;
    width_ = width_ == 1 ? 100 : width_ * 2;
    std::vector<std::pair<int64_t, uint64_t>> merged;
    for (const auto& [bin, n] : bins_) {
        // The old bin's first value decides its new bin: each new bin holds
        // whole old ones (100 and its doublings are multiples of the last width).
        const int64_t to = bin_of(bin * old);
        if (!merged.empty() && merged.back().first == to) {
            merged.back().second += n;
        } else {
            merged.emplace_back(to, n);
        }
    }
    bins_ = std::move(merged);
}

int64_t SampleSpread::nth(uint64_t n) const {
    uint64_t seen = 0;
    for (const auto& [bin, count] : bins_) {
        seen += count;
        if (n < seen) {
            return bin;
        }
    }
    return bins_.empty() ? 0 : bins_.back().first;
}

double SampleSpread::median() const {
    if (count_ == 0) {
        return 0;
    }
    const double upper = value_of(nth(count_ / 2));
    const double median = count_ % 2 ? upper : (value_of(nth(count_ / 2 - 1)) + upper) / 2;
    return std::clamp(median, static_cast<double>(min_), static_cast<double>(max_));
}

} // namespace k2780sim
