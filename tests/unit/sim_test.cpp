// The simulated Pi itself: its pattern against the program's table, its
// scenario reader and key table, the K2780 model fed byte by byte, its
// bit-error generator, calibration bits that clear one by one, and its
// refusal of misuse.
#include <bcm2835.h>

#include "k2780.h"
#include "transcript.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

// Inserting the buffer leaves the stream's own state alone, so good() reports whether the file
// opened. A failed open is recorded as a test failure and returns an empty string, because a
// function with a result cannot use ASSERT. Binary mode keeps line endings as they are for the
// exact comparisons below.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return text.str();
}

TEST(Sim, ProgramPatternIsThePn9Sequence) {
    // The simulation makes the pattern from its recurrence.
    const std::array<uint8_t, 64>& pn9 = k2780sim::pn9_pattern();
    // std::equal reads 64 bytes from PN9_Tab, so the table must be at least that long. The 256
    // ones and the last byte E0 checked below are what the wrong-bit figures of the
    // received-packet cases rest on.
    EXPECT_TRUE(std::equal(pn9.begin(), pn9.end(), PN9_Tab));
    unsigned ones = 0;
    for (uint8_t b : pn9) {
        ones += static_cast<unsigned>(__builtin_popcount(b));
    }
    EXPECT_EQ(ones, 256u);
    EXPECT_EQ(pn9[63], 0xE0);
}

