// Runs the program's code in-process against the simulated Pi and lines its
// standard output up with every bcm2835 call, so a test can see which text
// was printed before a frame and which after it.
#ifndef TRANSCRIPT_H
#define TRANSCRIPT_H

#include "sim.h"

#include <cstdio>
#include <string>
#include <vector>

class Transcript {
  public:
    // Starts capturing with the given scenario; the bus is already set up.
    explicit Transcript(const k2780sim::Scenario& scenario = QuietScenario());
    ~Transcript();

    // Output with every call shown in brackets where it happened, e.g.
    // "Read Address:0x67[transfern 67 00 -> 00 FF],Value:0xFF\n".
    std::string Text();
    // The program's output alone.
    std::string Output();
    // One short token per SPI frame: "0E=50" for a register write, "R26" for a
    // register read, "C0" for a strobe, "W06 54 75 .." / "R46 .." for longer
    // frames.
    std::vector<std::string> Frames();
    const std::vector<k2780sim::Call>& Calls();

    // A scenario without run limits or idle timer, for in-process tests.
    static k2780sim::Scenario QuietScenario();

  private:
    void Stop();
    struct Mark {
        size_t offset;
        k2780sim::Call call;
    };
    FILE* saved_stdout_ = nullptr;
    FILE* capture_ = nullptr;
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::string output_;
    std::vector<Mark> marks_;
    std::vector<k2780sim::Call> calls_;
};

inline std::string Hex(const std::vector<uint8_t>& bytes) {
    return k2780sim::hex(bytes);
}
std::string FrameToken(const k2780sim::Call& call);
// A regular expression that matches the text itself and nothing else, for
// the output a death test expects.
std::string LiteralRegex(const std::string& text);

#endif
