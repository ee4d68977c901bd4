// k2780-logstat: reads a link test log (files or standard input) and tells
// what happened: bring-ups, resets, packets, error rates, where it ended.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "log_parser.h"
#include "reader.h"
#include "report.h"

namespace {

using namespace logstat;

class CsvSink : public PacketSink {
  public:
    explicit CsvSink(std::FILE* f) : f_(f) {
        std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
        std::fputs("packet,bringup,wrong_bytes,wrong_bits\n", f_);
    }
    void packet(const PacketRecord& r) override {
        std::fprintf(f_, "%llu,%llu,%u,%u\n", static_cast<unsigned long long>(r.number),
                     static_cast<unsigned long long>(r.bringup), r.wrong_bytes, r.wrong_bits);
    }

  private:
    std::FILE* f_;
};

int fail(const std::string& what) {
    std::fprintf(stderr, "k2780-logstat: %s\n", what.c_str());
    return 2;
}

// The files the summary and the packet rows go to.
struct Outputs {
    std::FILE* summary = stdout;
    std::FILE* packets = nullptr;
    std::unique_ptr<CsvSink> sink;
};

bool open_outputs(const Options& o, Outputs& out, std::string& error) {
    if (!o.packets_path.empty()) {
        out.packets = std::fopen(o.packets_path.c_str(), "w");
        if (!out.packets) {
            error = "cannot write " + o.packets_path + ": " + std::strerror(errno);
            return false;
        }
        out.sink = std::make_unique<CsvSink>(out.packets);
    }
    out.summary = o.tee ? stderr : stdout;
    if (!o.output_path.empty()) {
        out.summary = std::fopen(o.output_path.c_str(), "w");
        if (!out.summary) {
            error = "cannot write " + o.output_path + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::string summary_text(const Options& o, const Summary& s, const std::vector<Input>& inputs) {
    std::vector<std::string> shown;
    for (const Input& in : inputs) {
        shown.push_back(in.shown());
    }
    if (o.json) {
        return json_report(s, shown).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
               "\n";
    }
    return text_report(s, shown);
}

bool close_outputs(const Options& o, Outputs& out, std::string& error) {
    std::FILE* f = out.summary;
    if (std::fflush(f) != 0 || (f != stdout && f != stderr && std::fclose(f) != 0)) {
        error = "cannot write the summary: " + std::string(std::strerror(errno));
        return false;
    }
    if (out.packets && (std::fflush(out.packets) != 0 || std::fclose(out.packets) != 0)) {
        error = "cannot write " + o.packets_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    switch (parse_options(argc, argv, o, error)) {
    case Parsed::Help:
        std::fputs(kUsage, stdout);
        return 0;
    case Parsed::BadUsage:
        std::fprintf(stderr, "k2780-logstat: %s\n%s", error.c_str(), kUsage);
        return 1;
    case Parsed::Run:
        break;
    }

    std::vector<Input> inputs;
    Outputs out;
    if (!open_inputs(o.names, inputs, error) || !open_outputs(o, out, error)) {
        return fail(error);
    }
    ReadOptions ro;
    ro.tee = o.tee;
    ro.status = o.live && isatty(STDERR_FILENO);
    if (o.live) {
        catch_interrupts();
    }

    Parser parser(out.sink.get());
    int rc = 0;
    for (const Input& in : inputs) {
        const ReadEnd end = read_input(in, parser, ro, error);
        if (end == ReadEnd::Failed) {
            return fail(error);
        }
        if (end == ReadEnd::Interrupted) {
            rc = 130;
            break;
        }
    }
    parser.finish();
    if (ro.status) {
        clear_status();
    }

    std::fputs(summary_text(o, parser.summary(), inputs).c_str(), out.summary);
    if (!close_outputs(o, out, error)) {
        return fail(error);
    }
    return rc;
}
