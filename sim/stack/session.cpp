// The simulator's stream mode: one run of the whole stack and its report.
#include "sim/stack/session.h"

#include "adapter.h"
#include "streaming.h"

#include "sim/source/fixture.h"
#include "sim/stack/devices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace sim {

namespace {

// Builds the device-side layout text used in the report, where subslot is the byte width each
// sample occupies; for example 2 channels, 24 bits, subslot 4 gives "2 ch, 24 bits in 4 bytes".
std::string LayoutText(const StreamFormat& f) {
    return std::to_string(f.channels) + " ch, " + std::to_string(f.bits) + " bits in " +
           std::to_string(f.subslot) + " bytes";
}

// Walks the adapter's linked list of streaming interfaces and answers whether any of them runs in
// the asked direction, with capture meaning an input interface. isInput is compared against FALSE
// so that any nonzero value counts as input.
bool HasDirection(CAdapterUsbAudio* adapter, bool capture) {
    for (StreamingInterface* si = adapter->usb.streamingInterfaces; si != nullptr; si = si->next)
        if ((si->isInput != FALSE) == capture)
            return true;
    return false;
}

// Feedback as the device encodes it for its speed, in samples per second.
double FeedbackHz(uint32_t value, bool highSpeed) {
    // High speed counts 16.16 samples per 125 µs microframe (8000 per second), and full speed
    // counts samples per 1 ms frame with 14 fraction bits. At 48 kHz, high speed sends 6 × 65536 =
    // 393216, which gives 393216 / 65536 × 8000 = 48000. Full speed sends 48 × 16384 = 786432,
    // which also gives 48000.
    return highSpeed ? value / 65536.0 * 8000.0 : value / 16384.0 * 1000.0;
}

} // namespace

// Bytes 8 to 11 of a standard device descriptor are idVendor and idProduct, each little-endian, so
// this matches one vendor/product pair. A descriptor shorter than 12 bytes never matches.
bool IsLengthPrefixedDevice(const DeviceSpec& spec) {
    const std::vector<uint8_t>& d = spec.deviceDescriptor;
    return d.size() >= 12 && d[8] == 0x86 && d[9] == 0x16 && d[10] == 0xDD && d[11] == 0x00;
}

// sizes lists the received packets in the order they lie in sink. Each nonzero packet must open
// with a 32-bit little-endian count equal to its size minus 4, and the payloads are joined in
// order. Zero-size packets are skipped without advancing. Sink bytes beyond the sum of the sizes
// are dropped. For example, a 196-byte packet whose header says 192 adds 192 bytes.
bool UnwrapLengthPrefixed(const std::vector<uint8_t>& sink, const std::vector<uint32_t>& sizes,
                          std::vector<uint8_t>* payload, std::string* why) {
    std::vector<uint8_t> out;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const uint32_t size = sizes[i];
        if (size == 0)
            continue;
        // A packet under 4 bytes cannot hold the header, and a size reaching past the sink means
        // the sizes and the bytes disagree. Either case stops the unwrap.
        if (size < 4 || at + size > sink.size()) {
            *why = "packet " + std::to_string(i) + " of " + std::to_string(size) + " bytes";
            return false;
        }
        const uint8_t* p = sink.data() + at;
        // p[3] is widened to uint32_t before the 24-bit shift, so the top byte is shifted as
        // unsigned and not as a promoted int.
        const uint32_t n = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
        if (n != size - 4) {
            *why = "packet " + std::to_string(i) + " says " + std::to_string(n) +
                   " payload bytes in " + std::to_string(size);
            return false;
        }
        out.insert(out.end(), p + 4, p + size);
        at += size;
    }
    *payload = std::move(out);
    return true;
}

