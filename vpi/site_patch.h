// Access sites patched into calls (aarch64). A register access is a trap:
// the signal costs far more than the access, above all under qemu-user.
// After the first fault at a load or store, the fault handler rewrites that
// one instruction as a branch to a stub generated for it: the stub saves the
// registers, calls the same decoder and models the trap would, and returns
// behind the instruction. The program's own code still runs instruction by
// instruction; only the access becomes a call.
//
// The stubs lie in areas mapped within a branch's reach (±128 MB) of the code
// they serve; a site is patched with one aligned 4-byte B, then the caches
// are made coherent. Where that cannot be done (no room within reach, a page
// that is not plain code), the site stays on the trap path, which is always
// right. K2780_VPI_PATCH=off keeps every site on the trap path.
#ifndef K2780_VPI_SITE_PATCH_H
#define K2780_VPI_SITE_PATCH_H

#include "access_decoder.h"

#include <cstdint>
#include <optional>

namespace k2780vpi {

// The encodings the stubs are made of, as pure functions (tested on any
// machine). A branch from `from` to `to`, B or BL; nothing when `to` is out
// of reach or not word-aligned.
std::optional<uint32_t> a64_branch(uint64_t from, uint64_t to, bool link);

// One patched site: its access as decoded at its first fault, and where it is.
struct PatchedSite {
    A64Access access;
    uint64_t pc = 0;
};

// What a stub calls: the site, and the program's registers x0 to x30 as the
// access found them (the access changes them there: a load's register, a
// base written back).
using SiteHandler = void (*)(const PatchedSite& site, uint64_t* x);

// The words of a site's stub placed at `stub` for the site at `pc`: save x30,
// call `entry` (the common part, which saves the rest), restore x30, branch
// back behind the site. kStubWords words of code, then the entry's address.
constexpr unsigned kStubWords = 6;
constexpr unsigned kStubEntryOffset = 24; // bytes from the stub's start
// From the common part's return address to the stub's start.
constexpr unsigned kStubReturnOffset = 12;
// false: the branch back is out of reach.
bool a64_site_stub(uint64_t stub, uint64_t pc, uint32_t (&words)[kStubWords]);

#if defined(__aarch64__)
// Whether sites are patched at all (K2780_VPI_PATCH=off: not). Read once.
bool site_patching_enabled();
// Patches the site at pc, an access decoded as `access` that the trap path
// has just carried out. false: it stays on the trap path.
bool patch_site(uint64_t pc, const A64Access& access, SiteHandler handler);
// How many sites are patched.
unsigned patched_sites();
#endif

} // namespace k2780vpi

#endif
