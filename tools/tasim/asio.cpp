// tasim asio: our ASIO host against the simulated device. The driver's DLL is
// registered and created through COM, the lifecycle walked, a tone (or a WAV
// file) played on every output and every input recorded; the report gives
// what a host sees (buffer switches, sample positions, latencies reported)
// next to what the device saw (bit-exact playback and recording, latency
// measured, late buffer switches and late output-ready reports).
#include "sim/asiohost/asio_host.h"
#include "sim/asiohost/checks.h"
#include "sim/asiohost/machine.h"

#include <windows.h>

#include "sim/harness/pcm.h"
#include "tasim/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tasim {

namespace {

// Prints one latency spread in milliseconds; a spread with no samples (count 0) prints as not
// measured instead of showing zero figures.
void PrintSpread(const char* what, const asiohost::Spread& s) {
    if (s.count == 0)
        std::printf("  %-8s not measured\n", what);
    else
        std::printf("  %-8s %.2f ms min, %.2f mean, %.2f max (%zu buffer switches)\n", what, s.min,
                    s.mean, s.max, s.count);
}

// A 997 Hz tone at -6 dBFS, each channel a quarter period later, as 32-bit
// samples; DSD: a fixed pseudo-random bit stream (no modulator here).
void Tone(double rate, uint64_t frame, int channel, uint8_t* sample) {
    // Phase in radians at this frame; the channel term shifts each channel by a quarter period, so
    // at frame 0 channel 0 starts at 0 and channel 1 at its peak.
    double phase = 2.0 * M_PI * 997.0 * (double)frame / rate + channel * M_PI / 2;
    // Half of full scale is -6 dBFS. For channel 1 at frame 0, sin is 1 and 0.5 × 2147483647 =
    // 1073741823.5, which lround rounds away from zero to 1073741824.
    int32_t v = (int32_t)std::lround(std::sin(phase) * 0.5 * 2147483647.0);
    // Never zero in the top bytes, so the first frame is told apart from silence.
    if ((v & 0xFFFF0000) == 0)
        v |= 0x00010000;
    // Copied in the host's byte order; channel 0 at frame 0 writes 0x00010000 rather than 0.
    std::memcpy(sample, &v, 4);
}

// Writes one byte, holding 8 DSD bits, per call; it depends only on the index and channel, so the
// same arguments always give the same byte.
void DsdBits(uint64_t index, int channel, uint8_t* sample) {
    // The +1 on both index and channel keeps index 0 and channel 0 from contributing zero to the
    // mix.
    uint64_t x = (index + 1) * 0x9E3779B97F4A7C15ull ^ ((uint64_t)(channel + 1) << 40);
    x ^= x >> 31;
    // The shift fold above brings high bits into the low byte that is kept here.
    uint8_t b = (uint8_t)x;
    *sample = b == 0xAA ? 0x69 : b;
}

} // namespace