// Compares what the device received against the client source repacked into the device layout. The
// checks run in a fixed order: content mismatch, trailing partial frame, surplus frames, then
// missing frames (the last only when whole is set). With 1000 source frames and 990 matching sink
// frames, the check passes with 990 when whole is false and fails with "the last 10 of 1000" when
// whole is true.
bool CheckRender(const std::vector<uint8_t>& sink, const PcmLayout& device,
                 const std::vector<uint8_t>& source, const PcmLayout& client, uint64_t* frames,
                 std::string* detail, bool whole) {
    *frames = 0;
    const uint32_t deviceFrame = device.FrameBytes();
    const uint32_t clientFrame = client.FrameBytes();
    if (deviceFrame == 0 || clientFrame == 0) {
        *detail = "no render format";
        return false;
    }
    if (sink.empty()) {
        *detail = "the device received nothing";
        return false;
    }
    // Integer division drops a trailing partial frame here; that partial frame is reported
    // separately after the content check.
    const uint64_t sinkFrames = sink.size() / deviceFrame;
    const uint64_t sourceFrames = source.size() / clientFrame;
    const uint64_t compare = std::min(sinkFrames, sourceFrames);
    // Only the frames both sides hold are repacked and compared, so a short sink costs no work for
    // the rest of the source.
    std::vector<uint8_t> expected = Repack(source.data(), compare * clientFrame, client, device);
    // A mismatch is a byte offset (npos when the bytes agree), turned into a frame number by
    // dividing by the device frame size. With 8-byte frames, offset 100 is frame 12.
    size_t bad = FirstMismatch(
        std::vector<uint8_t>(sink.begin(), sink.begin() + compare * deviceFrame), expected);
    if (bad != std::string::npos) {
        *frames = bad / deviceFrame;
        *detail =
            "device frame " + std::to_string(bad / deviceFrame) + " differs from what was sent";
        return false;
    }
    *frames = compare;
    if (sink.size() % deviceFrame != 0) {
        *detail = "the device received a partial frame at the end";
        return false;
    }
    if (sinkFrames > sourceFrames) {
        *detail = std::to_string(sinkFrames - sourceFrames) + " frames more than were sent";
        return false;
    }
    if (whole && sinkFrames < sourceFrames) {
        *detail = "the last " + std::to_string(sourceFrames - sinkFrames) + " of " +
                  std::to_string(sourceFrames) + " frames never reached the device";
        return false;
    }
    *detail = std::to_string(compare) + " frames, identical to the first " +
              std::to_string(compare) + " frames sent";
    return true;
}

