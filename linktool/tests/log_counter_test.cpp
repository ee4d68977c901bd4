// The progress counts from a log cut into pieces anywhere.
#include "log_counter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/pn9.h"

namespace {

// Builds log text in memory, feeds it to a LogCounter and checks the counts and states it reports.
// packet() writes one received packet, from the command line to the finish line, with 64 byte
// lines taken from the PN9 pattern; wrong_byte names the byte that gets one bit flipped, and the
// default -1 matches no index. The tests join such packets behind kRxUp, while the bring-up cases
// use short fixed logs.
std::string packet(unsigned count, int wrong_byte = -1) {
    const auto pn9 = k2780host::pn9_pattern();
    std::string text = "Send CMD:0xC0\nReceiving Rx Data\n";
    char line[64];
    for (int i = 0; i < 64; i++) {
        const unsigned v = pn9[i] ^ (i == wrong_byte ? 0x10u : 0u);
        snprintf(line, sizeof line, "Received Data:0x%02X\n", v);
        text += line;
    }
    snprintf(line, sizeof line, "Finish RX %u Data Packet\n", count);
    return text + line;
}

const std::string kRxUp = "RX_FIFO Len & channel Setup Finish\n";

TEST(LogCounter, CountsPacketsAndWrongOnesWhereverTheLogIsCut) {
    // Packets 2 and 4 carry a flipped bit, the latter in the last byte. The log ends with a
    // receive that has no finish line, so the counter must still be listening with the packet
    // count at 4.
    const std::string log = kRxUp + packet(1) + packet(2, 5) + packet(3) + packet(4, 63) +
                            "Send CMD:0xC0\nReceiving Rx Data\n";
    // A step of 1 cuts inside every line, and 100000 is longer than the log, so it goes in as one
    // piece.
    for (std::size_t step : {1u, 7u, 64u, 1000u, 100000u}) {
        linktool::LogCounter c;
        for (std::size_t at = 0; at < log.size(); at += step) {
            c.feed(std::string_view(log).substr(at, step));
        }
        EXPECT_EQ(c.packets_read(), 4u) << step;
        EXPECT_EQ(c.packets_wrong(), 2u) << step;
        EXPECT_TRUE(c.receiver_ready());
        EXPECT_TRUE(c.listening()) << step;
        EXPECT_TRUE(c.failure().empty());
    }
}

TEST(LogCounter, APacketWithBytesMissingIsWrong) {
    std::string p = packet(1);
    // Takes out the first byte line and leaves 63. Byte values print as two digits, so the sample
    // line has the right length whatever the value.
    p.erase(p.find("Received Data"), std::string("Received Data:0x00\n").size());
    linktool::LogCounter c;
    c.feed(kRxUp + p);
    EXPECT_EQ(c.packets_read(), 1u);
    EXPECT_EQ(c.packets_wrong(), 1u);
    EXPECT_FALSE(c.listening());
}

TEST(LogCounter, TellsABringUpThatFailedAndATransmitterThatSends) {
    struct Case {
        std::string log;
        bool rx_ready, tx_ready;
        std::string failure;
    };
    const Case cases[] = {
        {"Sending data over SPI:Reg=0x06,Vaule=0x34,0x75,0xC5,0x8C,0xC7,0x33,0x45,0xE7,ID Send "
         "Finish\nID Check Fail\n",
         false, false, "identity check failed"},
        {"bcm2835_SPI_啟動失敗\n", false, false, "SPI0 could not be set up"},
        {"TX_FIFO Len & channel Setup Finish\nwrite data to TXBuf Finish\nTX Data Sending\n"
         "Finish TX 1 Data packet\nwrite data to TXBuf Finish\nTX Data Sending\n",
         false, true, ""},
    };
    for (const Case& k : cases) {
        linktool::LogCounter c;
        c.feed(k.log);
        EXPECT_EQ(c.receiver_ready(), k.rx_ready) << k.log;
        EXPECT_EQ(c.transmitter_ready(), k.tx_ready) << k.log;
        // An empty string is found in any text, so the search below would pass on an unwanted
        // failure; the empty case needs equality.
        if (k.failure.empty()) {
            EXPECT_EQ(c.failure(), "");
        } else {
            EXPECT_NE(c.failure().find(k.failure), std::string::npos) << c.failure();
        }
    }
    linktool::LogCounter tx;
    tx.feed(cases[2].log);
    // The second packet in this log was loaded and is being sent but has no finish line, so only
    // the first counts.
    EXPECT_EQ(tx.packets_sent(), 1u);
}

} // namespace
