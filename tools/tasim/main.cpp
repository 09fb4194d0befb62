// tasim: runs the driver's layers against a simulated USB Audio Class device.
//
//   tasim [COMMAND] [OPTIONS]      (tasim --help lists both)
//
// One parser for every command: each option names the commands that take it,
// and the command may stand anywhere among the options. Without a command the
// program runs `show` on the built-in device. Usage and file errors exit with 1.
#include <plat/thread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "tasim/commands.h"
#include "tasim/inspect.h"

namespace {

// Parses the command line and runs one tasim command. TakeWallClock first strips every
// --wall-clock argument, then main walks the rest once: a bare word picks the command from
// kCommands, and a dash argument is looked up by exact name in kOptions, gets its value after '='
// or from the next argument, and its parser writes into one tasim::Options. Each option's command
// mask is ANDed into a running set, and the chosen command (show when none is named) must still be
// in that set. Cross-option checks run after parsing, and then the command's run pointer receives
// the options and returns the exit status.
enum CommandBit : unsigned {
    kShow = 1,
    kInspect = 2,
    kStream = 4,
    kVolume = 8,
    kCpl = 16,
    kAsio = 64,
    // 31 is kShow through kCpl together, so kAll is 95 and holds every command's bit; Usage prints
    // "all" only for a mask exactly equal to it.
    kAll = 31 | kAsio
};

// One row per command: the word matched against a bare argument, the bit option masks test, the
// entry point main calls with the parsed options, and the line Usage prints.
struct Command {
    const char* name;
    unsigned bit;
    int (*run)(const tasim::Options&);
    const char* summary;
};

// Usage lists commands in this order, and kCommands[0], show, is what main runs when no command is
// given.
const Command kCommands[] = {
    {"show", kShow, tasim::RunShow,
     "start and configure the device, then print speed, descriptors, interfaces, endpoints "
     "and strings"},
    {"inspect", kInspect, tasim::RunInspect,
     "run the audio-class driver's Start and Configure and print its model, streaming "
     "interfaces and filter description"},
    {"stream", kStream, tasim::RunStream,
     "play a tone or WAV file through the audio engine, the port and the wave miniport to the "
     "device for a while, record its capture, report what the device and the client saw"},
    {"volume", kVolume, tasim::RunVolume,
     "read (and with --set or --mute change) the volume and mute nodes through Kernel "
     "Streaming, printing the control requests that went to the device"},
    {"asio", kAsio, tasim::RunAsio,
     "our ASIO host loads the ASIO driver through COM, plays a tone or WAV file and records, "
     "and reports buffer switches, positions, latencies and what the device got"},
    {"cpl", kCpl, tasim::RunCpl,
     "the control panel's dialog on simulated devices: the list, selection, buffer size and "
     "rate it shows, a choice applied, the settings key and the driver's signal"},
};

// Parses an option's value into the options; false with *error set.
using ValueParser = std::function<bool(const std::string&, tasim::Options&, std::string*)>;

// A null value marks a flag: main then refuses NAME=VALUE and hands parse an empty string.
// Otherwise the value comes after '=' or from the next argument.
struct OptionSpec {
    const char* name;
    unsigned commands; // the commands that take it
    const char* value; // what the value is, or null for a flag
    ValueParser parse;
    const char* help;
};

// A leading sign is refused because strtoul would accept "-1" and wrap it to a huge value. The
// whole text must be base-10 digits: for "12x", end stops at 'x' and the call fails. An
// out-of-range result comes back as ULONG_MAX, which is above every max passed here.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 10);
    return end && *end == 0 && value <= max;
}

// The whole text must be consumed, so "1.5s" fails. strtod also takes forms such as "inf", so each
// caller bounds the result itself.
bool ParseDouble(const std::string& text, double& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end && *end == 0;
}

// Comma-separated numbers: exactly `count` of them, each 1..max[i].
bool ParseList(const std::string& text, size_t count, const unsigned long* max, unsigned* out) {
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t comma = text.find(',', start);
        // Every number but the last must be followed by a comma, and the last by none. With count
        // 2, "5" fails at i=0 because no comma is found, and "5,6,7" fails at i=1 because a comma
        // still follows.
        if ((comma == std::string::npos) != (i + 1 == count))
            return false;
        unsigned long v = 0;
        // For the last item comma is npos, and substr(start, npos) takes the rest of the text.
        // Zero is refused on top of max, so each value lies in 1..max[i].
        if (!ParseUnsigned(text.substr(start, comma == std::string::npos ? comma : comma - start),
                           max[i], v) ||
            v == 0)
            return false;
        out[i] = (unsigned)v;
        // After the last item comma + 1 wraps npos to 0, but the loop has ended by then.
        start = comma + 1;
    }
    return true;
}

