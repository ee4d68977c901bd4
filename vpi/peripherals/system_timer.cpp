/*
 * Looks each read's offset up in a table, then computes CLO and CHI from the virtual clock on
 * demand, so no count is stored.
 */
#include "system_timer.h"

namespace k2780vpi {

namespace {

enum class Reg { kCs, kClo, kChi, kCompare };

const Register<Reg> kRegisters[] = {
    {Reg::kCs, "CS", 0x00, kRead},
    {Reg::kClo, "CLO", 0x04, kRead},
    {Reg::kChi, "CHI", 0x08, kRead},
    {Reg::kCompare, "C", 0x0c, kRead, 4},
};

} // namespace

bool SystemTimer::read(uint32_t offset, uint32_t* value) {
    unsigned n = 0;
    const Register<Reg>* r = find_register(kRegisters, offset, kRead, &n);
    if (r == nullptr) {
        return false;
    }
    switch (r->id) {
    case Reg::kClo:
        // Waiting before the counter is sampled puts the delay into the value returned; after
        // end_poll() the next read does not wait.
        if (polling_) {
            clock_.delay_us(1);
        }
        polling_ = true;
        *value = static_cast<uint32_t>(counter());
        return true;
    case Reg::kChi:
        *value = static_cast<uint32_t>(counter() >> 32);
        return true;
    default:
        *value = 0;
        return true;
    }
}

} // namespace k2780vpi
