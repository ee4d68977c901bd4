// --packets: one CSV row per packet received, with the file it came from.
#ifndef LOGSTAT_PACKETS_CSV_H
#define LOGSTAT_PACKETS_CSV_H

#include <cstdio>
#include <string>

#include "log_parser.h"
#include "timeline.h"

namespace logstat {

class PacketsCsv : public PacketSink {
  public:
    // timed: the rows get their time of arrival (a column seconds).
    PacketsCsv(std::FILE* f, bool timed);
    // The log read from now on, and its clock (null: no time base).
    void set_log(const std::string& name, const Timeline* clock);
    void packet(const PacketRecord& r) override;

  private:
    std::FILE* f_;
    bool timed_;
    std::string file_; // the file's name as a CSV field
    const Timeline* clock_ = nullptr;
};

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& s);

} // namespace logstat

#endif