TEST(Sim, ScenarioLinesAreReadOrRefusedWithTheReason) {
    const struct {
        const char* text;
        const char* error; // nullptr: the text parses
    } cases[] = {
        {"# comment only\n\n", nullptr},
        {"id = flip 7 80\ntrim = 0x10 20 05 30 65 00 00 00\r\n", nullptr},
        {"busy.high_reads = never", nullptr},
        {"reset.before_packet = 3 5 9", nullptr},
        {"cal.clear_order = 01 02 20", nullptr},
        {"channel.loss = 0.5\nair = /tmp/k2780-air", nullptr},
        {"capture.frames = 10\ncapture.from = 0.5\ncapture = /tmp/k2780.vcd", nullptr},
        {"capture.seconds = 1", "line 1: capture.seconds has no effect without capture"},
        {"seed = 1\nend.packet = 3", "line 2: unknown key end.packet (did you mean end.packets?)"},
        {"payload.3x = pn9", "unknown key payload.3x (did you mean payload.K, with K from 1?)"},
        {"busy.high_reads.0 = 3", "unknown key busy.high_reads.0 (did you mean busy.high_reads.K"},
        {"nonsense = 1", "line 1: unknown key nonsense (did you mean "},
        {"END.PACKETS = 3", "line 1: unknown key END.PACKETS (did you mean end.packets?)"},
        {"Payload.7 = pn9", "unknown key Payload.7 (did you mean payload.7?)"},
        {"end.packets = 3\nseed = 1\n\nend.packets = 4",
         "line 4: end.packets given twice, on lines 1 and 4"},
        {"payload.4 = pn9\npayload.04 = errors 1",
         "line 2: payload.04 given twice, on lines 1 and 2"},
        {"payload.4 = pn9\npayload.5 = pn9\npayload = fill 00", nullptr},
        {"init", "line 1: \"init\" is not key = value"},
        {"payload = errors 513", "line 1: payload = errors 513: errors N wants N from 0 to 512"},
        {"payload.3 = bytes 00 11", "bytes wants 64 bytes"},
        {"payload = fill 0G", "fill B wants one byte"},
        {"end.packets = -1", "line 1: end.packets = -1: end.packets wants a number from 0 to "},
        {"\n\nend.packets = 12abc", "line 3: end.packets = 12abc: end.packets wants a number"},
        {"air.bitrate = 999\nair = x", "air.bitrate wants a number from 1000 to 100000000"},
        {"air = x\nair.receivers = 1 3 8", nullptr},
        {"air = x\nair.receivers = 9", "air.receivers wants N from 1 to 8, or two or more"},
        {"air = x\nair.receivers = 2 2", "air.receivers wants N from 1 to 8, or two or more"},
        {"id = flip 8", "flip I [MASK] wants I from 0 to 7"},
        {"cal.clear_order = 20 00", "cal.clear_order wants together or masks"},
        {"init = maybe", "init wants ok or fail"},
        {"seed = 2\nchannel.ber = 1e-3\n", "line 2: channel.ber has no effect without air"},
        {"air.sync = 2", "line 1: air.sync has no effect without air"},
    };
    for (const auto& c : cases) {
        k2780sim::Scenario s;
        std::string error;
        const bool ok = k2780sim::parse_scenario(c.text, &s, &error);
        if (!c.error) {
            EXPECT_TRUE(ok) << c.text << ": " << error;
            continue;
        }
        EXPECT_FALSE(ok) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
}

TEST(Sim, AnAttachmentRefusesTheKeysItCannotHonour) {
    k2780sim::Scenario s;
    std::string error;
    // The callback is asked about a key and answers with the reason to refuse it, or with an empty
    // string to accept it. The parser puts the line and the key in front of that reason.
    auto refuse = [](const std::string& key) {
        return key == "delays" ? std::string("cannot apply here") : std::string();
    };
    EXPECT_TRUE(k2780sim::parse_scenario("seed = 3\n", &s, &error, refuse)) << error;
    EXPECT_FALSE(k2780sim::parse_scenario("seed = 3\ndelays = real\n", &s, &error, refuse));
    EXPECT_EQ(error, "line 2: delays cannot apply here");
}

TEST(Sim, DefaultScenarioIsTheFileOfTheSameName) {
    // The built-in text and the file are compared byte for byte, so a change to one, even in a
    // comment, has to be made in the other as well.
    EXPECT_EQ(read_file(K2780_SOURCE_DIR "/sim/scenarios/default.scn"),
              k2780sim::kDefaultScenarioText);
    k2780sim::Scenario s;
    std::string error;
    ASSERT_TRUE(k2780sim::parse_scenario(k2780sim::kDefaultScenarioText, &s, &error)) << error;
    EXPECT_EQ(s.end_packets, 20u);
}

// Every example scenario that ships can be used as it is.
TEST(Sim, ExampleScenariosParse) {
    // Without this count the loop would pass on an empty directory. Every entry there is parsed,
    // so a file that is not a scenario would fail the test.
    unsigned examples = 0;
    for (const auto& e : std::filesystem::directory_iterator(K2780_SOURCE_DIR "/sim/scenarios")) {
        std::string text, error;
        ASSERT_TRUE(k2780sim::read_scenario_file(e.path().string(), &text, &error)) << error;
        k2780sim::Scenario s;
        EXPECT_TRUE(k2780sim::parse_scenario(text, &s, &error)) << e.path() << ": " << error;
        examples++;
    }
    EXPECT_GE(examples, 3u);
}

TEST(Sim, ReadmeKeyTablesAreTheParsersTable) {
    const std::string readme = read_file(K2780_SOURCE_DIR "/sim/README.md");
    // Both tables must stand in the README letter for letter. After a change to the keys, the
    // failure message prints the text to paste there.
    for (bool air : {false, true}) {
        const std::string table = k2780sim::scenario_key_table(air);
        EXPECT_NE(readme.find(table), std::string::npos)
            << "sim/README.md should hold this table:\n"
            << table;
    }
}

// The model alone, fed as an attachment feeds it, with an air and an
// observer that write down what reaches them.
struct Recorder : k2780sim::AirPort, k2780sim::K2780Observer {
    // Both interfaces write into this one list, so it shows the order between what reaches the air
    // and what the observer is told, for example "packet sent" before "air transmit 3".
    std::vector<std::string> seen;
    void listen() override {
        seen.push_back("air listen");
    }
    void stop_listening() override {
        seen.push_back("air stop");
    }
    void transmit(const uint8_t*, size_t len) override {
        seen.push_back("air transmit " + std::to_string(len));
    }
    void reset() override {
        seen.push_back("air reset");
    }
    bool busy_line() override {
        return true;
    }
    void on_strobe(uint8_t code) override {
        seen.push_back("strobe " + Hex({code}));
    }
    void on_reset_check() override {
        seen.push_back("reset check");
    }
    void on_packet_read() override {
        seen.push_back("packet read");
    }
    void on_packet_sent() override {
        seen.push_back("packet sent");
    }
    void on_reset(const std::string& why, bool software) override {
        seen.push_back("reset " + why + (software ? " (software)" : ""));
    }
    void on_frame_done(size_t bytes) override {
        seen.push_back("frame " + std::to_string(bytes));
    }
    void on_misuse(const std::string& what) override {
        seen.push_back("misuse " + what);
    }
};

// Each case runs twice on a new chip, once byte by byte and once through transfer_bytes, and both
// must give the same input bytes and events. seen covers all frames of a case, last_in just the
// last one, because the buffer is refilled for every frame. A strobe waits for chip select to be
// released, when the frame's length is known: C0 alone starts listening, while D0 followed by 00
// is reported as misuse and transmits nothing.
TEST(Sim, ModelTakesOneByteAtATimeBetweenChipSelectEdges) {
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> frames; // each one chip-select period
        std::string last_in;                      // MISO of the last frame
        std::vector<std::string> seen;
    } cases[] = {
        {"a strobe acts when its frame ends",
         {{0xC0}},
         "00",
         {"strobe C0", "air listen", "frame 1"}},
        {"a strobe in a longer frame is refused",
         {{0xD0, 0x00}},
         "00 00",
         {"strobe D0", "misuse strobe 0xD0 in a frame of 2 bytes", "frame 2"}},
        {"a write is read back",
         {{0x0E, 0x50}, {0x4E, 0x00, 0x00}},
         "00 50 00",
         {"frame 2", "frame 3"}},
        {"the FIFO write is the packet sent",
         {{0x05, 1, 2, 3}, {0xD0}},
         "00",
         {"frame 4", "strobe D0", "packet sent", "air transmit 3", "frame 1"}},
        {"the reset detector reads FF until written",
         {{0x67, 0x00}},
         "00 FF",
         {"reset check", "frame 2"}},
        {"software reset",
         {{0x00, 0x00}},
         "00 00",
         {"air reset", "reset software reset (software)", "frame 2"}},
        {"an unknown command byte",
         {{0x81, 0x12}},
         "00 00",
         {"misuse unknown command byte 0x81", "frame 2"}},
    };
    for (const auto& c : cases) {
        for (bool whole_frames : {false, true}) {
            Recorder r;
            k2780sim::K2780 chip(k2780sim::K2780Config{}, &r, &r);
            std::vector<uint8_t> in;
            // 0x0E would begin a register write if chip select were active. Here it must answer 00
            // and leave no event, as none of the expected lists has one for it.
            EXPECT_EQ(chip.transfer(0x0E), 0x00) << "without chip select nothing listens";
            for (const auto& frame : c.frames) {
                // EE is a value that no case expects, so a byte that the transfer failed to fill
                // in would show.
                in.assign(frame.size(), 0xEE);
                chip.set_cs(true);
                if (whole_frames) {
                    chip.transfer_bytes(frame.data(), in.data(), frame.size());
                } else {
                    for (size_t i = 0; i < frame.size(); i++) {
                        in[i] = chip.transfer(frame[i]);
                    }
                }
                chip.set_cs(false);
            }
            EXPECT_EQ(Hex(in), c.last_in) << c.name;
            EXPECT_EQ(r.seen, c.seen) << c.name;
        }
    }
}