// Exit status: 0 for a clean run; 1 when registration, plugging, the input file or the output file
// fails; 2 when the host cannot create or prepare the driver; 3 when the run ends but a check
// fails.
int RunAsio(const Options& options) {
    std::string error;
    // The machine as installed: the COM server registered, one device plugged.
    HKEY key;
    // Opens the CLSID key under HKEY_CLASSES_ROOT, creating it if missing, and closes it at once
    // so it exists before the COM server is registered; a failure here is ignored.
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS)
        RegCloseKey(key);
    // Registration has to come before Create below, which makes the driver through COM; it is
    // undone at the end of the function.
    if (!asiohost::AsioHost::Register(TA_ASIO_DLL, &error)) {
        std::fprintf(stderr, "tasim: %s\n", error.c_str());
        return 1;
    }
    asiohost::MachineOptions mo;
    if (!options.devicePath.empty())
        mo.device = options.devicePath;
    // Copies all four performance parameters; a 0 keeps the driver's default for that one.
    for (int i = 0; i < 4; ++i)
        mo.performance[i] = options.queue[i];
    std::unique_ptr<asiohost::Machine> machine = asiohost::Machine::Plug(mo, &error);
    if (!machine) {
        std::fprintf(stderr, "tasim: %s\n", error.c_str());
        return 1;
    }
    if (options.verbose)
        asiohost::KernelTrace(0x3);

    sim::WavData wav;
    if (!options.inWav.empty()) {
        // The DSD source never reads the file, so a WAV input together with --dsd is refused.
        if (options.dsd) {
            std::fprintf(stderr, "tasim: --in plays PCM; --dsd plays its own bit stream\n");
            return 1;
        }
        if (!sim::ReadWav(options.inWav, wav, error)) {
            std::fprintf(stderr, "tasim: %s\n", error.c_str());
            return 1;
        }
    }

    int status = 0;
    {
        asiohost::AsioHost host;
        if (!host.Create(&error)) {
            std::fprintf(stderr, "tasim: %s\n", error.c_str());
            return 2;
        }
        asiohost::HostOptions o;
        o.bufferSize = (ASIOLong)options.asioBuffer;
        o.rate = options.asioRate;
        // The rate comes from the option if it was given, else from the WAV file, else 2822400 Hz
        // for DSD; otherwise it stays 0, which keeps the driver's current rate.
        if (o.rate == 0 && !wav.samples.empty())
            o.rate = wav.rate;
        o.dsd = options.dsd;
        if (o.dsd) {
            o.inputs = 0; // the device records PCM only
            if (o.rate == 0)
                o.rate = 2822400.0;
        }
        // The tone lambda captures this copy by reference, and it is overwritten after Prepare
        // with the rate the host actually got.
        double rate = o.rate;
        if (o.dsd) {
            o.source = [](uint64_t index, int channel, uint8_t* sample) {
                DsdBits(index, channel, sample);
            };
        } else if (!wav.samples.empty()) {
            const sim::WavData* w = &wav;
            // A stereo 16-bit file gives bytes 2 and frameBytes 4, so 4000 bytes hold 1000 frames.
            // A zero bit depth or channel count gives 0 frames, so only silence is played.
            uint32_t bytes = w->bits / 8, frameBytes = w->channels * bytes;
            uint64_t frames = frameBytes ? w->samples.size() / frameBytes : 0;
            // The file's samples moved to the top of 32-bit samples; silence after its end.
            o.source = [w, bytes, frameBytes, frames](uint64_t frame, int channel, uint8_t* s) {
                // Cleared first so channels the file lacks and frames past its end stay silent,
                // and the low bytes under a short sample stay zero.
                std::memset(s, 0, 4);
                if (frame >= frames || (uint32_t)channel >= w->channels)
                    return;
                const uint8_t* from = w->samples.data() + frame * frameBytes + channel * bytes;
                // 8-bit WAV samples are unsigned, so flipping the top bit makes them signed. Wider
                // samples are little-endian and are copied into the top bytes, e.g. 24-bit into
                // bytes 1 to 3.
                if (bytes == 1)
                    s[3] = (uint8_t)(from[0] ^ 0x80);
                else
                    std::memcpy(s + 4 - bytes, from, bytes);
            };
        } else {
            o.source = [&rate](uint64_t frame, int channel, uint8_t* sample) {
                Tone(rate, frame, channel, sample);
            };
        }
        // Long runs keep counts, not every switch and sample: playback and
        // recording are compared as they come.
        bool measure = options.seconds <= 10;
        o.keepRecords = measure;
        if (!host.Prepare(o, &error)) {
            std::fprintf(stderr, "tasim: %s\n", error.c_str());
            return 2;
        }
        rate = host.rate;
        asiohost::PlaybackCheck playing(host);
        asiohost::RecordingCheck recording(*machine, host.recorded.size());
        // Long runs turn off the machine's records and attach the playback check to the machine
        // and the recording check to the host's input path, so both compare data as it arrives.
        if (!measure) {
            machine->KeepRecords(false);
            playing.Attach(*machine);
            host.options.checkInputs = &recording;
        }
        // For DSD each half-buffer frame counts as 8 samples. For example, 512 frames at 48000 Hz
        // make 10.67 ms per half, so 2 s needs ceil(187.5) = 188 switches.
        const double samplesPerHalf = (double)host.halfFrames * (o.dsd ? 8.0 : 1.0);
        const double halfMs = samplesPerHalf * 1000.0 / host.rate;
        uint64_t switches = (uint64_t)std::ceil(options.seconds * 1000.0 / halfMs);
        if (switches < 4)
            switches = 4;
        bool ran = false;
        // Ticks are divided by 1e7 below to get seconds, so one tick is 100 ns; maxGap is divided
        // by 1e4 to get milliseconds on the same scale.
        uint64_t start = asiohost::Now();
        if (measure) {
            // The flow record costs a sample per microframe: short runs only.
            machine->StartFlowMonitor();
            ran = host.Run(switches, &error);
            machine->StopFlowMonitor();
        } else {
            ran = host.Run(switches, &error);
            // Detached right after Run so the checker stops receiving data before the driver is
            // disposed.
            playing.Detach();
        }
        double elapsed = (double)(asiohost::Now() - start) / 1e7;
        ASIOError disposed = host.Dispose();

        // Read after Dispose; the driver object itself is released only at the end of the block.
        char name[64] = {};
        host.Driver()->getDriverName(name);
        std::printf("ASIO driver: %s, version %d, through COM\n", name,
                    (int)host.Driver()->getDriverVersion());
        std::printf("device: %s, %d inputs, %d outputs\n", machine->DeviceName().c_str(),
                    (int)host.inputChannels, (int)host.outputChannels);
        std::printf("format: %s, %.0f Hz, buffer %d samples (%.2f ms)\n",
                    o.dsd ? "DSD (ASIOSTDSDInt8MSB1)" : "PCM (ASIOSTInt32LSB)", host.rate,
                    (int)host.bufferSize, halfMs);
        std::printf("buffer sizes offered: min %d, max %d, preferred %d, granularity %d\n",
                    (int)host.minSize, (int)host.maxSize, (int)host.preferredSize,
                    (int)host.granularity);
        if (!ran)
            std::printf("run: %s\n", error.c_str());
        const asiohost::SwitchTally& t = host.tally;
        // The expected rate is host.rate divided by samples per half, e.g. 48000 / 512 = 93.75
        // switches per second.
        std::printf("buffer switches: %llu in %.1f s (%.1f/s, expected %.1f/s), %s\n",
                    (unsigned long long)t.switches, elapsed,
                    elapsed > 0 ? (double)t.switches / elapsed : 0.0, host.rate / samplesPerHalf,
                    o.timeInfo ? "with time info" : "plain");
        std::string detail;
        // In measure mode CheckSwitches also goes through every kept switch and fills detail when
        // it finds a problem. The count text is built only when detail is empty, and it is printed
        // only when positions fail.
        bool positions = t.positionErrors == 0 && t.repeatedHalves == 0 &&
                         (!measure || host.CheckSwitches(&detail));
        if (detail.empty())
            detail = std::to_string(t.positionErrors) + " positions wrong, " +
                     std::to_string(t.repeatedHalves) + " halves given twice in a row";
        std::printf("sample positions and time stamps: %s\n",
                    positions ? "in order, one half per switch" : detail.c_str());
        uint64_t late = t.late;
        std::printf("late buffer switches: %llu (longest gap %.2f ms, a half is %.2f ms)\n",
                    (unsigned long long)late, (double)t.maxGap / 1e4, halfMs);
        std::printf("late output-ready reports: %llu\n",
                    (unsigned long long)machine->LateOutputReadyReports());
        std::printf("reset requests: %d\n", host.resetRequests.load());
        const double frameMs = 1000.0 / host.rate;
        std::printf("latency reported: input %d samples (%.2f ms), output %d samples (%.2f ms)\n",
                    (int)host.inputLatency, host.inputLatency * frameMs, (int)host.outputLatency,
                    host.outputLatency * frameMs);
        asiohost::PlaybackResult played;
        asiohost::RecordingResult recorded;
        // Both results start as ok, so a device with no outputs or no recorded inputs cannot fail
        // the clean test through them.
        played.ok = recorded.ok = true;
        // Short runs compare the stored data now; long runs take the result the attached checker
        // built during the run.
        if (host.outputChannels > 0)
            played = measure ? asiohost::CheckPlayback(host, *machine) : playing.Result();
        if (!host.recorded.empty())
            recorded = measure ? asiohost::CheckRecording(host, *machine) : recording.Result();
        if (measure) {
            asiohost::LatencyFigures f =
                asiohost::MeasureLatency(host, *machine, played, recorded, 8);
            std::printf("latency measured:\n");
            PrintSpread("output", f.output);
            PrintSpread("input", f.input);
        }
        if (host.outputChannels > 0)
            std::printf("playback: %llu device frames, bit exact: %s%s%s\n",
                        (unsigned long long)played.framesMatched, played.ok ? "yes" : "no",
                        played.ok ? "" : " - ", played.detail.c_str());
        if (!host.recorded.empty())
            std::printf("recording: %llu frames, bit exact: %s%s%s\n",
                        (unsigned long long)recorded.frames, recorded.ok ? "yes" : "no",
                        recorded.ok ? "" : " - ", recorded.ok ? "" : recorded.detail.c_str());
        std::printf("device: %u underruns\n", machine->RenderUnderruns());
        // The frame count comes from channel 0, at 4 bytes per sample.
        if (!options.outWav.empty() && !host.recorded.empty() && !host.recorded[0].empty()) {
            sim::WavData out;
            out.channels = (uint32_t)host.recorded.size();
            out.bits = 32;
            out.rate = (uint32_t)host.rate;
            size_t frames = host.recorded[0].size() / 4;
            out.samples.resize(frames * out.channels * 4);
            // Interleaves the per-channel buffers: sample f of channel c goes to slot f × channels
            // + c, so frame 1 of a stereo recording fills slots 2 and 3.
            for (size_t f = 0; f < frames; ++f)
                for (uint32_t c = 0; c < out.channels; ++c)
                    std::memcpy(&out.samples[(f * out.channels + c) * 4],
                                host.recorded[c].data() + f * 4, 4);
            if (!sim::WriteWav(options.outWav, out, error)) {
                std::fprintf(stderr, "tasim: %s\n", error.c_str());
                status = 1;
            }
        }
        // A clean run needs: no run error, ASE_OK from Dispose, positions in order, no late
        // switch, no reset request, and bit-exact playback and recording where there are outputs
        // or recorded inputs.
        bool clean = ran && disposed == ASE_OK && positions && late == 0 &&
                     host.resetRequests.load() == 0 && (host.outputChannels == 0 || played.ok) &&
                     (host.recorded.empty() || recorded.ok);
        if (!clean && status == 0)
            status = 3;
        // The host is released and leaves scope before the machine is unplugged and the COM server
        // unregistered.
        host.Release();
    }
    machine.reset();
    asiohost::AsioHost::Unregister(TA_ASIO_DLL);
    return status;
}

} // namespace tasim