// The device's capture signal is a pure function of the sample index, and the log lists the sample
// ranges the device sent. The capture is accepted when some logged sample index exists from which
// the regenerated signal, repacked to the client layout, equals every captured frame. That index
// is returned in firstSample.
bool CheckCapture(const std::vector<uint8_t>& captured, const PcmLayout& client,
                  const std::vector<CaptureRecord>& log, CaptureSignal signal,
                  const StreamFormat& device, uint64_t* firstSample, std::string* detail) {
    *firstSample = 0;
    const uint32_t clientFrame = client.FrameBytes();
    // The byte layout needs only the channel count and the subslot width; the bit depth of the
    // device format does not change it.
    const PcmLayout deviceLayout{device.channels, device.subslot};
    if (clientFrame == 0 || deviceLayout.FrameBytes() == 0) {
        *detail = "no capture format";
        return false;
    }
    // Fewer bytes than one client frame count as an empty capture.
    if (captured.size() < clientFrame) {
        *detail = "nothing was captured";
        return false;
    }
    const uint64_t frames = captured.size() / clientFrame;
    // Regenerates count frames of the signal from the given sample in the device format, then
    // repacks them. All comparisons therefore happen in client bytes.
    auto expectedFrom = [&](uint64_t index, uint64_t count) {
        std::vector<uint8_t> deviceBytes =
            UsbDevice::SignalBytes(signal, device, index, static_cast<uint32_t>(count));
        return Repack(deviceBytes.data(), deviceBytes.size(), deviceLayout, client);
    };
    // The first captured frame is one of the samples the device logged; a
    // narrower client format can make several candidates look alike at first.
    // Each candidate is compared chunk by chunk, so a wrong one costs only the
    // stretch it agrees for, and the whole check stays linear in the capture.
    const uint64_t probe = std::min<uint64_t>(frames, 64);
    const uint64_t chunk = 1024;
    auto firstMismatch = [&](uint64_t index) -> uint64_t { // in frames; `frames` when none
        // Expected data is regenerated 1024 frames at a time, which keeps buffers bounded. A
        // whole-chunk memcmp is the fast path, and only the chunk that differs is scanned frame by
        // frame. A first difference at frame 2050 is found in the chunk at 2048 with f = 2, so
        // 2050 is returned.
        for (uint64_t at = 0; at < frames; at += chunk) {
            const uint64_t n = std::min(chunk, frames - at);
            const std::vector<uint8_t> expected = expectedFrom(index + at, n);
            const uint8_t* got = captured.data() + at * clientFrame;
            if (std::memcmp(expected.data(), got, n * clientFrame) == 0)
                continue;
            uint64_t f = 0;
            while (f < n && std::memcmp(expected.data() + f * clientFrame, got + f * clientFrame,
                                        clientFrame) == 0)
                ++f;
            return at + f;
        }
        return frames;
    };
    uint64_t candidates = 0;
    uint64_t bestBad = 0;
    for (const CaptureRecord& r : log) {
        if (r.samples == 0)
            continue;
        // The head against every sample this record covers, from one stretch of
        // the signal.
        const std::vector<uint8_t> stretch = expectedFrom(r.firstSample, r.samples + probe - 1);
        for (uint32_t j = 0; j < r.samples; ++j) {
            const uint64_t index = r.firstSample + j;
            // j is widened to size_t before multiplying, so the offset is computed in size_t
            // rather than in 32-bit unsigned.
            if (std::memcmp(stretch.data() + size_t(j) * clientFrame, captured.data(),
                            probe * clientFrame) != 0)
                continue;
            ++candidates;
            const uint64_t bad = firstMismatch(index);
            // The first candidate that matches the whole capture wins, in log order, and the
            // search ends there.
            if (bad == frames) {
                *firstSample = index;
                *detail = std::to_string(frames) + " frames, continuous from device sample " +
                          std::to_string(index);
                return true;
            }
            // The furthest first mismatch among the candidates is kept, so the failure reports the
            // longest stretch any start agreed for.
            bestBad = std::max(bestBad, bad);
            // The search is capped at 4096 head matches, which bounds the work when many starts
            // look alike. After that it stops and reports the best stretch seen.
            if (candidates > 4096)
                break;
        }
        if (candidates > 4096)
            break;
    }
    // The two failures are told apart: no logged sample matches the head at all, or some did but
    // none held to the end.
    if (candidates == 0)
        *detail = "the first captured frame is no sample the device sent";
    else
        *detail = "gap or corruption after captured frame " + std::to_string(bestBad);
    return false;
}

