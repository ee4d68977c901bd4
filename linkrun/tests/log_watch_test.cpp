// A log followed through logstat's parser, cut into pieces anywhere.
#include "linkrun/log_watch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/pn9.h"

namespace {

// Builds the receiver's output for one packet of 64 bytes. A wrong_byte from 0 to 63 flips one bit
// (0x10) of that byte, so the packet counts as wrong with a single wrong bit; -1 matches no index
// and leaves the pattern whole.
std::string packet(unsigned count, int wrong_byte = -1) {
    const auto pn9 = k2780host::pn9_pattern();
    // As the receiver prints it: the reset check, the receive strobe, the
    // wait, the FIFO read, the bytes.
    std::string text =
        "Read Address:0x67,Value:0x80\nSend CMD:0xC0\nReceiving Rx Data\nSend CMD:0xF0\n";
    char line[64];
    for (int i = 0; i < 64; i++) {
        const unsigned v = pn9[i] ^ (i == wrong_byte ? 0x10u : 0u);
        snprintf(line, sizeof line, "Received Data:0x%02X\n", v);
        text += line;
    }
    snprintf(line, sizeof line, "Finish RX %u Data Packet\n", count);
    return text + line;
}

// These lines come before the packets so that the watcher sees a receiver whose bring-up worked.
const std::string kRxUp = "RX_RF Init Finish\nRX_GIO1,2&CKO Setup Finish\nRX_FIFO Len & "
                          "channel Setup Finish\n";

TEST(LogWatch, CountsPacketsAndWrongOnesWhereverTheLogIsCut) {
    const std::string log = kRxUp + packet(1) + packet(2, 5) + packet(3) + packet(4, 63) +
                            "Read Address:0x67,Value:0x80\nSend CMD:0xC0\nReceiving Rx Data\n";
    // A packet with a one-digit count is 1315 bytes, so steps of 1 and 7 cut inside lines, 1000
    // cuts inside a packet, and 100000 hands over the whole log at once. The figures must not
    // depend on the cut: packets 2 and 4 have one flipped bit each, giving 4 read, 2 wrong and 2
    // wrong bits.
    for (std::size_t step : {1u, 7u, 64u, 1000u, 100000u}) {
        linkrun::LogWatch w;
        for (std::size_t at = 0; at < log.size(); at += step) {
            w.feed(std::string_view(log).substr(at, step));
        }
        EXPECT_EQ(w.packets_read(), 4u) << step;
        EXPECT_EQ(w.packets_wrong(), 2u) << step;
        EXPECT_EQ(w.bits_wrong(), 2u) << step;
        EXPECT_TRUE(w.in_loop()) << step;
        EXPECT_TRUE(w.listening()) << step;
        EXPECT_EQ(w.failure(), "");
        EXPECT_EQ(w.bytes(), log.size());
    }
}

TEST(LogWatch, ListensOnlyWhileTheLastLineIsTheWait) {
    linkrun::LogWatch w;
    w.feed(kRxUp + packet(1));
    EXPECT_FALSE(w.listening());
    // The wait's line arrives in two pieces; until its newline comes it must not count as the last
    // line.
    w.feed("Read Address:0x67,Value:0x80\nSend CMD:0xC0\nReceiving Rx");
    EXPECT_FALSE(w.listening());
    w.feed(" Data\n");
    EXPECT_TRUE(w.listening());
    w.feed("Received Data:0x00\n");
    EXPECT_FALSE(w.listening());
}

TEST(LogWatch, TellsABringUpThatFailedAndATransmitterThatSends) {
    struct Case {
        std::string log;
        bool in_loop;
        uint64_t sent;
        std::string failure;
    };
    // The first log reads back an ID whose last byte is 0xE6 where 0xE7 was sent. The last one has
    // finished one packet and is still sending the second, so packets_sent() is 1.
    const Case cases[] = {
        {"Sending data over SPI:Reg=0x06,Vaule=0x34,0x75,0xC5,0x8C,0xC7,0x33,0x45,0xE7,ID Send "
         "Finish\nRead ID Code=0x34 0x75 0xC5 0x8C 0xC7 0x33 0x45 0xE6 \nID Check Fail\n",
         false, 0, "identity check failed"},
        {"bcm2835_SPI_\xE5\x95\x9F\xE5\x8B\x95\xE5\xA4\xB1\xE6\x95\x97\n", false, 0,
         "SPI0 could not be set up"},
        {"TX_RF Init Finish\nTX_GIO1,2&CKO Setup Finish\nTX_FIFO Len & channel Setup "
         "Finish\nwrite data to TXBuf Finish\nTX Data Sending\nFinish TX 1 Data packet\nwrite "
         "data to TXBuf Finish\nTX Data Sending\n",
         true, 1, ""},
    };
    for (const Case& k : cases) {
        linkrun::LogWatch w;
        w.feed(k.log);
        EXPECT_EQ(w.in_loop(), k.in_loop) << k.log;
        EXPECT_EQ(w.packets_sent(), k.sent) << k.log;
        if (k.failure.empty()) {
            EXPECT_EQ(w.failure(), "");
        } else {
            // Searched for as a part, since the message may say more than the words of the case.
            EXPECT_NE(w.failure().find(k.failure), std::string::npos) << w.failure();
        }
    }
}

} // namespace
