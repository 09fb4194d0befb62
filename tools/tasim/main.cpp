// tasim: runs the driver's layers against a simulated USB Audio Class device.
//
//   tasim [show|inspect] [--device FILE | --lsusb FILE [--lsusb-device N|VID:PID] [--config N]
//         [--speed full|high]] [--json] [--format CH,BITS,RATE[,render|capture]]
//         [--frames-per-urb N] [--verbose]
//
// Every mode is a subcommand; options follow it. Without a subcommand the
// program runs `show` on the built-in device. Usage and file errors exit with 1.
#include <plat/thread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tasim/commands.h"
#include "tasim/inspect.h"
#include "tasim/stream.h"

namespace {

struct Command {
    const char* name;
    int (*run)(const tasim::Options&);
    const char* summary;
};

const Command kCommands[] = {
    {"show", tasim::RunShow,
     "start and configure the device, then print speed, descriptors, interfaces, endpoints "
     "and strings"},
    {"inspect", tasim::RunInspect,
     "run the audio-class driver's Start and Configure and print its model, streaming "
     "interfaces and filter description (exit 2 when the driver refuses the device)"},
};

void Usage(FILE* out) {
    std::fprintf(out, "usage: tasim [COMMAND] [--device FILE | --lsusb FILE [--device VID:PID]\n"
                      "             [--config N] [--speed full|high]] [--json]\n"
                      "             [--format CH,BITS,RATE[,render|capture]] [--frames-per-urb N]\n"
                      "             [--verbose]\n\ncommands:\n");
    for (const Command& c : kCommands)
        std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fprintf(out, "  %-8s %s\n", "stream",
                 "play a tone or WAV file through the adapter to the device for a while, record "
                 "its capture, report what happened (tasim stream --help)");
    std::fprintf(out,
                 "\noptions:\n"
                 "  --device FILE        a device fixture file (default: the built-in class 2.0\n"
                 "                       high-speed asynchronous DAC)\n"
                 "  --lsusb FILE         a device rebuilt from `lsusb -v` text\n"
                 "  --lsusb-device N     which device of a multi-device dump, counted from 0, or\n"
                 "                       VID:PID (also --device VID:PID); by default the only\n"
                 "                       one, or else the only one with an audio interface\n"
                 "  --config N           the configuration with bConfigurationValue N (default 1)\n"
                 "  --speed full|high    the bus speed, when the dump does not tell\n"
                 "  --json               inspect: print one JSON document (see tools/README.md)\n"
                 "  --format SPEC        inspect: also select CH channels, BITS bits, RATE Hz for\n"
                 "                       render (default) or capture and show the requests sent\n"
                 "  --frames-per-urb N   inspect: 1 ms frames per URB for --format (default 4 for\n"
                 "                       render, 1 for capture, as the driver's defaults)\n"
                 "  --verbose            print the driver's trace lines\n"
                 "  --wall-clock[=S]     run on real time (S times faster) instead of simulated\n"
                 "                       time; any command\n"
                 "  --help               this text\n");
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "tasim: %s\n\n", message.c_str());
    Usage(stderr);
    return 1;
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 10);
    return end && *end == 0 && value <= max;
}