// The trim block in 0x3F reads as zeros unless page 9 of 0x38 holds both
// bits of 0xA0; either bit alone, or 0xA0 on another page, keeps it shut.
TEST(Sim, ModelGivesTheTrimBlockOnlyWithBothBitsOfA0InPage9) {
    const struct {
        uint8_t page;
        uint8_t value;
        bool open;
    } cases[] = {
        {9, 0xA0, true},  {9, 0xFF, true},  {9, 0x80, false},  {9, 0x20, false},
        {9, 0x00, false}, {8, 0xA0, false}, {10, 0xA0, false},
    };
    k2780sim::K2780Config config;
    config.trim = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (const auto& c : cases) {
        Recorder r;
        k2780sim::K2780 chip(config, &r, &r);
        // out is a copy of the caller's bytes, overwritten in place with what comes back, so the
        // result starts with the byte clocked in during the command.
        auto frame = [&](std::vector<uint8_t> out) {
            chip.set_cs(true);
            for (uint8_t& b : out) {
                b = chip.transfer(b);
            }
            chip.set_cs(false);
            return Hex(out);
        };
        // The select has to come before the write of 0x38, which lands in the page selected last.
        // Page 9 goes out as 0x90, page 10 as 0xA0.
        frame({0x35, static_cast<uint8_t>(c.page << 4)});
        frame({0x38, c.value});
        EXPECT_EQ(frame({0x7F, 0, 0, 0, 0, 0, 0, 0, 0}),
                  c.open ? "00 11 22 33 44 55 66 77 88" : "00 00 00 00 00 00 00 00 00")
            << "page " << int(c.page) << " holding " << Hex({c.value});
    }
}

