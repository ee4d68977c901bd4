// The encodings of the patched sites' branches and stubs, against the
// assembler's words.
#include "site_patch.h"

#include <gtest/gtest.h>

using namespace k2780vpi;

namespace {

TEST(SitePatch, BranchesWithinReachOnly) {
    const struct {
        uint64_t from, to;
        bool link;
        std::optional<uint32_t> word;
    } kCases[] = {
        {0x1000, 0x1004, false, 0x14000001},               // b .+4
        {0x1000, 0x0ffc, false, 0x17FFFFFF},               // b .-4
        {0x1000, 0x1000 + 0x7FFFFFC, true, 0x95FFFFFF},    // bl, the farthest forward
        {0x8001000, 0x1000, false, 0x16000000},            // b, the farthest back
        {0x1000, 0x1000 + 0x8000000, false, std::nullopt}, // 128 MB on: out of reach
        {0x8001000, 0x0ffc, false, std::nullopt},
        {0x1000, 0x1002, false, std::nullopt}, // not word-aligned
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        EXPECT_EQ(a64_branch(c.from, c.to, c.link), c.word);
    }
}

TEST(SitePatch, StubSavesX30CallsItsEntryAndBranchesBack) {
    uint32_t words[kStubWords];
    ASSERT_TRUE(a64_site_stub(0x10000, 0x20000, words));
    const uint32_t kWant[kStubWords] = {
        0xF81F0FFE, // str x30, [sp, #-16]!
        0x580000BE, // ldr x30, .+20 (the entry's address, at +24)
        0xD63F03C0, // blr x30
        0xF84107FE, // ldr x30, [sp], #16
        0x14003FFD, // b 0x20004
        0x00000000, // udf #0
    };
    for (unsigned i = 0; i < kStubWords; ++i) {
        EXPECT_EQ(words[i], kWant[i]) << i;
    }
    EXPECT_FALSE(a64_site_stub(0x10000, 0x10000 + 0x9000000, words));
}

} // namespace
