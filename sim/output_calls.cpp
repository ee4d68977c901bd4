// The program's printing as work on the virtual clock: every call of the C
// library's output functions that writes to standard output (printf, puts,
// putchar, and what the compiler makes of them: putc, fputs, fwrite, the
// _chk forms of a fortified build) is counted with the characters it puts
// out, and charged the board's cost of a call and of a character (run
// control's program_printed). The call itself is the C library's, found
// behind this one (RTLD_NEXT): the output is the same, byte for byte.
//
// The -sim programs get these at link time (the stand-in's library), the
// programs on the virtual Pi through its preloaded library, which exports
// them. Output to any other stream (the simulation's own standard error,
// the bus log) passes through uncounted; so does all of it before the run
// has started, in a test's process, and in a child of the program.
//
// stdio.h is not included: its inline and fortified forms of these very
// functions would clash with their definitions here.
#undef _FORTIFY_SOURCE

#include "program_output.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>

extern "C" {
typedef struct _IO_FILE FILE;
extern FILE* stdout;
}

namespace {

// The next definition of a function, the C library's.
template <typename F> F next(F* cached, const char* name) {
    if (*cached == nullptr) {
        *cached = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    }
    return *cached;
}
#define K2780_NEXT(name)                                                                           \
    static decltype(&name) next_##name = nullptr;                                                  \
    const auto real = next(&next_##name, #name)

void count(FILE* stream, long chars) {
    if (stream == stdout && chars >= 0) {
        k2780sim::program_printed(static_cast<size_t>(chars));
    }
}

} // namespace

#define K2780_EXPORT extern "C" __attribute__((visibility("default")))

K2780_EXPORT int vfprintf(FILE* stream, const char* format, va_list ap);
K2780_EXPORT int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list ap);
K2780_EXPORT int __vprintf_chk(int flag, const char* format, va_list ap);
K2780_EXPORT int fputs(const char* s, FILE* stream);
K2780_EXPORT int putc(int c, FILE* stream);
K2780_EXPORT int fputc(int c, FILE* stream);

K2780_EXPORT int vfprintf(FILE* stream, const char* format, va_list ap) {
    K2780_NEXT(vfprintf);
    const int n = real(stream, format, ap);
    count(stream, n);
    return n;
}

K2780_EXPORT int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list ap) {
    K2780_NEXT(__vfprintf_chk);
    const int n = real(stream, flag, format, ap);
    count(stream, n);
    return n;
}

K2780_EXPORT int vprintf(const char* format, va_list ap) {
    return vfprintf(stdout, format, ap);
}

K2780_EXPORT int __vprintf_chk(int flag, const char* format, va_list ap) {
    return __vfprintf_chk(stdout, flag, format, ap);
}

// The program's most frequent call: straight to the C library's vfprintf.
K2780_EXPORT int printf(const char* format, ...) {
    K2780_NEXT(vfprintf);
    va_list ap;
    va_start(ap, format);
    const int n = real(stdout, format, ap);
    va_end(ap);
    if (n >= 0) {
        k2780sim::program_printed(static_cast<size_t>(n));
    }
    return n;
}

K2780_EXPORT int __printf_chk(int flag, const char* format, ...) {
    K2780_NEXT(__vfprintf_chk);
    va_list ap;
    va_start(ap, format);
    const int n = real(stdout, flag, format, ap);
    va_end(ap);
    if (n >= 0) {
        k2780sim::program_printed(static_cast<size_t>(n));
    }
    return n;
}

K2780_EXPORT int fprintf(FILE* stream, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vfprintf(stream, format, ap);
    va_end(ap);
    return n;
}

K2780_EXPORT int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = __vfprintf_chk(stream, flag, format, ap);
    va_end(ap);
    return n;
}

K2780_EXPORT int puts(const char* s) {
    K2780_NEXT(puts);
    const int r = real(s);
    count(stdout, r < 0 ? -1 : static_cast<long>(strlen(s)) + 1);
    return r;
}

K2780_EXPORT int fputs(const char* s, FILE* stream) {
    K2780_NEXT(fputs);
    const int r = real(s, stream);
    count(stream, r < 0 ? -1 : static_cast<long>(strlen(s)));
    return r;
}

K2780_EXPORT int putc(int c, FILE* stream) {
    K2780_NEXT(putc);
    const int r = real(c, stream);
    count(stream, r < 0 ? -1 : 1);
    return r;
}

K2780_EXPORT int fputc(int c, FILE* stream) {
    K2780_NEXT(fputc);
    const int r = real(c, stream);
    count(stream, r < 0 ? -1 : 1);
    return r;
}

K2780_EXPORT int putchar(int c) {
    return putc(c, stdout);
}

K2780_EXPORT size_t fwrite(const void* bytes, size_t size, size_t n, FILE* stream) {
    K2780_NEXT(fwrite);
    const size_t done = real(bytes, size, n, stream);
    count(stream, static_cast<long>(done * size));
    return done;
}