TEST(Sim, ModelFifoAndIdentityAreShiftedOutByteByByte) {
    Recorder r;
    k2780sim::K2780Config config;
    config.id_mode = k2780sim::K2780Config::kIdFlip;
    config.id_flip_index = 1;
    config.id_flip_mask = 0x80;
    k2780sim::K2780 chip(config, &r, &r);
    // Every frame is sent twice, so the comparison also shows that reading the FIFO does not use
    // it up: the second read starts again at the first payload byte. A write sent twice stores the
    // same bytes again.
    auto frame = [&](std::vector<uint8_t> out) {
        // Byte by byte, and as one call of the whole frame: the same bytes.
        std::vector<uint8_t> whole(out.size());
        chip.set_cs(true);
        chip.transfer_bytes(out.data(), whole.data(), out.size());
        chip.set_cs(false);
        chip.set_cs(true);
        for (uint8_t& b : out) {
            b = chip.transfer(b);
        }
        chip.set_cs(false);
        EXPECT_EQ(whole, out);
        return Hex(out);
    };
    std::array<uint8_t, 64> payload{};
    payload[0] = 0xAB;
    payload[63] = 0xCD;
    chip.receive(payload);
    // The 66 bytes are the command, the 64 payload bytes and one more, which reads 00 past the end
    // of the payload. AB and CD mark the payload's two ends.
    std::vector<uint8_t> fifo_read(66, 0x00);
    fifo_read[0] = 0x45;
    const std::string fifo = frame(fifo_read);
    EXPECT_EQ(fifo.substr(0, 5), "00 AB");
    EXPECT_EQ(fifo.substr(fifo.size() - 5), "CD 00");
    frame({0x06, 1, 2, 3, 4, 5, 6, 7, 8});
    // The flip shows in what is read back: byte 1 was written as 02 and, with the mask 80, returns
    // as 82.
    EXPECT_EQ(frame({0x46, 0, 0, 0, 0, 0, 0, 0, 0}), "00 01 82 03 04 05 06 07 08");
}

TEST(Sim, BitErrorsAreDistinctAndSeeded) {
    k2780sim::Scenario s;
    s.payload.kind = k2780sim::Payload::kBitErrors;
    // If a bit were picked twice, the second flip would undo the first and fewer than n bits would
    // differ. 512 is the full payload, so there every bit has to be flipped.
    for (unsigned n : {1u, 7u, 100u, 512u}) {
        s.payload.bit_errors = n;
        unsigned flipped = 0;
        std::array<uint8_t, 64> p = k2780sim::payload_for(s, 5, &flipped);
        unsigned differ = 0;
        for (size_t i = 0; i < 64; i++) {
            differ += static_cast<unsigned>(__builtin_popcount(p[i] ^ PN9_Tab[i]));
        }
        EXPECT_EQ(differ, n);
        EXPECT_EQ(flipped, n);
        unsigned again = 0;
        EXPECT_EQ(k2780sim::payload_for(s, 5, &again), p);
    }
    s.payload.bit_errors = 3;
    unsigned f = 0;
    EXPECT_NE(k2780sim::payload_for(s, 5, &f), k2780sim::payload_for(s, 6, &f));
}

