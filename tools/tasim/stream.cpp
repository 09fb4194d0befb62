// tasim stream: one stream run through the audio engine and its report; the
// options come from the common parser (main.cpp).
#include "tasim/stream.h"

#include "sim/harness/devices.h"

#include <plat/trace.h>

#include <cstdio>
#include <string>

namespace tasim {

// Asks sim::StreamProblems for the problems in the report that `allowed` does not excuse, prints
// each one to `out`, and turns the list into the status.
int StreamExitStatus(const sim::StreamReport& report, const sim::AllowedProblems& allowed,
                     FILE* out) {
    const std::vector<std::string> problems = sim::StreamProblems(report, allowed);
    for (const std::string& p : problems)
        std::fprintf(out, "Problem: %s\n", p.c_str());
    return problems.empty() ? 0 : 2;
}

// Copies the parsed command-line options into sim::StreamOptions and sim::AllowedProblems, runs
// one session and prints its report. Returns 1 for a rejected --format, 1 or 2 for a failed
// session, and otherwise whatever StreamExitStatus decides.
int RunStream(const Options& o) {
    sim::StreamOptions options;
    options.device = o.devicePath;
    options.seconds = o.seconds;
    if (o.formatGiven) {
        const FormatRequest& f = o.format;
        // Rejects a request with capture set, more than 8 channels, a depth other than 8, 16, 24
        // or 32 bits, or a rate outside 1000..768000 Hz. For example, 2,20,48000 fails on its
        // bits.
        if (f.capture || f.channels > 8 ||
            (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32) || f.rate < 1000 ||
            f.rate > 768000) {
            std::fprintf(stderr, "tasim stream: --format wants CH,BITS,RATE (1-8 channels, "
                                 "8/16/24/32 bits, 1000-768000 Hz; the client plays and "
                                 "records in it)\n");
            return 1;
        }
        options.format = {f.channels, f.bits, f.rate};
    }
    options.pacing = o.pacing;
    // Drift replaces the StreamOptions default only when it was given; the wander and jitter
    // values are copied as they stand.
    if (o.driftGiven)
        options.driftPpm = o.driftPpm;
    options.driftWanderPpm = o.wanderPpm;
    options.driftWanderSeconds = o.wanderSeconds;
    options.feedbackJitterSamples = o.jitterSamples;
    options.inWav = o.inWav;
    options.outWav = o.outWav;
    // The four queue numbers come in a fixed order: render frames per transfer, render transfers,
    // capture frames per transfer, capture transfers.
    options.stack.renderFramesPerTransfer = o.queue[0];
    options.stack.renderTransfers = o.queue[1];
    options.stack.captureFramesPerTransfer = o.queue[2];
    options.stack.captureTransfers = o.queue[3];
    options.periodMs = o.periodMs;
    options.requestsQueued = o.requests;
    sim::AllowedProblems allowed;
    allowed.violations = o.allowViolations;
    allowed.underruns = o.allowUnderruns;
    allowed.overflows = o.allowOverflows;
    allowed.failures = o.allowFailures;
    allowed.glitches = o.allowGlitches;
    if (o.verbose)
        plat_trace_set_print_mask(0x3); // errors and warnings

    sim::StreamReport report = sim::RunStreamSession(options);
    // A successful report goes to stdout and a failed one to stderr.
    std::fputs(sim::FormatReport(report, o.verbose).c_str(), report.ok ? stdout : stderr);
    if (!report.ok)
        return report.deviceName.empty() ? 1 : 2;
    // Only a session that succeeded is judged against the allowed problem counts.
    return StreamExitStatus(report, allowed, stdout);
}

} // namespace tasim
