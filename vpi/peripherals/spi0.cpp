/*
 * Models SPI0 without any timer of its own: a byte's end is worked out when it starts, and later
 * accesses settle what has ended since. A FIFO store queues a byte in tx_, start_byte puts it on
 * the wires, catch_up exchanges it through the Wiring once its time is over and queues the reply
 * in rx_, and a FIFO load takes it from there. Setting and clearing TA in CS opens and closes the
 * frame around this, with select and release. Accesses that depend on the FIFOs must call catch_up
 * before they look at them.
 */
#include "spi0.h"

#include "spi_byte_time.h"

namespace k2780vpi {

namespace {

enum class Reg { kCs, kFifo, kClk, kDlen, kLtoh, kDc };

const Register<Reg> kRegisters[] = {
    {Reg::kCs, "CS", 0x00, kReadWrite},     {Reg::kFifo, "FIFO", 0x04, kReadWrite},
    {Reg::kClk, "CLK", 0x08, kReadWrite},   {Reg::kDlen, "DLEN", 0x0c, kReadWrite},
    {Reg::kLtoh, "LTOH", 0x10, kReadWrite}, {Reg::kDc, "DC", 0x14, kReadWrite},
};

constexpr Field kDlenLen{"LEN", 0, 16};
constexpr Field kLtohToh{"TOH", 0, 4};

} // namespace

using namespace spi_cs;

Spi0::Spi0(Clock& clock, uint64_t core_clock_hz, bool exact_polls, Wiring& wiring)
    : clock_(clock), core_clock_hz_(core_clock_hz), exact_polls_(exact_polls), wiring_(wiring) {}

bool Spi0::chip_select_line(unsigned line) const {
    // Active low unless CSPOLn says otherwise; active while TA is set for
    // the chip select in the CS field.
    const bool active_high = (line == 0 ? kCspol0 : kCspol1).in(cs_);
    const bool selected = active() && kCs.get(cs_) == line;
    return selected == active_high;
}

bool Spi0::clock_line() const {
    return kCpol.in(cs_); // between bytes SCLK rests at its polarity
}

uint64_t Spi0::byte_ns() const {
    // CDIV 0 divides by 65536; odd dividers are rounded down.
    uint64_t divider = spi_clk::kCdiv.get(clk_) & ~1u;
    // Rounding comes first, so 257 counts as 256, and 1 becomes 0 and so 65536. At 400 MHz and 256
    // an SCLK period is 640 ns, and a byte's 9 periods take 5760 ns.
    if (divider == 0) {
        divider = 65536;
    }
    return k2780sim::spi_byte_ns(core_clock_hz_, divider);
}

// Called wherever a waiting byte may have become free to go; does nothing when none can. With one
// byte on the wires at a time and room in rx_ required at its start, the push in catch_up cannot
// overrun, which Fifo::push itself does not check.
void Spi0::start_byte(uint64_t at_ns) {
    // The receive FIFO must have room for the byte that comes in.
    if (!active() || shifting_ || tx_.size == 0 || rx_.full()) {
        return;
    }
    shift_byte_ = tx_.pop();
    shifting_ = true;
    shift_end_ns_ = at_ns + byte_ns();
}

// Each following byte starts where the one before ended, not at now, so a late access stretches
// nothing. With three bytes queued at 0 and 5760 ns each, an access at 12000 hands over two (ended
// at 5760 and 11520) and leaves the third to end at 17280.
void Spi0::catch_up() {
    const uint64_t now = clock_.now_ns();
    while (shifting_ && shift_end_ns_ <= now) {
        // Cleared first, because start_byte refuses while a byte is shifting.
        shifting_ = false;
        rx_.push(wiring_.transfer(shift_byte_, cs_, clk_, shift_end_ns_ - byte_ns()));
        start_byte(shift_end_ns_);
    }
}

uint32_t Spi0::status() const {
    uint32_t s = 0;
    s = kDone.set(s, active() && tx_.size == 0 && !shifting_);
    s = kRxd.set(s, rx_.size != 0);
    s = kTxd.set(s, !tx_.full());
    // RXR is a request of an active transfer: 0 while TA is clear.
    s = kRxr.set(s, active() && rx_.size >= kRxrLevel);
    s = kRxf.set(s, rx_.full());
    return s;
}

uint32_t Spi0::read_cs() {
    catch_up();
    uint32_t s = status();
    if (polling_ && s == last_status_ && !exact_polls_) {
        // The program polls: nothing it can see changes before the next
        // byte has been clocked, so the clock moves on to when it has.
        while (shifting_ && s == last_status_) {
            // After catch_up a shifting byte ends later than now, so the difference cannot wrap. A
            // byte may leave the status unchanged, say with RXD already set and more queued, so
            // the loop takes further bytes until a bit changes or nothing shifts.
            clock_.advance_ns(shift_end_ns_ - clock_.now_ns());
            catch_up();
            s = status();
        }
    }
    polling_ = true;
    last_status_ = s;
    return (cs_ & ~kStatus) | s;
}

void Spi0::write_cs(uint32_t value) {
    // Bytes that ended before this store belong to the old CS and must be handed over before any
    // release.
    catch_up();
    // The clear bits act before TA is looked at, so queued bytes dropped here do not count as
    // still to clock below.
    if (kClearTx.in(value)) {
        tx_ = Fifo{};
    }
    if (kClearRx.in(value)) {
        rx_ = Fifo{};
    }
    const bool was_active = active();
    cs_ = value & ~(kStatus | kClearTx.mask() | kClearRx.mask());
    if (!was_active && active()) {
        frame_cs_ = cs_;
        wiring_.select(kCs.get(cs_));
        start_byte(clock_.now_ns());
        return;
    }
    // Compared with CS as TA was set, not with the last store, so a store that returns to the
    // frame's chip select is no misuse.
    if (was_active && active() && kCs.get(cs_) != kCs.get(frame_cs_)) {
        wiring_.misuse("the CS field changed from chip select " +
                       std::to_string(kCs.get(frame_cs_)) + " to " + std::to_string(kCs.get(cs_)) +
                       " with TA set, within a frame");
        return;
    }
    if (was_active && !active()) {
        const unsigned to_go = tx_.size + (shifting_ ? 1 : 0);
        if (to_go != 0) {
            wiring_.misuse("TA cleared before DONE, with " + std::to_string(to_go) +
                           (to_go == 1 ? " byte" : " bytes") + " still to clock");
            // Bytes left over must not go out in the next frame; the release below still follows,
            // to pair with the select.
            tx_ = Fifo{};
            shifting_ = false;
        }
        // The chip select that TA selected is released, whatever this store
        // writes into the CS field.
        wiring_.release(kCs.get(frame_cs_), frame_cs_ | kTa.mask(), clk_);
    }
}

bool Spi0::read(uint32_t offset, uint32_t* value) {
    unsigned n = 0;
    const Register<Reg>* r = find_register(kRegisters, offset, kRead, &n);
    if (r == nullptr) {
        return false;
    }
    if (r->id == Reg::kCs) {
        *value = read_cs();
        return true;
    }
    // CS loads have returned by now, so only they leave polling_ set.
    polling_ = false;
    switch (r->id) {
    case Reg::kFifo:
        catch_up();
        if (rx_.size == 0) {
            wiring_.misuse(shifting_ ? "SPI0 FIFO read before its byte was clocked in (RXD clear)"
                                     : "SPI0 FIFO read with the receive FIFO empty (RXD clear)");
            *value = 0;
            return true;
        }
        *value = rx_.pop();
        start_byte(clock_.now_ns()); // room in the receive FIFO lets a waiting byte go
        return true;
    case Reg::kClk:
        *value = clk_;
        return true;
    case Reg::kDlen:
        *value = dlen_;
        return true;
    case Reg::kLtoh:
        *value = ltoh_;
        return true;
    default:
        *value = dc_;
        return true;
    }
}

bool Spi0::write(uint32_t offset, uint32_t value) {
    unsigned n = 0;
    const Register<Reg>* r = find_register(kRegisters, offset, kWrite, &n);
    if (r == nullptr) {
        return false;
    }
    polling_ = false;
    switch (r->id) {
    case Reg::kCs:
        write_cs(value);
        return true;
    case Reg::kFifo:
        catch_up();
        if (!active()) {
            wiring_.misuse("SPI0 FIFO written with TA clear (" + hex32(value) + ")");
            return true;
        }
        // Starting with both FIFOs empty, 65 stores fit before a byte has ended: the first goes
        // straight to the wires and 64 fill the FIFO.
        if (tx_.full()) {
            wiring_.misuse("SPI0 FIFO written while the transmit FIFO is full (TXD clear)");
            return true;
        }
        tx_.push(static_cast<uint8_t>(value));
        start_byte(clock_.now_ns());
        return true;
    case Reg::kClk:
        // Bytes already due are timed and handed over with the old divider before it changes.
        catch_up();
        clk_ = spi_clk::kCdiv.get(value);
        return true;
    case Reg::kDlen:
        // DLEN, like LTOH and DC, is kept to be read back; no transfer here uses it.
        dlen_ = kDlenLen.get(value);
        return true;
    case Reg::kLtoh:
        ltoh_ = kLtohToh.get(value);
        return true;
    default:
        dc_ = value;
        return true;
    }
}

} // namespace k2780vpi