// Sets the message and returns false, so a parser can end with return Fail(e, ...).
bool Fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

// main takes the last row whose name matches exactly, and Usage prints the rows in this order. A
// parser may write several Options fields, and later options of the same name overwrite earlier
// values.
const OptionSpec kOptions[] = {
    {"--device", kAll, "FILE",
     [](const std::string& v, tasim::Options& o, std::string*) {
         o.devicePath = v;
         return true;
     },
     "a device fixture file (default: the built-in class 2.0 high-speed asynchronous DAC); "
     "stream also takes a built-in test device: dac-hs-async, dac-hs-adaptive, dac-fs-async, "
     "dac-fs-adaptive"},
    {"--lsusb", kShow | kInspect | kVolume, "FILE",
     [](const std::string& v, tasim::Options& o, std::string*) {
         o.lsusbPath = v;
         return true;
     },
     "a device rebuilt from `lsusb -v` text"},
    {"--lsusb-device", kShow | kInspect | kVolume, "N|VID:PID",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         sim::LsusbOptions ids;
         unsigned long n = 0;
         // VID:PID is tried first. Only if that fails is the text read as a device index, up to
         // 100000.
         if (sim::ParseVidPid(v, ids)) {
             o.lsusbVendor = ids.vendorId;
             o.lsusbProduct = ids.productId;
         } else if (ParseUnsigned(v, 100000, n)) {
             o.lsusbDevice = n;
         } else {
             return Fail(e, "--lsusb-device: '" + v + "' is neither a device index nor VID:PID");
         }
         return true;
     },
     "which device of a multi-device dump, counted from 0, or VID:PID (also --device "
     "VID:PID); by default the only one, or else the only one with an audio interface"},
    {"--config", kShow | kInspect | kVolume, "N",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         unsigned long n = 0;
         if (!ParseUnsigned(v, 255, n))
             return Fail(e, "--config: '" + v + "' is not a configuration value");
         o.lsusbConfiguration = (int)n;
         return true;
     },
     "the configuration with bConfigurationValue N (default 1)"},
    {"--speed", kShow | kInspect | kVolume, "full|high",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         if (v == "full")
             o.lsusbSpeed = sim::LsusbSpeed::Full;
         else if (v == "high")
             o.lsusbSpeed = sim::LsusbSpeed::High;
         else
             return Fail(e, "--speed: '" + v + "' is neither full nor high");
         return true;
     },
     "the bus speed, when the dump does not tell"},
    {"--json", kInspect, nullptr,
     [](const std::string&, tasim::Options& o, std::string*) {
         o.json = true;
         return true;
     },
     "print one JSON document (see tools/README.md)"},
    {"--format", kInspect | kStream, "CH,BITS,RATE[,DIR]",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         std::string error;
         // ParseFormat's own message is passed on unchanged.
         if (!tasim::ParseFormat(v, o.format, error))
             return Fail(e, error);
         // formatGiven lets main refuse --frames-per-urb without --format, and --format together
         // with --in for stream.
         o.formatGiven = true;
         return true;
     },
     "inspect: also select CH channels, BITS bits, RATE Hz for render (default) or capture "
     "and show the requests sent; stream: the client format (default 2,16,48000)"},
    {"--frames-per-urb", kInspect, "N",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         unsigned long n = 0;
         if (!ParseUnsigned(v, 1000, n) || n == 0)
             return Fail(e, "--frames-per-urb: '" + v + "' is not a frame count");
         // The parser refuses 0, so a nonzero framesPerUrb is what main checks later when it needs
         // --format.
         o.format.framesPerUrb = (unsigned)n;
         return true;
     },
     "1 ms frames per URB for --format (default 4 render, 1 capture, the driver's)"},
    {"--seconds", kStream | kAsio, "S",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         double n = 0;
         // !(n > 0) rejects 0 and negatives, and also NaN, since any comparison with NaN is false.
         // The accepted range is therefore above 0 up to 3600 s.
         if (!ParseDouble(v, n) || !(n > 0) || n > 3600)
             return Fail(e, "--seconds: '" + v + "' is not 0 to 3600 s");
         o.seconds = n;
         return true;
     },
     "device time to stream (default 2)"},
    {"--pacing", kStream, "auto|pattern|explicit|implicit",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         if (v != "auto" && v != "pattern" && v != "explicit" && v != "implicit")
             return Fail(e, "--pacing: '" + v + "' is not auto, pattern, explicit or implicit");
         // The word is stored as given, and the stream command interprets it.
         o.pacing = v;
         return true;
     },
     "check that the device paces render this way (default auto)"},
    {"--drift", kStream, "PPM",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         double n = 0;
         if (!ParseDouble(v, n) || n < -100000 || n > 100000)
             return Fail(e, "--drift: '" + v + "' is not a ppm value");
         o.driftPpm = n;
         // Records that --drift appeared, apart from its value, which may itself be 0.
         o.driftGiven = true;
         return true;
     },
     "the device clock against the bus clock"},
    {"--wander", kStream, "PPM[,S]",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         // Without a comma the whole text is the step, and the interval stays 1 s. "5,0.5" gives a
         // 5 ppm step every 0.5 s, while "5," leaves an empty interval text and keeps the 1 s
         // default.
         std::string ppm = v, seconds;
         size_t comma = v.find(',');
         if (comma != std::string::npos) {
             ppm = v.substr(0, comma);
             seconds = v.substr(comma + 1);
         }
         double n = 0, every = 1.0;
         // The step must be above 0 up to 10000 ppm, and any interval given must be at least 0.001
         // s.
         if (!ParseDouble(ppm, n) || !(n > 0) || n > 10000 ||
             (!seconds.empty() && (!ParseDouble(seconds, every) || !(every >= 0.001))))
             return Fail(e,
                         "--wander: '" + v + "' is not PPM[,SECONDS] (a step size and how often)");
         o.wanderPpm = n;
         o.wanderSeconds = every;
         return true;
     },
     "the device clock's drift takes a step of PPM every S seconds (default 1), a random "
     "walk"},
    {"--jitter", kStream, "N",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         double n = 0;
         if (!ParseDouble(v, n) || !(n > 0) || n > 100)
             return Fail(e, "--jitter: '" + v + "' is not a sample count");
         o.jitterSamples = n;
         return true;
     },
     "explicit feedback values off by up to N samples per ms"},
    {"--in", kStream | kAsio, "FILE",
     [](const std::string& v, tasim::Options& o, std::string*) {
         o.inWav = v;
         return true;
     },
     "play a PCM WAV file instead of a 997 Hz tone"},
    {"--out", kStream | kAsio, "FILE",
     [](const std::string& v, tasim::Options& o, std::string*) {
         o.outWav = v;
         return true;
     },
     "write the captured data as a WAV file"},
    {"--queue", kStream | kAsio, "RF,RT,CF,CT",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         // Frames per transfer 1 to 5, transfers 1 to 20, as the driver accepts them.
         static const unsigned long max[4] = {5, 20, 5, 20};
         // ParseList writes straight into o.queue, so a failure can leave the first values stored;
         // main exits on any parse failure.
         if (!ParseList(v, 4, max, o.queue))
             return Fail(e, "--queue: '" + v + "' is not RF,RT,CF,CT (frames 1-5, transfers 1-20)");
         return true;
     },
     "the driver's performance parameters: render frames per transfer, render transfers, "
     "capture frames per transfer, capture transfers (default: the driver's, 4,3,1,8)"},
    {"--period", kStream, "MS[,N]",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         static const unsigned long max[2] = {100, 32};
         // N starts as the current o.requests, so "20" changes only the period. "20,8" sets both,
         // and "20,8,3" fails because two items are expected and a comma follows the second.
         unsigned values[2] = {0, o.requests};
         if (!ParseList(v, v.find(',') == std::string::npos ? 1 : 2, max, values))
             return Fail(e, "--period: '" + v + "' is not MS[,N] (1-100 ms, 1-32 requests)");
         o.periodMs = values[0];
         o.requests = values[1];
         return true;
     },
     "the audio engine's stream requests: MS milliseconds each, N kept queued (default 10,4)"},
    {"--allow", kStream, "LIST",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         // Each comma-separated item sets one flag, and repeating an item is harmless. An empty
         // item, as after a trailing comma in "underruns,", fails the whole option.
         size_t start = 0;
         for (;;) {
             size_t comma = v.find(',', start);
             std::string item = v.substr(start, comma == std::string::npos ? comma : comma - start);
             if (item == "violations")
                 o.allowViolations = true;
             else if (item == "underruns")
                 o.allowUnderruns = true;
             else if (item == "overflows")
                 o.allowOverflows = true;
             else if (item == "failures")
                 o.allowFailures = true;
             else if (item == "glitches")
                 o.allowGlitches = true;
             else
                 return Fail(e, "--allow: '" + v +
                                    "' is not a list of violations, underruns, overflows, "
                                    "failures, glitches");
             if (comma == std::string::npos)
                 return true;
             start = comma + 1;
         }
     },
     "problems expected of this run, comma-separated: violations, underruns, overflows, "
     "failures (recoveries and failed capture transfers), glitches (what the audio engine "
     "saw); any other makes the exit status 2"},
    {"--channel", kVolume, "N|master",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         unsigned long n = 0;
         // "-1" also means master, the same value stored for it; ParseUnsigned alone would refuse
         // it for its sign.
         if (v == "master" || v == "-1")
             o.channel = -1;
         else if (ParseUnsigned(v, 255, n))
             o.channel = (int)n;
         else
             return Fail(e, "--channel: '" + v + "' is not a channel number or master");
         // channelGiven separates an explicit channel from the default choice described in the
         // help text.
         o.channelGiven = true;
         return true;
     },
     "the KS channel to read or set: 0 the first (USB channel 1), master the master "
     "channel (default: every channel to read, master to set)"},
    {"--node", kVolume, "ID",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         unsigned long n = 0;
         if (!ParseUnsigned(v, 1000, n))
             return Fail(e, "--node: '" + v + "' is not a node id");
         o.node = (int)n;
         return true;
     },
     "the volume or mute node (default: the first volume node for --set, the first mute "
     "node for --mute)"},
    {"--set", kVolume, "DB",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         double n = 0;
         // The level must fall within -32768..32767 dB.
         if (!ParseDouble(v, n) || n < -32768 || n > 32767)
             return Fail(e, "--set: '" + v + "' is not a level in dB");
         o.setDb = n;
         o.setGiven = true;
         return true;
     },
     "set the volume to DB decibels"},
    {"--mute", kVolume, "on|off",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         // main reads mute >= 0 as "--mute was given".
         if (v == "on")
             o.mute = 1;
         else if (v == "off")
             o.mute = 0;
         else
             return Fail(e, "--mute: '" + v + "' is neither on nor off");
         return true;
     },
     "mute or unmute"},
    {"--dsd", kAsio, nullptr,
     [](const std::string&, tasim::Options& o, std::string*) {
         o.dsd = true;
         return true;
     },
     "switch the driver to DSD (kAsioSetIoFormat) and play a DSD bit stream"},
    {"--devices", kCpl, "N",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         unsigned long n = 0;
         // 0 is accepted, which plugs no devices.
         if (!ParseUnsigned(v, 4, n))
             return Fail(e, "--devices: '" + v + "' is not 0 to 4");
         o.cplDevices = (unsigned)n;
         return true;
     },
     "plug N devices of the supported ids (default 1)"},
    {"--select", kCpl, "N",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         unsigned long n = 0;
         // Only 0..3 is checked here; main later checks the index against the --devices count.
         if (!ParseUnsigned(v, 3, n))
             return Fail(e, "--select: '" + v + "' is not a list index");
         o.cplSelect = (int)n;
         return true;
     },
     "click device N of the list"},
    {"--unplug", kCpl, "N",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         unsigned long n = 0;
         if (!ParseUnsigned(v, 3, n))
             return Fail(e, "--unplug: '" + v + "' is not a device index");
         o.cplUnplug = (int)n;
         return true;
     },
     "unplug device N while the dialog shows"},
    {"--streaming", kCpl, "on|off",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         if (v != "on" && v != "off")
             return Fail(e, "--streaming takes on or off");
         o.cplStreaming = v == "on";
         return true;
     },
     "the driver's \"streaming\" value before the dialog opens"},
    {"--driver", kCpl, nullptr,
     [](const std::string&, tasim::Options& o, std::string*) {
         o.cplDriver = true;
         return true;
     },
     "a driver object runs (its named events exist)"},
    // One row each for the ASIO host and the control panel: the parser knows
    // an option by its name before it knows the command.
    {"--buffer", kAsio | kCpl, "FRAMES",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         // One value fills both the ASIO and the control-panel fields, whichever command runs.
         unsigned long n = 0;
         if (!ParseUnsigned(v, 1000000, n) || n == 0)
             return Fail(e, "--buffer: '" + v + "' is not a sample count");
         o.asioBuffer = (unsigned)n;
         o.cplBuffer = (unsigned)n;
         return true;
     },
     "asio: the ASIO buffer size in samples (DSD: bits per channel; default: the driver's "
     "preferred); cpl: drag the buffer-size trackbar to it (kept to 64..3840 in steps of 32)"},
    {"--rate", kAsio | kCpl, "HZ",
     [](const std::string& v, tasim::Options& o, std::string* e) {
         unsigned long n = 0;
         if (!ParseUnsigned(v, 20000000, n) || n == 0)
             return Fail(e, "--rate: '" + v + "' is not a sampling rate");
         // The ASIO host takes the rate as a double, and the control panel as an unsigned.
         o.asioRate = (double)n;
         o.cplRate = (unsigned)n;
         return true;
     },
     "asio: the sampling rate the host sets (DSD: 2822400 or 5644800); cpl: the rate the "
     "driver wrote before the dialog opens"},
    {"--verbose", kAll, nullptr,
     [](const std::string&, tasim::Options& o, std::string*) {
         o.verbose = true;
         return true;
     },
     "the driver's trace lines on standard error (stream: also the raw counters)"},
};