// Resolves the device and applies the overrides, validates the options, builds the render source,
// then creates the stack, sets formats and starts the streams. It then runs the bus in steps,
// pauses, reads the device's endpoint statistics and checks the data, tears down, and finally
// writes any capture WAV. ok is set only at the very end; every earlier exit leaves it unset and
// fills error.
StreamReport RunStreamSession(const StreamOptions& options) {
    StreamReport report;
    DeviceSpec spec;
    std::string deviceName = options.device.empty() ? "dac-hs-async" : options.device;
    // A name that is not a built-in device is handed to the fixture loader, and the loader's error
    // is reported if that also fails.
    if (!FindStreamDevice(deviceName, spec)) {
        std::string error;
        if (!LoadFixtureFile(deviceName, spec, error)) {
            report.error = error;
            return report;
        }
    }
    // driftPpm applies only when it holds a value, while a zero for wander or jitter keeps the
    // spec's own setting.
    if (options.driftPpm)
        spec.behaviour.clockDriftPpm = *options.driftPpm;
    if (options.driftWanderPpm != 0) {
        spec.behaviour.driftWanderPpm = options.driftWanderPpm;
        spec.behaviour.driftWanderSeconds = options.driftWanderSeconds;
    }
    if (options.feedbackJitterSamples != 0)
        spec.behaviour.feedbackJitterSamples = options.feedbackJitterSamples;
    report.deviceName = spec.name.empty() ? deviceName : spec.name;
    report.highSpeed = spec.highSpeed;
    // The pacing name is validated before any stack exists, so a bad name costs no teardown.
    if (options.pacing != "auto" && options.pacing != "pattern" && options.pacing != "explicit" &&
        options.pacing != "implicit") {
        report.error = "unknown pacing \"" + options.pacing + "\"";
        return report;
    }
    // Written as !(seconds > 0) so that NaN is rejected along with zero and negative values.
    if (!(options.seconds > 0) || options.seconds > 3600) {
        report.error = "the duration must be between 0 and 3600 seconds";
        return report;
    }

    // The render source.
    ClientFormat format = options.format;
    std::vector<uint8_t> source;
    if (!options.inWav.empty()) {
        WavData wav;
        std::string error;
        if (!ReadWav(options.inWav, wav, error)) {
            report.error = error;
            return report;
        }
        // A WAV input replaces options.format with the file's own channels, bits and rate.
        format = {wav.channels, wav.bits, wav.rate};
        source = std::move(wav.samples);
    } else {
        // A second more than the run needs, so the source never runs dry: a
        // device clock running fast takes more than the run's length of audio.
        const double fast =
            std::fabs(spec.behaviour.clockDriftPpm) + std::fabs(spec.behaviour.driftWanderPpm);
        // For 10 s at 48 kHz with 100 ppm drift and 50 ppm wander, fast is 150, giving (10 ×
        // 1.00015 + 1) × 48000 = 528072 frames.
        const uint64_t frames =
            uint64_t((options.seconds * (1.0 + fast * 1e-6) + 1.0) * format.rate);
        source =
            GenerateSignal(options.signal, format.channels, format.bits, format.rate, 0, frames);
    }
    report.format = format;
    // Marks a file source. StreamProblems then does not count host underruns, since a file runs
    // dry at its end.
    report.sourceEnds = !options.inWav.empty();
    // The format is checked after the source is chosen, so WAV formats are checked too. Whole
    // bytes per sample let bits / 8 serve as the client layout's width later on.
    if (format.FrameBytes() == 0 || format.bits % 8 != 0 || format.rate == 0) {
        report.error = "unusable format " + std::to_string(format.channels) + " ch, " +
                       std::to_string(format.bits) + " bits, " + std::to_string(format.rate) +
                       " Hz";
        return report;
    }

    std::string error;
    // The stack exists only after all option checks pass. From here on, failures go through fail
    // so that TearDown runs and leaks are recorded.
    std::unique_ptr<Stack> stack = Stack::Create(spec, options.stack, &error);
    if (!stack) {
        report.error = error;
        return report;
    }
    CAdapterUsbAudio* adapter = stack->Adapter();
    const bool implicit = adapter->ImplicitFeedback() != FALSE;
    bool render = options.render && HasDirection(adapter, false);
    bool capture = options.capture && HasDirection(adapter, true);
    // When only one direction is asked on an implicit-feedback device, both are switched on if the
    // device has both. Otherwise both end up off and the run fails as having no stream.
    if (implicit && !(render && capture)) {
        // An implicit-feedback device always streams both directions together.
        render = capture = HasDirection(adapter, false) && HasDirection(adapter, true);
    }
    // Sets the error, tears the stack down and returns a copy of the report; every caller returns
    // that value directly.
    auto fail = [&](const std::string& why) {
        report.error = why;
        report.leaks = stack->TearDown();
        return report;
    };

    if (render) {
        // Render takes the client format or fails; unlike capture, it has no fallback.
        NTSTATUS status = stack->SetFormat(false, format);
        if (!NT_SUCCESS(status))
            return fail("render format refused: " + StatusName(status));
        stack->SetRenderSource(source);
    }
    // The capture format defaults to the client format and is replaced only if the fallback below
    // is accepted.
    report.captureFormat = format;
    if (capture) {
        NTSTATUS status = stack->SetFormat(true, format);
        if (!NT_SUCCESS(status) && !implicit) {
            // Try the capture path's own channel count and widest samples.
            ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
            adapter->GetFormatRange(TRUE, &maxChannels, &minBits, &maxBits, &minRate, &maxRate);
            // The fallback keeps the rate, takes the capture path's largest channel count, and
            // keeps the bit depth when it lies in range. Otherwise it uses the widest depth:
            // asking 16 bits against 24..32 gives 32.
            ClientFormat alt = {maxChannels, format.bits, format.rate};
            if (alt.bits < minBits || alt.bits > maxBits)
                alt.bits = maxBits;
            status = stack->SetFormat(true, alt);
            if (NT_SUCCESS(status)) {
                report.captureFormat = alt;
                report.notes.push_back("capture runs as " + std::to_string(alt.channels) + " ch, " +
                                       std::to_string(alt.bits) + " bits");
            }
        }
        // When the fallback ran, this status is its result. An implicit device fails the run,
        // while any other device just runs without capture.
        if (!NT_SUCCESS(status)) {
            if (implicit)
                return fail("capture format refused: " + StatusName(status));
            report.notes.push_back("capture skipped: format refused (" + StatusName(status) + ")");
            capture = false;
        }
    }
    if (!render && !capture)
        return fail("the device has no stream to run");

    // Render is started before capture, since false comes first in the list.
    for (bool dir : {false, true}) {
        if (!(dir ? capture : render))
            continue;
        NTSTATUS status = stack->Run(dir);
        if (!NT_SUCCESS(status)) {
            std::string why =
                std::string(dir ? "capture" : "render") + " start failed: " + StatusName(status);
            // The DSD hint is added only for an invalid-device-request status on an engine that
            // reports DSD.
            if (status == STATUS_INVALID_DEVICE_REQUEST && adapter->engine->IsDsd())
                why += " (the device announces DSD: only ASIO streams run on it)";
            return fail(why);
        }
    }
    // Pacing is implicit before explicit before pattern. A capture-only run leaves it empty.
    const bool explicitFeedback = render && adapter->engine->HasFeedbackPipe(FALSE);
    report.pacing = implicit ? "implicit" : explicitFeedback ? "explicit" : render ? "pattern" : "";
    // A pacing other than auto must match what the device does, and only render runs are checked.
    // For example, asking explicit on a pattern-paced device fails the run.
    if (options.pacing != "auto" && render && options.pacing != report.pacing)
        return fail("the device paces render by " +
                    std::string(report.pacing == "pattern" ? "the per-rate pattern"
                                                           : report.pacing + " feedback") +
                    "; " + options.pacing + " pacing is not possible on it");

    // Play for the time asked, or until a WAV source has been taken.
    const uint32_t totalMs = static_cast<uint32_t>(std::lround(options.seconds * 1000.0));
    // Counts device time actually run, which can stop short of the request on a stall or once a
    // WAV is used up.
    uint32_t ranMs = 0;
    while (ranMs < totalMs) {
        // Quarter-second steps let the loop notice a consumed WAV or a stall. A 1.1 s run goes
        // 250, 250, 250, 250 and 100 ms.
        uint32_t step = std::min<uint32_t>(totalMs - ranMs, 250);
        if (!stack->RunFor(step)) {
            report.notes.push_back("the bus clock stalled");
            report.stalled = true;
            break;
        }
        ranMs += step;
        if (render && !options.inWav.empty() && stack->RenderBytesTaken() >= source.size())
            break;
    }
    // The reported duration is the time run, not the time asked.
    report.seconds = ranMs / 1000.0;
    // Capture is paused before render, since true comes first.
    for (bool dir : {true, false})
        if (dir ? capture : render)
            stack->Pause(dir);
    // The file is treated as played whole only if it was fully queued and the bus never stalled.
    // Only then must every source frame have reached the device.
    const bool wholeSource = render && !options.inWav.empty() && !report.stalled &&
                             stack->RenderBytesQueued() >= source.size();
    if (wholeSource) {
        // The file was played to its end: the render thread ends once the device
        // has everything the stream queued, its last partial transfer included.
        PVOID thread =
            InterlockedCompareExchangePointer(&adapter->Stream(FALSE).thread, NULL, NULL);
        if (thread != NULL) {
            LARGE_INTEGER timeout;
            // A negative value is a relative timeout in 100 ns units: 10 × 1000 × 10000 = 10⁸
            // units, which is 10 s.
            timeout.QuadPart = -10LL * 1000 * 10000; // 10 s
            if (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout) !=
                STATUS_SUCCESS)
                report.notes.push_back("the render thread did not end after the pause");
        }
    }

    // What the bus saw.
    UsbDevice& device = stack->Device();
    // The counters are read after the pause, so no stream still adds to them.
    const StackCounters counters = stack->Counters();
    report.rendered = render;
    report.captured = capture;
    report.clientBytesQueued = stack->RenderBytesQueued();
    report.clientBytesTaken = stack->RenderBytesTaken();
    report.renderUrbs = counters.renderUrbs;
    report.captureUrbs = counters.captureUrbs;
    report.hostUnderruns = counters.renderUnderruns;
    report.recoveries = counters.renderPipeResets;
    report.captureFailures = counters.captureFailures;
    report.driverFeedbackMin = counters.feedbackMin;
    report.driverFeedbackMax = counters.feedbackMax;
    report.driverFeedbackLast = counters.feedbackLast;
    if (render) {
        const uint8_t ep = stack->RenderEndpoint();
        const EndpointStats stats = device.Stats(ep);
        report.renderPackets = stats.packets;
        report.renderDeviceBytes = stats.bytes;
        report.deviceUnderruns = stats.underruns;
        report.deviceOverflows = stats.overflows;
        report.deviceStops = stats.stops;
        report.fifoCapacity = stats.fifoCapacity;
        report.fifoMin = stats.fillMin;
        report.fifoMax = stats.fillMax;
        report.renderDeviceFormat = LayoutText(stats.format);
        // The bit depth is a whole number of bytes (checked earlier), so bits / 8 is the exact
        // sample width.
        const PcmLayout client{format.channels, format.bits / 8};
        const PcmLayout deviceLayout{stats.format.channels, stats.format.subslot};
        // Sizes first: packets still in flight may add to the sink in between,
        // and only the packets counted are walked.
        const std::vector<uint32_t> sizes = device.SinkPacketSizes(ep);
        std::vector<uint8_t> sink = device.SinkBytes(ep);
        // The sink is unwrapped in place. On failure a note is added and CheckRender compares the
        // raw bytes as received.
        if (IsLengthPrefixedDevice(spec)) {
            // This device takes each packet as a 4-byte payload length and the payload.
            std::string why;
            if (!UnwrapLengthPrefixed(sink, sizes, &sink, &why))
                report.notes.push_back("length-prefixed packets: " + why);
        }
        report.renderExact =
            CheckRender(sink, deviceLayout, source, client, &report.renderExactFrames,
                        &report.renderDetail, wholeSource);
        // A zero endpoint means the render path has no feedback endpoint, and the feedback fields
        // stay unset.
        if (const uint8_t fb = stack->FeedbackEndpoint()) {
            std::vector<uint32_t> values = device.FeedbackValues(fb);
            report.feedbackPackets = values.size();
            if (!values.empty()) {
                // Min and max are taken on the raw values; the conversion only scales, so they
                // stay min and max in Hz.
                auto [lo, hi] = std::minmax_element(values.begin(), values.end());
                report.feedbackMinHz = FeedbackHz(*lo, spec.highSpeed);
                report.feedbackMaxHz = FeedbackHz(*hi, spec.highSpeed);
                report.feedbackLastHz = FeedbackHz(values.back(), spec.highSpeed);
            }
        }
    }
    std::vector<uint8_t> captured;
    if (capture) {
        const uint8_t ep = stack->CaptureEndpoint();
        const EndpointStats stats = device.Stats(ep);
        report.capturePackets = stats.packets;
        report.captureDeviceBytes = stats.bytes;
        report.captureDroppedSamples = stats.droppedSamples;
        report.captureDeviceFormat = LayoutText(stats.format);
        // The captured bytes are kept after the checks, because the WAV is written after TearDown.
        captured = stack->Captured();
        report.captureClientBytes = captured.size();
        // Uses the capture format actually running, which may be the fallback format rather than
        // the client format.
        const PcmLayout client{report.captureFormat.channels, report.captureFormat.bits / 8};
        report.captureExact =
            CheckCapture(captured, client, device.CaptureLog(ep), spec.behaviour.captureSignal,
                         stats.format, &report.captureFirstSample, &report.captureDetail);
    }
    // Each violation reads as its name, then the endpoint in two hex digits, then the detail, for
    // example "... on endpoint 0x81: ...".
    for (const ViolationRecord& v : device.Violations())
        report.violations.push_back(std::string(ViolationName(v.kind)) + " on endpoint 0x" +
                                    [](uint8_t a) {
                                        char t[8];
                                        snprintf(t, sizeof(t), "%02X", a);
                                        return std::string(t);
                                    }(v.endpoint) +
                                    ": " + v.detail);
    // Buffer integrity is read before TearDown.
    if (!stack->BuffersIntact())
        report.notes.push_back("the driver wrote outside a stream buffer or reported a position "
                               "outside it");
    report.leaks = stack->TearDown();

    // A failed WAV write returns with the error set and ok unset, even though the run itself
    // completed.
    if (capture && !options.outWav.empty()) {
        WavData wav;
        wav.channels = report.captureFormat.channels;
        wav.bits = report.captureFormat.bits;
        wav.rate = report.captureFormat.rate;
        wav.samples = std::move(captured);
        std::string werror;
        if (!WriteWav(options.outWav, wav, werror)) {
            report.error = werror;
            return report;
        }
    }
    report.ok = true;
    return report;
}

