// Packets over time, or over packet number when the log has no time base:
// counts in a fixed number of bins whose width doubles as the run grows, so
// memory stays constant however long the run.
#ifndef LOGSTAT_TIMELINE_H
#define LOGSTAT_TIMELINE_H

#include <cstdint>
#include <vector>

#include "log_parser.h"

namespace logstat {

struct Bin {
    uint64_t packets = 0;
    uint64_t packets_with_errors = 0;
    uint64_t bit_errors = 0;
    Bin& operator+=(const Bin& o) {
        packets += o.packets;
        packets_with_errors += o.packets_with_errors;
        bit_errors += o.bit_errors;
        return *this;
    }
};

// Where a new bring-up's packets begin: after a reset, or a new run.
struct BringUpMark {
    double x;         // seconds with a time base, else the packet number from 0
    uint64_t bringup; // the bring-up whose first packet is there
};

class Timeline : public PacketSink {
  public:
    static constexpr std::size_t kMaxBins = 256;
    static constexpr std::size_t kMaxMarks = 256;

    // next (may be null) gets every packet after this has counted it.
    explicit Timeline(PacketSink* next = nullptr) : next_(next) {}

    // Stamps the packets from now on with the time of arrival (seconds from
    // the start of reading): the log has a time base.
    void set_time(double seconds);
    bool timed() const {
        return timed_;
    }
    // Seconds from the start of reading to the last stamp.
    double duration() const {
        return now_;
    }
    // The time stamp of the packets completed now (0 without a time base).
    double now() const {
        return now_;
    }

    // Width of a bin: seconds with a time base, packets without.
    double width() const {
        return width_;
    }
    const std::vector<Bin>& bins() const {
        return bins_;
    }
    // The first packets of each bring-up after the first one's, the first
    // kMaxMarks of them.
    const std::vector<BringUpMark>& marks() const {
        return marks_;
    }
    // The bins merged into at most n (n > 0), with the width of each.
    std::vector<Bin> coarse(std::size_t n, double& width) const;

    void packet(const PacketRecord& r) override;

  private:
    void add(std::size_t index, const PacketRecord& r);
    PacketSink* next_;
    bool timed_ = false;
    double now_ = 0;
    double width_ = 0; // set by the first packet: 0 until then
    std::vector<Bin> bins_;
    std::vector<BringUpMark> marks_;
    uint64_t last_bringup_ = 0;
};

} // namespace logstat

#endif
