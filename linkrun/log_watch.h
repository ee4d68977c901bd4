// A side's log followed as it grows, through k2780-logstat's own parser in
// this process: the packets read and wrong (or sent), how the bring-up went,
// and whether the program waits for a packet now.
#ifndef K2780_LINKRUN_LOG_WATCH_H
#define K2780_LINKRUN_LOG_WATCH_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace logstat {
class Parser;
}

namespace linkrun {

class LogWatch {
  public:
    LogWatch();
    ~LogWatch();
    LogWatch(LogWatch&&) noexcept;
    LogWatch& operator=(LogWatch&&) noexcept;

    // The next bytes of the log, cut anywhere.
    void feed(std::string_view bytes);
    uint64_t bytes() const {
        return bytes_;
    }

    uint64_t packets_read() const;
    uint64_t packets_wrong() const;
    uint64_t bits_wrong() const;
    uint64_t packets_sent() const;
    // The current bring-up has reached the packet loop.
    bool in_loop() const;
    // The last whole line is the receiver's wait for a packet.
    bool listening() const;
    // Why the bring-up failed, in words; empty while none did.
    std::string failure() const;

  private:
    std::unique_ptr<logstat::Parser> parser_;
    std::string tail_; // the last bytes fed, for listening()
    uint64_t bytes_ = 0;
};

} // namespace linkrun

#endif
