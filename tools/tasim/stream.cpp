// tasim stream [--device F] [--seconds S] [--format CH,BITS,RATE]
//              [--pacing auto|pattern|explicit|implicit] [--drift PPM]
//              [--wander PPM[,S]] [--jitter N]
//              [--in file.wav] [--out capture.wav] [--queue RF,RT,CF,CT]
//              [--allow LIST] [--verbose]
#include "tasim/stream.h"

#include "sim/stack/devices.h"
#include "sim/stack/session.h"

#include <plat/trace.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tasim {

namespace {

void StreamUsage(FILE* out) {
    std::fprintf(out,
                 "usage: tasim stream [--device F] [--seconds S] [--format CH,BITS,RATE]\n"
                 "                    [--pacing auto|pattern|explicit|implicit] [--drift PPM]\n"
                 "                    [--wander PPM[,S]] [--jitter N]\n"
                 "                    [--in file.wav] [--out capture.wav] [--queue RF,RT,CF,CT]\n"
                 "                    [--allow LIST] [--verbose]\n\n"
                 "  --device F     a fixture file or a built-in device:");
    for (const std::string& name : sim::StreamDeviceNames())
        std::fprintf(out, " %s", name.c_str());
    std::fprintf(out,
                 "\n                 (default dac-hs-async)\n"
                 "  --seconds S    device time to stream (default 2)\n"
                 "  --format SPEC  client format, e.g. 2,16,48000 (default; with --in the\n"
                 "                 file's format)\n"
                 "  --pacing P     check that the device paces render this way (default auto)\n"
                 "  --drift PPM    the device clock against the bus clock\n"
                 "  --wander P[,S] the device clock's drift takes a step of P ppm every S\n"
                 "                 seconds (default 1), a random walk\n"
                 "  --jitter N     explicit feedback values off by up to N samples per ms\n"
                 "  --in FILE      play a PCM WAV file instead of a 997 Hz tone\n"
                 "  --out FILE     write the captured data as a WAV file\n"
                 "  --queue Q      the driver's performance parameters: render frames per\n"
                 "                 transfer, render transfers, capture frames per transfer,\n"
                 "                 capture transfers (default: the driver's, 4,3,1,8)\n"
                 "  --allow LIST   problems expected of this run, comma-separated: violations,\n"
                 "                 underruns, overflows, failures (recoveries and failed\n"
                 "                 capture transfers); any other makes the exit status 2\n"
                 "  --verbose      raw counters and the driver's error and warning traces\n");
}

int StreamUsageError(const std::string& message) {
    std::fprintf(stderr, "tasim stream: %s\n\n", message.c_str());
    StreamUsage(stderr);
    return 1;
}

bool ParseDouble(const std::string& text, double& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end && *end == 0;
}

bool ParseClientFormat(const std::string& text, sim::ClientFormat& format) {
    unsigned long v[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t comma = text.find(',', start);
        if ((comma == std::string::npos) != (i == 2))
            return false;
        std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        if (part.empty() || part[0] == '-' || part[0] == '+')
            return false;
        v[i] = std::strtoul(part.c_str(), &end, 10);
        if (!end || *end != 0)
            return false;
        start = comma + 1;
    }
    if (v[0] < 1 || v[0] > 8 || (v[1] != 8 && v[1] != 16 && v[1] != 24 && v[1] != 32) ||
        v[2] < 1000 || v[2] > 768000)
        return false;
    format = {unsigned(v[0]), unsigned(v[1]), unsigned(v[2])};
    return true;
}

bool ParseAllow(const std::string& text, sim::AllowedProblems& allowed) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item == "violations")
            allowed.violations = true;
        else if (item == "underruns")
            allowed.underruns = true;
        else if (item == "overflows")
            allowed.overflows = true;
        else if (item == "failures")
            allowed.failures = true;
        else if (item == "glitches")
            allowed.glitches = true;
        else
            return false;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

bool ParseQueue(const std::string& text, sim::StackOptions& stack) {
    unsigned long v[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t comma = text.find(',', start);
        if ((comma == std::string::npos) != (i == 3))
            return false;
        std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        if (part.empty() || part[0] == '-' || part[0] == '+')
            return false;
        v[i] = std::strtoul(part.c_str(), &end, 10);
        // Frames per transfer 1 to 5, transfers 1 to 20, as the driver accepts them.
        if (!end || *end != 0 || v[i] < 1 || v[i] > (i % 2 == 0 ? 5u : 20u))
            return false;
        start = comma + 1;
    }
    stack.renderFramesPerTransfer = unsigned(v[0]);
    stack.renderTransfers = unsigned(v[1]);
    stack.captureFramesPerTransfer = unsigned(v[2]);
    stack.captureTransfers = unsigned(v[3]);
    return true;
}

} // namespace