// Each calibration wait of the program polls 0x02 until the bits it started
// have cleared: with the bits clearing one mask per read, in an order that
// puts each bit last once, and with unrelated bits set once it is done, the
// wait must end at exactly the read that shows its own bits clear.
TEST(CalibrationWait, EndsWhenItsOwnBitsClear) {
    const struct {
        const char* name;
        // The masks clear one per read once the busy reads are over, and masks of the other wait
        // are skipped. With 20 and 10 last, the main wait has one busy read and then clears 01, 02
        // and 20, which makes 4 reads; the group wait clears 04, 08 and 10 in 3. Bits that no mask
        // names clear together, so with main bits alone in the list the group wait needs one read.
        std::vector<uint8_t> order;
        int busy, group_busy;
        // These are the values that 0x02 reads as once a wait is done. The main wait starts 0x23
        // and a group wait 0x1C, so a done value of 0x1C or 0xDC, neither sharing a bit with 0x23,
        // must not keep the main wait going.
        uint8_t done, group_done;
        size_t reads, group_reads; // reads of 0x02 in the main wait, in each group's
    } cases[] = {
        {"together", {}, 2, 1, 0x00, 0x00, 3, 2},
        {"20 and 10 last", {0x01, 0x02, 0x20, 0x04, 0x08, 0x10}, 1, 0, 0x00, 0x00, 4, 3},
        {"01 and 04 last", {0x02, 0x20, 0x01, 0x08, 0x10, 0x04}, 0, 2, 0x00, 0x00, 3, 5},
        {"02 and 08 last", {0x01, 0x20, 0x02, 0x04, 0x10, 0x08}, 1, 1, 0x00, 0x00, 4, 4},
        {"two masks", {0x03, 0x20, 0x18, 0x04}, 0, 0, 0x00, 0x00, 2, 2},
        {"main bits only, group bits together", {0x20, 0x02, 0x01}, 0, 0, 0x00, 0x00, 3, 1},
        {"done with the other wait's bits set",
         {0x01, 0x02, 0x20, 0x04, 0x08, 0x10},
         0,
         0,
         0x1C,
         0x23,
         3,
         3},
        {"done with bits of neither set", {}, 1, 1, 0xDC, 0xE3, 2, 2},
    };
    for (const auto& c : cases) {
        k2780sim::Scenario s = Transcript::QuietScenario();
        s.k2780.cal_clear_order = c.order;
        s.k2780.cal_busy_reads = c.busy;
        s.k2780.cal_group_busy_reads = c.group_busy;
        s.k2780.cal_done_value = c.done;
        s.k2780.cal_group_done_value = c.group_done;
        Transcript t(s);
        std::vector<k2780sim::Call> frames;
        unsigned polls_in_a_row = 0;
        k2780sim::set_observer([&](const k2780sim::Call& call) {
            if (call.out.empty()) {
                return;
            }
            frames.push_back(call);
            // 0x42 is the read of 0x02, and any other frame sets the count back. The longest wait
            // in the table takes 5 reads, so more than 100 in a row means one that is stuck. The
            // exception is the way out of the program's polling loop; the test then goes on to the
            // next case.
            polls_in_a_row = call.out[0] == 0x42 ? polls_in_a_row + 1 : 0;
            if (polls_in_a_row > 100) {
                throw std::runtime_error("a calibration wait that does not end");
            }
        });
        try {
            EXPECT_EQ(RF_Cal(), 0) << c.name;
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
            continue;
        }
        // Each write of 0x02 starts a wait: the reads of 0x02 that follow it.
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> waits;
        // The frames are split into waits by the writes of 0x02: the value written tells which
        // bits the wait started, and the second byte in of each later 0x42 frame is what that poll
        // saw. Polls before the first such write belong to no wait and are passed over.
        for (const k2780sim::Call& f : frames) {
            if (f.out.size() == 2 && f.out[0] == 0x02) {
                waits.push_back({f.out[1], {}});
            } else if (f.out.size() == 2 && f.out[0] == 0x42 && !waits.empty()) {
                waits.back().second.push_back(f.in[1]);
            }
        }
        ASSERT_EQ(waits.size(), 4u) << c.name;
        for (size_t w = 0; w < waits.size(); w++) {
            const uint8_t started = waits[w].first;
            const std::vector<uint8_t>& reads = waits[w].second;
            EXPECT_EQ(started, w == 0 ? 0x23 : 0x1C) << c.name;
            EXPECT_EQ(reads.size(), w == 0 ? c.reads : c.group_reads)
                << c.name << ", wait " << w << ": " << Hex(reads);
            for (size_t i = 0; i < reads.size(); i++) {
                const bool last = i + 1 == reads.size();
                // This catches both errors: a wait that ends early has its bits still set in the
                // last read, and one that ends late has an earlier read with them clear. A wait
                // with no reads at all is caught by the count above.
                EXPECT_EQ((reads[i] & started) == 0, last)
                    << c.name << ", wait " << w << ", read " << i << ": " << Hex(reads);
            }
        }
    }
}