// Turns a report into failure texts, where an empty list means the run passed. A run that did not
// complete yields one entry only. The allowed flags each waive a group: underruns covers both
// device and host underruns, and failures covers both render recoveries and failed capture
// transfers.
std::vector<std::string> StreamProblems(const StreamReport& r, const AllowedProblems& allowed) {
    std::vector<std::string> problems;
    if (!r.ok) {
        problems.push_back(r.error.empty() ? "the run did not happen" : r.error);
        return problems;
    }
    if (r.rendered && !r.renderExact)
        problems.push_back("render not bit exact: " + r.renderDetail);
    if (r.captured && !r.captureExact)
        problems.push_back("capture not in order: " + r.captureDetail);
    if (!r.leaks.Clean())
        problems.push_back("left behind: " + r.leaks.Describe());
    // A stall is always a problem; no allowed flag waives it.
    if (r.stalled)
        problems.push_back("the bus clock stalled");
    if (!allowed.violations && !r.violations.empty())
        problems.push_back(std::to_string(r.violations.size()) + " host-controller violations");
    if (!allowed.underruns && r.deviceUnderruns != 0)
        problems.push_back(std::to_string(r.deviceUnderruns) + " device underruns");
    // A file runs dry at its end; only a generated signal never may.
    if (!allowed.underruns && r.hostUnderruns != 0 && !r.sourceEnds)
        problems.push_back(std::to_string(r.hostUnderruns) + " host underruns");
    if (!allowed.overflows && r.deviceOverflows != 0)
        problems.push_back(std::to_string(r.deviceOverflows) + " device overflows");
    if (!allowed.failures && r.recoveries != 0)
        problems.push_back(std::to_string(r.recoveries) + " render recoveries");
    if (!allowed.failures && r.captureFailures != 0)
        problems.push_back(std::to_string(r.captureFailures) + " failed capture transfers");
    return problems;
}