int StreamExitStatus(const sim::StreamReport& report, const sim::AllowedProblems& allowed,
                     FILE* out) {
    const std::vector<std::string> problems = sim::StreamProblems(report, allowed);
    for (const std::string& p : problems)
        std::fprintf(out, "Problem: %s\n", p.c_str());
    return problems.empty() ? 0 : 2;
}

int RunStream(int argc, char** argv) {
    sim::StreamOptions options;
    bool verbose = false;
    bool formatGiven = false;
    sim::AllowedProblems allowed;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        auto take = [&]() {
            if (hasValue)
                return true;
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            StreamUsage(stdout);
            return 0;
        } else if (arg == "--verbose" || arg == "-v") {
            verbose = true;
        } else if (arg == "--device" || arg == "--seconds" || arg == "--format" ||
                   arg == "--pacing" || arg == "--drift" || arg == "--in" || arg == "--out" ||
                   arg == "--queue" || arg == "--wander" || arg == "--jitter" || arg == "--allow") {
            if (!take())
                return StreamUsageError(arg + " needs a value");
            double number = 0;
            if (arg == "--device") {
                options.device = value;
            } else if (arg == "--seconds") {
                if (!ParseDouble(value, number) || !(number > 0) || number > 3600)
                    return StreamUsageError("--seconds: '" + value + "' is not 0 to 3600 s");
                options.seconds = number;
            } else if (arg == "--format") {
                if (!ParseClientFormat(value, options.format))
                    return StreamUsageError("--format: '" + value +
                                            "' is not CH,BITS,RATE (1-8 channels, 8/16/24/32 "
                                            "bits, 1000-768000 Hz)");
                formatGiven = true;
            } else if (arg == "--pacing") {
                if (value != "auto" && value != "pattern" && value != "explicit" &&
                    value != "implicit")
                    return StreamUsageError("--pacing: '" + value +
                                            "' is not auto, pattern, "
                                            "explicit or implicit");
                options.pacing = value;
            } else if (arg == "--drift") {
                if (!ParseDouble(value, number) || number < -100000 || number > 100000)
                    return StreamUsageError("--drift: '" + value + "' is not a ppm value");
                options.driftPpm = number;
            } else if (arg == "--wander") {
                // PPM or PPM,SECONDS
                std::string ppm = value, seconds;
                size_t comma = value.find(',');
                if (comma != std::string::npos) {
                    ppm = value.substr(0, comma);
                    seconds = value.substr(comma + 1);
                }
                double every = 1.0;
                if (!ParseDouble(ppm, number) || !(number > 0) || number > 10000 ||
                    (!seconds.empty() && (!ParseDouble(seconds, every) || !(every >= 0.001))))
                    return StreamUsageError("--wander: '" + value +
                                            "' is not PPM[,SECONDS] (a step size and how often)");
                options.driftWanderPpm = number;
                options.driftWanderSeconds = every;
            } else if (arg == "--jitter") {
                if (!ParseDouble(value, number) || !(number > 0) || number > 100)
                    return StreamUsageError("--jitter: '" + value + "' is not a sample count");
                options.feedbackJitterSamples = number;
            } else if (arg == "--queue") {
                if (!ParseQueue(value, options.stack))
                    return StreamUsageError("--queue: '" + value +
                                            "' is not RF,RT,CF,CT (frames 1-5, transfers 1-20)");
            } else if (arg == "--allow") {
                if (!ParseAllow(value, allowed))
                    return StreamUsageError("--allow: '" + value +
                                            "' is not a list of violations, underruns, "
                                            "overflows, failures");
            } else if (arg == "--in") {
                options.inWav = value;
            } else {
                options.outWav = value;
            }
        } else {
            return StreamUsageError("unknown argument " + arg);
        }
    }
    if (formatGiven && !options.inWav.empty())
        return StreamUsageError("--format and --in exclude each other: the file has a format");
    if (verbose)
        plat_trace_set_print_mask(0x3); // errors and warnings

    sim::StreamReport report = sim::RunStreamSession(options);
    std::fputs(sim::FormatReport(report, verbose).c_str(), report.ok ? stdout : stderr);
    if (!report.ok)
        return report.deviceName.empty() ? 1 : 2;
    return StreamExitStatus(report, allowed, stdout);
}

} // namespace tasim
