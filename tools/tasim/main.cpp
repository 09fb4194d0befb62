// tasim: runs the driver's layers against a simulated USB Audio Class device.
//
//   tasim [show] [--device FILE] [--verbose]
//
// Every mode is a subcommand; options follow it. Without a subcommand the
// program runs `show` on the built-in device.
#include <cstdio>
#include <cstring>
#include <string>

#include "tasim/commands.h"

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
};

void Usage(FILE* out) {
    std::fprintf(out, "usage: tasim [COMMAND] [--device FILE] [--verbose]\n\ncommands:\n");
    for (const Command& c : kCommands)
        std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fprintf(out, "\noptions:\n"
                      "  --device FILE  a device fixture file (default: the built-in class 2.0\n"
                      "                 high-speed asynchronous DAC)\n"
                      "  --verbose      print the driver's trace lines\n"
                      "  --help         this text\n");
}

} // namespace

int main(int argc, char** argv) {
    tasim::Options options;
    const Command* command = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (arg == "--device" || arg.rfind("--device=", 0) == 0) {
            if (arg == "--device") {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "tasim: --device needs a file name\n");
                    return 2;
                }
                options.devicePath = argv[++i];
            } else {
                options.devicePath = arg.substr(std::strlen("--device="));
            }
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "tasim: unknown option %s\n\n", arg.c_str());
            Usage(stderr);
            return 2;
        } else if (!command) {
            for (const Command& c : kCommands) {
                if (arg == c.name)
                    command = &c;
            }
            if (!command) {
                std::fprintf(stderr, "tasim: unknown command %s\n\n", arg.c_str());
                Usage(stderr);
                return 2;
            }
        } else {
            std::fprintf(stderr, "tasim: unexpected argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (!command)
        command = &kCommands[0];
    return command->run(options);
}