// Renders the report as text, starting with any error line. Without a device name the run failed
// before any device was known, so only the error is printed. snprintf into the 256-byte buffer
// truncates any longer line.
std::string FormatReport(const StreamReport& r, bool verbose) {
    std::ostringstream o;
    char line[256];
    if (!r.ok && !r.error.empty())
        o << "error: " << r.error << "\n";
    if (r.deviceName.empty())
        return o.str();
    o << "Device: " << r.deviceName << " (" << (r.highSpeed ? "high" : "full") << " speed)\n";
    // The run line appears only when some device time passed.
    if (r.seconds > 0)
        o << "Ran: " << r.seconds << " s of device time, pacing " << r.pacing << "\n";
    if (r.rendered) {
        snprintf(line, sizeof(line), "Render: %u ch, %u bits, %u Hz -> device %s\n",
                 r.format.channels, r.format.bits, r.format.rate, r.renderDeviceFormat.c_str());
        o << line;
        o << "  sent " << r.clientBytesTaken << " client bytes in " << r.renderUrbs
          << " URBs; device received " << r.renderDeviceBytes << " bytes in " << r.renderPackets
          << " packets\n";
        snprintf(line, sizeof(line),
                 "  device FIFO %.1f..%.1f of %.0f frames; underruns %u, overflows %u\n", r.fifoMin,
                 r.fifoMax, r.fifoCapacity, r.deviceUnderruns, r.deviceOverflows);
        o << line;
        o << "  host underruns " << r.hostUnderruns << ", recoveries " << r.recoveries << "\n";
        // The feedback line appears only when the device recorded feedback values.
        if (r.feedbackPackets != 0) {
            snprintf(line, sizeof(line),
                     "  feedback: %llu values, min %.3f Hz, max %.3f Hz, last %.3f Hz\n",
                     static_cast<unsigned long long>(r.feedbackPackets), r.feedbackMinHz,
                     r.feedbackMaxHz, r.feedbackLastHz);
            o << line;
        }
        o << "  bit exact: " << (r.renderExact ? "yes" : "NO") << " (" << r.renderDetail << ")\n";
    }
    if (r.captured) {
        snprintf(line, sizeof(line), "Capture: %u ch, %u bits, %u Hz <- device %s\n",
                 r.captureFormat.channels, r.captureFormat.bits, r.captureFormat.rate,
                 r.captureDeviceFormat.c_str());
        o << line;
        o << "  device sent " << r.captureDeviceBytes << " bytes in " << r.capturePackets
          << " packets (" << r.captureUrbs << " URBs); client received " << r.captureClientBytes
          << " bytes\n";
        o << "  failed capture transfers " << r.captureFailures << "\n";
        o << "  in order: " << (r.captureExact ? "yes" : "NO") << " (" << r.captureDetail << ")\n";
    }
    o << "Violations: " << r.violations.size() << "\n";
    for (const std::string& v : r.violations)
        o << "  " << v << "\n";
    o << "Leaks: " << r.leaks.Describe() << "\n";
    for (const std::string& n : r.notes)
        o << "Note: " << n << "\n";
    // Verbose output adds the driver's raw feedback words together with the queued bytes, device
    // stops and dropped capture samples.
    if (verbose) {
        snprintf(line, sizeof(line),
                 "Driver feedback (16.16 per packet): min 0x%08X max 0x%08X last 0x%08X\n",
                 r.driverFeedbackMin, r.driverFeedbackMax, r.driverFeedbackLast);
        o << line;
        o << "Client bytes queued " << r.clientBytesQueued << ", device stops " << r.deviceStops
          << ", capture samples dropped " << r.captureDroppedSamples << "\n";
    }
    return o.str();
}

} // namespace sim