// Joins, in kCommands order and separated by ", ", the names whose bit is in mask. kAsio | kCpl
// gives "asio, cpl", and a mask of 0 gives an empty string.
std::string CommandNames(unsigned mask) {
    std::string out;
    for (const Command& c : kCommands)
        if (mask & c.bit)
            out += std::string(out.empty() ? "" : ", ") + c.name;
    return out;
}

// --wall-clock and --help are handled outside kOptions, by TakeWallClock and main, so their lines
// are printed by hand after the table.
void Usage(FILE* out) {
    std::fprintf(out, "usage: tasim [COMMAND] [OPTIONS]\n\ncommands:\n");
    for (const Command& c : kCommands)
        std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fprintf(out, "\noptions (the commands that take them in brackets):\n");
    for (const OptionSpec& o : kOptions) {
        // For example "--queue RF,RT,CF,CT"; a flag prints its name alone.
        std::string head = std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
        std::fprintf(out, "  %-24s %s [%s]\n", head.c_str(), o.help,
                     o.commands == kAll ? "all" : CommandNames(o.commands).c_str());
    }
    std::fprintf(out, "  %-24s %s\n", "--wall-clock[=S]",
                 "run on real time (S times faster) instead of simulated time [all]");
    std::fprintf(out, "  %-24s %s\n", "--help", "this text");
}

