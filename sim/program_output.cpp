// The program's own printing as a cost on the virtual clock: standard
// output becomes a stream whose every write() passes through run control
// (counted, charged the board's write cost) on its way to descriptor 1. The
// C library's buffering stays what the program sets, so the stream makes
// the same write() calls, with the same bytes, as the program's own would.
#include "run_control.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace k2780sim {
namespace {

ssize_t write_out(void*, const char* bytes, size_t size) {
    program_wrote();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

void count_program_output() {
    static bool counted = false;
    if (counted) {
        return;
    }
    counted = true;
    cookie_io_functions_t io{};
    io.write = write_out;
    FILE* out = fopencookie(nullptr, "w", io);
    if (out == nullptr) {
        return; // left uncounted: the program's output still goes out
    }
    fflush(stdout);
    // Buffered as a file or pipe would be; the program sets its own.
    setvbuf(out, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = out;
}

} // namespace k2780sim
