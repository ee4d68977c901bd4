// The minimum, median and maximum of a run's samples (nanoseconds) in room
// that does not grow with the run: the minimum and maximum exactly, the
// median from a count of each distinct value. The values of a simulated run
// repeat (they are sums of the board's figures), so the count stays small
// and the median exact; should a run ever give more than kMaxBins distinct
// values, neighbours are merged into bins of 100 ns, then 200 ns, 400 ns
// ..., and the median is then the middle of its bin, within half a bin.
#ifndef K2780_SAMPLE_SPREAD_H
#define K2780_SAMPLE_SPREAD_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace k2780sim {

class SampleSpread {
  public:
    static constexpr size_t kMaxBins = 1024;

    void add(int64_t ns);
    bool empty() const {
        return count_ == 0;
    }
    uint64_t count() const {
        return count_;
    }
    int64_t min() const {
        return min_;
    }
    int64_t max() const {
        return max_;
    }
    // The middle sample, or the mean of the two middle ones (ns).
    double median() const;
    // The width of the bins (1: every distinct value has its own).
    int64_t bin_width() const {
        return width_;
    }

  private:
    int64_t bin_of(int64_t ns) const;
    double value_of(int64_t bin) const;
    int64_t nth(uint64_t n) const; // the bin of the nth sample (from 0) in order
    void widen();

    uint64_t count_ = 0;
    int64_t min_ = 0, max_ = 0;
    int64_t width_ = 1;
    std::vector<std::pair<int64_t, uint64_t>> bins_; // (bin, samples), by bin
};

} // namespace k2780sim

#endif
