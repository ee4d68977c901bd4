/*
 * Quotes strings as CSV fields and writes packets as rows: the header goes out on construction,
 * set_log then fixes the quoted file name and the clock, and later packet calls print rows with
 * them.
 */
#include "packets_csv.h"

namespace logstat {

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        return s;
    }
    std::string out = "\"";
    for (char c : s) {
        // A quote inside the field is doubled: a"b comes out as "a""b".
        out += c == '"' ? "\"\"" : std::string(1, c);
    }
    return out + "\"";
}

PacketsCsv::PacketsCsv(std::FILE* f, bool timed) : f_(f), timed_(timed) {
    // setvbuf has to come before the first write to the stream.
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
    std::fputs(timed ? "file,packet,bringup,wrong_bytes,wrong_bits,seconds\n"
                     : "file,packet,bringup,wrong_bytes,wrong_bits\n",
               f_);
}

void PacketsCsv::set_log(const std::string& name, const Timeline* clock) {
    file_ = csv_field(name);
    clock_ = clock;
}

void PacketsCsv::packet(const PacketRecord& r) {
    std::fprintf(f_, "%s,%llu,%llu,%u,%u", file_.c_str(), static_cast<unsigned long long>(r.number),
                 static_cast<unsigned long long>(r.bringup), r.wrong_bytes, r.wrong_bits);
    if (timed_) {
        // Without a clock the column still gets 0.000000, so that the row has as many fields as
        // the header.
        std::fprintf(f_, ",%.6f", clock_ ? clock_->now() : 0.0);
    }
    std::fputc('\n', f_);
}

} // namespace logstat
