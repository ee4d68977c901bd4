// The run's temporary directories on this machine, kept where a signal
// handler can reach them: a second Ctrl-C, which leaves at once, removes
// them too (in fixed room, without allocating, from the handler).
#ifndef K2780_LINKTOOL_LEFTOVERS_H
#define K2780_LINKTOOL_LEFTOVERS_H

#include <string>

namespace linktool {

// A directory noted for as long as the object lives.
class Leftover {
  public:
    explicit Leftover(const std::string& path);
    ~Leftover();
    Leftover(const Leftover&) = delete;
    Leftover& operator=(const Leftover&) = delete;

  private:
    int slot_ = -1;
};

// Removes every directory noted (rm -rf), from a signal handler.
void remove_leftovers_now();

} // namespace linktool

#endif
