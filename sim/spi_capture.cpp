// The capture of the K2780's wires as a VCD: see spi_capture.h.
#include "spi_capture.h"

#include <algorithm>

namespace k2780sim {

namespace {

// The VCD's identifiers and names, in Signal's order.
const char kId[] = {'c', 's', 'o', 'i', 'b'};
const char* const kName[] = {"cs", "sclk", "mosi", "miso", "busy"};
const char* const kWhat[] = {"chip select 0, active low", "SPI0 clock", "Pi to K2780",
                             "K2780 to Pi", "GPIO 4, as the program read it"};

} // namespace

SpiCapture::SpiCapture(SpiDevice& device, FILE* out, const CaptureBounds& bounds,
                       const std::string& what)
    : device_(device), out_(out), bounds_(bounds) {
    // Written as the run goes: a large buffer keeps the writes few.
    setvbuf(out_, nullptr, _IOFBF, 1 << 16);
    fprintf(
        out_,
        "$comment k2780 simulated Pi: %s $end\n$timescale 1 ns $end\n$scope module k2780 $end\n",
        what.c_str());
    for (int s = 0; s < kSignals; s++) {
        fprintf(out_, "$var wire 1 %c %s $end\n", kId[s], kName[s]);
    }
    fputs("$upscope $end\n$comment", out_);
    for (int s = 0; s < kSignals; s++) {
        fprintf(out_, "%s %s: %s", s ? ";" : "", kName[s], kWhat[s]);
    }
    fputs(" $end\n$enddefinitions $end\n", out_);
}

SpiCapture::~SpiCapture() {
    if (out_) {
        fclose(out_);
    }
}

uint64_t SpiCapture::window_end() const {
    return bounds_.length_ns ? bounds_.from_ns + bounds_.length_ns : UINT64_MAX;
}

// Whether an event at ns is drawn: the window opens at its start, with the
// lines as they were then, and closes at its end (not within a frame).
bool SpiCapture::live(uint64_t ns) {
    if (closed_ || ns < bounds_.from_ns) {
        return false;
    }
    if (!opened_) {
        open_at(bounds_.from_ns);
    }
    if (!drawing_ && ns >= window_end()) {
        close_at(window_end());
        return false;
    }
    return true;
}

void SpiCapture::at(uint64_t ns) {
    // The wires' events come in time order; one learnt late is drawn at
    // the last time written, so that the file's times never go back.
    ns = std::max(ns, written_ns_);
    if (!stamped_ || ns != written_ns_) {
        fprintf(out_, "#%llu\n", static_cast<unsigned long long>(ns));
        written_ns_ = ns;
        stamped_ = true;
    }
}

void SpiCapture::set(Signal s, bool level) {
    if (level_[s] != level) {
        level_[s] = level;
        fprintf(out_, "%c%c\n", level ? '1' : '0', kId[s]);
    }
}

void SpiCapture::open_at(uint64_t ns) {
    opened_ = true;
    level_[kBusy] = busy_;
    at(ns);
    fputs("$dumpvars\n", out_);
    for (int s = 0; s < kSignals; s++) {
        fprintf(out_, "%c%c\n", level_[s] ? '1' : '0', kId[s]);
    }
    fputs("$end\n", out_);
}

void SpiCapture::close_at(uint64_t ns) {
    at(ns);
    closed_ = true;
    fflush(out_);
}

void SpiCapture::wire_time(uint64_t at_ns, uint64_t sclk_ns) {
    next_ns_ = at_ns;
    if (sclk_ns != 0) {
        sclk_ns_ = std::max<uint64_t>(sclk_ns, 2);
    }
}

void SpiCapture::set_cs(bool selected) {
    // Drawn before the device acts: a frame's end may end the run.
    if (selected && !drawing_ && live(next_ns_)) {
        at(next_ns_);
        set(kCs, false);
        drawing_ = true;
    } else if (!selected && drawing_) {
        at(next_ns_);
        set(kCs, true);
        drawing_ = false;
        if (++frames_ == bounds_.frames) {
            // One clock more, so that a viewer shows the last edge.
            close_at(next_ns_ + sclk_ns_);
        }
    }
    device_.set_cs(selected);
}

uint8_t SpiCapture::transfer(uint8_t mosi) {
    const uint8_t miso = device_.transfer(mosi);
    if (drawing_) {
        const uint64_t half = sclk_ns_ / 2;
        for (int bit = 0; bit < 8; bit++) {
            at(next_ns_ + bit * sclk_ns_);
            set(kSclk, false);
            set(kMosi, (mosi >> (7 - bit)) & 1);
            set(kMiso, (miso >> (7 - bit)) & 1);
            at(next_ns_ + bit * sclk_ns_ + half);
            set(kSclk, true);
        }
        at(next_ns_ + 8 * sclk_ns_);
        set(kSclk, false);
    }
    return miso;
}

void SpiCapture::busy_line(uint64_t ns, bool high) {
    if (high != busy_) {
        if (live(ns)) {
            at(ns);
            set(kBusy, high);
        }
        busy_ = high;
    }
}

void SpiCapture::finish(uint64_t ns) {
    if (!out_) {
        return;
    }
    if (!closed_) {
        if (!opened_) {
            open_at(std::min(ns, bounds_.from_ns));
        }
        if (drawing_) {
            at(ns);
            set(kCs, true);
            drawing_ = false;
        }
        close_at(std::min(ns, window_end()));
    }
    fclose(out_);
    out_ = nullptr;
}

} // namespace k2780sim