// Misuse ends the process loudly, with its own status.
TEST(SimDeathTest, MisuseIsRefused) {
    const struct {
        const char* name;
        void (*run)();
        const char* message;
    } cases[] = {
        {"unknown command", [] { RF_StrobeCmd(0x81); }, "unknown command byte 0x81"},
        {"strobe in a long frame",
         [] {
             char frame[2] = {static_cast<char>(0xC0), 0};
             bcm2835_spi_writenb(frame, 2);
         },
         "strobe 0xC0 in a frame of 2 bytes"},
        {"other pin", [] { (void)bcm2835_gpio_lev(5); }, "nothing is wired to that pin"},
        {"wrong mode", [] { bcm2835_spi_setDataMode(3); }, "setDataMode 3"},
        {"wrong divider", [] { bcm2835_spi_setClockDivider(64); }, "setClockDivider 64"},
        {"chip select 1", [] { bcm2835_spi_chipSelect(1); }, "chipSelect 1"},
    };
    for (const auto& c : cases) {
        // The Transcript is made inside the statement, so the simulated run exists in the child
        // process alone and its exit leaves the test program running.
        EXPECT_EXIT(
            {
                Transcript t;
                c.run();
            },
            ::testing::ExitedWithCode(k2780sim::kExitMisuse), c.message)
            << c.name;
    }
}

// A scenario that cannot be used ends the run at the program's first call
// with status 6 and names the file's line.
TEST(SimDeathTest, UnusableScenarioEndsTheRunNamingItsLine) {
    const struct {
        const char* text;
        // The messages are regular expressions, hence the escaped brackets and question mark. A
        // closing $ also demands that nothing is printed after the message.
        const char* message;
    } cases[] = {
        {"seed = 4\nend.packet = 3\n",
         "sim: scenario .*, line 2: unknown key end.packet \\(did you mean end.packets\\?\\)\n$"},
        {"payload.4 = errors 600\n",
         "sim: scenario .*, line 1: payload.4 = errors 600: errors N wants N from 0 to 512\n$"},
        {"# no air\nchannel.loss = 0.1\n",
         "sim: scenario .*, line 2: channel.loss has no effect without air\n$"},
        {"buslog = /nonexistent/bus.log\n", "sim: cannot write the bus log /nonexistent/bus.log"},
        {"capture = /nonexistent/run.vcd\n", "sim: cannot write the capture /nonexistent/run.vcd"},
        {"seed = 1\nseed = 2\n", "sim: scenario .*, line 2: seed given twice, on lines 1 and 2\n$"},
    };
    for (const auto& c : cases) {
        // mkstemp writes the chosen name over the Xs, so the array must be writable and made anew
        // for each case.
        char path[] = "/tmp/k2780-scenario-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.text, strlen(c.text)), static_cast<ssize_t>(strlen(c.text)));
        close(fd);
        // setenv and forget_run come before bcm2835_init, the call at which the scenario is read.
        // The environment changes in the child alone; the parent removes the file afterwards,
        // since the child exits inside the statement.
        EXPECT_EXIT(
            {
                setenv("K2780_SIM", path, 1);
                k2780sim::forget_run();
                (void)bcm2835_init();
            },
            ::testing::ExitedWithCode(k2780sim::kExitScenario), c.message)
            << c.text;
        unlink(path);
    }
}

// A scenario path that is no readable file is not taken for an empty
// scenario.
TEST(SimDeathTest, UnreadableScenarioEndsTheRun) {
    char dir[] = "/tmp/k2780-scenario-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The directory has just been made and is empty, so this file cannot exist. The directory
    // itself serves as the other bad path: it exists but cannot be read as a file. Nothing is put
    // in it, so the rmdir at the end can remove it.
    const std::string missing = std::string(dir) + "/none.scn";
    const struct {
        std::string path, message;
    } cases[] = {
        {dir, "sim: cannot read the scenario .*: Is a directory\n$"},
        {missing, "sim: cannot read the scenario .*/none.scn: No such file or directory\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                setenv("K2780_SIM", c.path.c_str(), 1);
                k2780sim::forget_run();
                (void)bcm2835_init();
            },
            ::testing::ExitedWithCode(k2780sim::kExitScenario), c.message)
            << c.path;
    }
    rmdir(dir);
}

TEST(SimDeathTest, FrameBeforeSpiIsSetUp) {
    // SPI is begun and its bit order set, but not the data mode, clock divider or chip select, so
    // the first frame must be refused as misuse. A Transcript would not do here, since the tests
    // above send frames through one without any setup of their own.
    EXPECT_EXIT(
        {
            k2780sim::Scenario s = Transcript::QuietScenario();
            stdout = fopen("/dev/null", "w");
            k2780sim::start_in_process(s, false);
            bcm2835_init();
            bcm2835_spi_begin();
            bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_MSBFIRST);
            RF_WriteReg(0x01, 0x02);
        },
        ::testing::ExitedWithCode(k2780sim::kExitMisuse), "before SPI0 was begun and set up");
}

} // namespace