// --wall-clock[=SCALE] may stand anywhere: it chooses the clock before
// anything runs, and is taken out of the arguments the commands see.
bool TakeWallClock(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--wall-clock" || arg.rfind("--wall-clock=", 0) == 0) {
            double scale = 1.0;
            if (arg.size() > 12) {
                char* end = nullptr;
                scale = std::strtod(arg.c_str() + 13, &end);
                if (end == arg.c_str() + 13 || *end != 0 || !(scale > 0) || scale > 1000) {
                    UsageError("--wall-clock: '" + arg.substr(13) + "' is not a speed factor");
                    return false;
                }
            }
            plat_use_wall_clock(scale);
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (!TakeWallClock(argc, argv))
        return 1;
    // Simulated time waits for this thread whenever it works.
    plat::ThreadScope mainThread("tasim");
    // stream has options of its own.
    if (argc > 1 && std::strcmp(argv[1], "stream") == 0)
        return tasim::RunStream(argc - 2, argv + 2);
    tasim::Options options;
    const Command* command = nullptr;
    bool lsusbOnly = false;   // an option that needs --lsusb was given
    bool inspectOnly = false; // an option only inspect understands was given
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        auto take = [&](const char* what) {
            if (hasValue)
                return true;
            if (i + 1 >= argc) {
                UsageError(arg + " needs " + what);
                return false;
            }
            value = argv[++i];
            return true;
        };
        unsigned long number = 0;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (arg == "--json") {
            options.json = true;
            inspectOnly = true;
        } else if (arg == "--device") {
            if (!take("a file name"))
                return 1;
            options.devicePath = value;
        } else if (arg == "--lsusb") {
            if (!take("a file name"))
                return 1;
            options.lsusbPath = value;
        } else if (arg == "--lsusb-device") {
            if (!take("a number or VID:PID"))
                return 1;
            sim::LsusbOptions ids;
            if (sim::ParseVidPid(value, ids)) {
                options.lsusbVendor = ids.vendorId;
                options.lsusbProduct = ids.productId;
            } else if (ParseNumber(value, 100000, number)) {
                options.lsusbDevice = number;
            } else {
                return UsageError("--lsusb-device: '" + value +
                                  "' is neither a device index nor VID:PID");
            }
            lsusbOnly = true;
        } else if (arg == "--config") {
            if (!take("a number"))
                return 1;
            if (!ParseNumber(value, 255, number))
                return UsageError("--config: '" + value + "' is not a configuration value");
            options.lsusbConfiguration = (int)number;
            lsusbOnly = true;
        } else if (arg == "--speed") {
            if (!take("full or high"))
                return 1;
            if (value == "full")
                options.lsusbSpeed = sim::LsusbSpeed::Full;
            else if (value == "high")
                options.lsusbSpeed = sim::LsusbSpeed::High;
            else
                return UsageError("--speed: '" + value + "' is neither full nor high");
            lsusbOnly = true;
        } else if (arg == "--format") {
            if (!take("CH,BITS,RATE[,render|capture]"))
                return 1;
            std::string error;
            if (!tasim::ParseFormat(value, options.format, error))
                return UsageError(error);
            options.formatGiven = true;
            inspectOnly = true;
        } else if (arg == "--frames-per-urb") {
            if (!take("a number"))
                return 1;
            if (!ParseNumber(value, 1000, number) || number == 0)
                return UsageError("--frames-per-urb: '" + value + "' is not a frame count");
            options.format.framesPerUrb = (unsigned)number;
            inspectOnly = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else if (!command) {
            for (const Command& c : kCommands) {
                if (arg == c.name)
                    command = &c;
            }
            if (!command)
                return UsageError("unknown command " + arg);
        } else {
            return UsageError("unexpected argument " + arg);
        }
    }
    if (!command)
        command = &kCommands[0];
    if (!options.devicePath.empty() && !options.lsusbPath.empty()) {
        // With a dump, --device VID:PID picks one of its devices.
        sim::LsusbOptions ids;
        if (!sim::ParseVidPid(options.devicePath, ids))
            return UsageError("--device with --lsusb takes VID:PID (e.g. 2e5a:0101), not '" +
                              options.devicePath + "'");
        options.lsusbVendor = ids.vendorId;
        options.lsusbProduct = ids.productId;
        options.devicePath.clear();
    }
    if (lsusbOnly && options.lsusbPath.empty())
        return UsageError("--lsusb-device, --config and --speed apply to --lsusb only");
    if (inspectOnly && command->run != tasim::RunInspect)
        return UsageError("--json, --format and --frames-per-urb apply to inspect only");
    if (options.format.framesPerUrb && !options.formatGiven)
        return UsageError("--frames-per-urb needs --format");
    return command->run(options);
}