// Prints the message and then the full usage to stderr, and returns 1 so callers can write return
// UsageError(...).
int UsageError(const std::string& message) {
    std::fprintf(stderr, "tasim: %s\n\n", message.c_str());
    Usage(stderr);
    return 1;
}

// --wall-clock[=SCALE] may stand anywhere: it chooses the clock before
// anything runs, and is taken out of the arguments the commands see.
bool TakeWallClock(int& argc, char** argv) {
    // Compacts argv in place. kept counts the arguments that stay, argv[0] included, and each
    // argument that is not a --wall-clock moves down to that slot.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // rfind with position 0 tests whether arg starts with "--wall-clock=".
        if (arg == "--wall-clock" || arg.rfind("--wall-clock=", 0) == 0) {
            double scale = 1.0;
            // "--wall-clock" is 12 characters, so a longer argument has '=' at index 12 and the
            // factor from index 13 on. "--wall-clock=" with nothing after it fails as an empty
            // number, and the factor must be above 0 up to 1000.
            if (arg.size() > 12 &&
                (!ParseDouble(arg.substr(13), scale) || !(scale > 0) || scale > 1000)) {
                UsageError("--wall-clock: '" + arg.substr(13) + "' is not a speed factor");
                return false;
            }
            // Called for each occurrence, in order.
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
    // The clock is chosen before the thread scope below is created and before any option is
    // parsed.
    if (!TakeWallClock(argc, argv))
        return 1;
    // Simulated time waits for this thread whenever it works.
    plat::ThreadScope mainThread("tasim");
    tasim::Options options;
    const Command* command = nullptr;
    // given starts as kAll and only loses bits, one AND per option.
    unsigned given = 0;   // the commands every option given accepts
    std::string lastName; // the option that narrowed them last
    bool lsusbOnly = false;
    given = kAll;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Help wins wherever it stands, unless an earlier argument has already failed.
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg == "-v")
            arg = "--verbose";
        // An empty argument or one without a leading '-' is the command word, and a second such
        // word is an error.
        if (arg.empty() || arg[0] != '-') {
            if (command)
                return UsageError("unexpected argument " + arg);
            for (const Command& c : kCommands)
                if (arg == c.name)
                    command = &c;
            if (!command)
                return UsageError("unknown command " + arg);
            continue;
        }
        std::string value;
        bool hasValue = false;
        // The split is at the first '=', so "--in=a=b.wav" gets the value "a=b.wav".
        size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& o : kOptions)
            if (arg == o.name)
                spec = &o;
        if (!spec)
            return UsageError("unknown option " + arg);
        // The next argument is taken even if it starts with '-', so "--drift -5" reads -5 as the
        // value.
        if (spec->value && !hasValue) {
            if (i + 1 >= argc)
                return UsageError(arg + " needs " + spec->value);
            value = argv[++i];
        } else if (!spec->value && hasValue) {
            return UsageError(arg + " takes no value");
        }
        std::string error;
        if (!spec->parse(value, options, &error))
            return UsageError(error);
        // lastName follows the latest option that removed bits. With "--json --seconds 1", --json
        // narrows given to kInspect and --seconds narrows it to 0, so lastName is --seconds and
        // running show reports "--seconds does not apply to show (--seconds is for stream, asio)".
        if ((given & spec->commands) != given)
            lastName = arg;
        given &= spec->commands;
        // Remembered here and checked after the loop, once it is known whether --lsusb was given.
        if (arg == "--lsusb-device" || arg == "--config" || arg == "--speed")
            lsusbOnly = true;
    }
    if (!command)
        command = &kCommands[0];
    // With no options given, given is still kAll and every command passes. Otherwise some option
    // removed bits, so lastName is set whenever this error fires.
    if (!(given & command->bit))
        return UsageError(lastName + " does not apply to " + command->name + " (" + lastName +
                          " is for " + CommandNames([&] {
                              // Looks up lastName's row again to name the commands it does belong
                              // to.
                              for (const OptionSpec& o : kOptions)
                                  if (lastName == o.name)
                                      return o.commands;
                              return 0u;
                          }()) +
                          ")");
    // When both are given, --device is reread as VID:PID for picking a device from the dump and
    // then cleared, so the command sees only the lsusb source.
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
    // A nonzero framesPerUrb without formatGiven is taken as --frames-per-urb given alone.
    if (options.format.framesPerUrb && !options.formatGiven)
        return UsageError("--frames-per-urb needs --format");
    if (command->bit == kStream && options.formatGiven && !options.inWav.empty())
        return UsageError("--format and --in exclude each other: the file has a format");
    // The index must be below the --devices count: "--devices 2 --select 2" fails.
    if (command->bit == kCpl && options.cplSelect >= (int)options.cplDevices)
        return UsageError("--select: there are only " + std::to_string(options.cplDevices) +
                          " devices");
    if (command->bit == kCpl && options.cplUnplug >= (int)options.cplDevices)
        return UsageError("--unplug: there are only " + std::to_string(options.cplDevices) +
                          " devices");
    // Without --node, --set and --mute each pick their own default node; a single --node would
    // point both at one node.
    if (command->bit == kVolume && options.setGiven && options.mute >= 0 && options.node >= 0)
        return UsageError("--set and --mute act on different nodes: give one with --node");
    // The command's return value becomes the process exit status.
    return command->run(options);
}
