// The harness's own references: repacking, signals, WAV files and the two
// exactness checks must catch what they are there to catch.
#include "sim/harness/pcm.h"
#include "sim/harness/stream_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using sim::PcmLayout;

TEST(Repack, SamplesKeepTheirMostSignificantBytes) {
    struct Case {
        PcmLayout from, to;
        std::vector<uint8_t> in, out;
    } cases[] = {
        // 16-bit stereo into 24-in-32 slots: two zero low bytes.
        {{2, 2}, {2, 4}, {0x34, 0x12, 0xCD, 0xAB}, {0, 0, 0x34, 0x12, 0, 0, 0xCD, 0xAB}},
        // 16-bit stereo to 3-byte samples on four channels: extra channels silent.
        {{2, 2},
         {4, 3},
         {0x34, 0x12, 0xCD, 0xAB},
         {0, 0x34, 0x12, 0, 0xCD, 0xAB, 0, 0, 0, 0, 0, 0}},
        // 32-bit mono to 16-bit: the low bytes go.
        {{1, 4}, {1, 2}, {0x11, 0x22, 0x33, 0x44}, {0x33, 0x44}},
        // Unsigned 8-bit to 16-bit: offset by 128 into the high byte.
        {{1, 1}, {1, 2}, {0x00, 0x80, 0xFF}, {0, 0x80, 0, 0x00, 0, 0x7F}},
        // 16-bit to unsigned 8-bit, and the extra source channel dropped.
        {{2, 2}, {1, 1}, {0xFF, 0x7F, 0x00, 0x00}, {0xFF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::Repack(c.in.data(), c.in.size(), c.from, c.to), c.out);
    }
}

TEST(Signal, NoiseDiffersInEveryByteAcrossFramesAndContinuesAcrossCalls) {
    std::vector<uint8_t> whole = sim::GenerateSignal(sim::SignalKind::Noise, 2, 24, 48000, 0, 100);
    std::vector<uint8_t> tail = sim::GenerateSignal(sim::SignalKind::Noise, 2, 24, 48000, 40, 60);
    ASSERT_EQ(whole.size(), 600u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + 40 * 6));
    // A dropped or repeated frame must show in the low byte as well.
    int lowByteRepeats = 0;
    for (size_t f = 1; f < 100; ++f)
        lowByteRepeats += whole[f * 6] == whole[(f - 1) * 6];
    EXPECT_LT(lowByteRepeats, 5);
}

// The signal a long run plays is made as it is read: any byte range, cut
// through frames or not, is the same as the signal made whole.
TEST(Signal, SourceReadsAnyRangeAsTheWholeSignal) {
    struct Case {
        sim::SignalKind kind;
        uint32_t channels, bits;
    } cases[] = {{sim::SignalKind::Sine, 2, 16},
                 {sim::SignalKind::Noise, 8, 32},
                 {sim::SignalKind::Noise, 3, 24},
                 {sim::SignalKind::Sine, 1, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch " + std::to_string(c.bits) + " bits");
        const std::vector<uint8_t> whole =
            sim::GenerateSignal(c.kind, c.channels, c.bits, 44100, 0, 5000);
        const std::shared_ptr<const sim::PcmSource> source =
            sim::SignalSource(c.kind, c.channels, c.bits, 44100, 5000);
        ASSERT_EQ(source->Bytes(), whole.size());
        std::vector<uint8_t> read(whole.size(), 0xEE);
        for (size_t at = 0, piece = 1; at < whole.size(); at += piece, piece = piece % 331 + 5)
            source->Read(at, read.data() + at, std::min(piece, whole.size() - at));
        EXPECT_EQ(read, whole);
    }
}

// The capture file is written as the bytes come; its header is right once closed,
// an odd data chunk padded.
TEST(Wav, WriterAppendsInPiecesAndFixesTheHeaderAtTheEnd) {
    const std::string path = ::testing::TempDir() + "wav_writer_test.wav";
    for (uint32_t frames : {0u, 1u, 333u}) {
        SCOPED_TRACE(frames);
        sim::WavData wav{1, 8, 8000,
                         sim::GenerateSignal(sim::SignalKind::Noise, 1, 8, 8000, 0, frames)};
        sim::WavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path, 1, 8, 8000, error)) << error;
        for (size_t at = 0; at < wav.samples.size(); at += 100)
            writer.Append(wav.samples.data() + at, std::min<size_t>(100, wav.samples.size() - at));
        EXPECT_EQ(writer.DataBytes(), frames);
        ASSERT_TRUE(writer.Close(error)) << error;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        std::vector<uint8_t> bytes(64 + frames);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
        std::fclose(file);
        EXPECT_EQ(bytes, sim::BuildWav(wav));
    }
    std::remove(path.c_str());
    sim::WavWriter nowhere;
    std::string error;
    EXPECT_FALSE(nowhere.Open(::testing::TempDir() + "no/such/dir/x.wav", 2, 16, 48000, error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

TEST(Wav, RoundTripsEveryWidthAndRefusesBrokenFiles) {
    for (uint32_t bits : {8u, 16u, 24u, 32u}) {
        sim::WavData wav{2, bits, 44100,
                         sim::GenerateSignal(sim::SignalKind::Sine, 2, bits, 44100, 0, 33)};
        std::vector<uint8_t> file = sim::BuildWav(wav);
        sim::WavData back;
        std::string error;
        ASSERT_TRUE(sim::ParseWav(file, back, error)) << error;
        EXPECT_EQ(back.channels, 2u);
        EXPECT_EQ(back.bits, bits);
        EXPECT_EQ(back.rate, 44100u);
        EXPECT_EQ(back.samples, wav.samples);

        // A data chunk claiming more than the file holds is cut to whole frames.
        std::vector<uint8_t> cut(file.begin(), file.end() - 5);
        ASSERT_TRUE(sim::ParseWav(cut, back, error)) << error;
        EXPECT_EQ(back.samples.size() % (2 * bits / 8), 0u);
        EXPECT_LT(back.samples.size(), wav.samples.size());
    }
    std::vector<uint8_t> good = sim::BuildWav({1, 16, 8000, {1, 2, 3, 4}});
    struct Broken {
        size_t offset;
        uint8_t value;
    } broken[] = {{0, 'X'},
                  {20, 3} /* float */,
                  {16, 0xFF} /* fmt length beyond the file */,
                  {34, 12} /* 12 bits */,
                  {32, 3} /* block align */};
    for (const Broken& b : broken) {
        std::vector<uint8_t> file = good;
        file[b.offset] = b.value;
        sim::WavData out;
        std::string error;
        EXPECT_FALSE(sim::ParseWav(file, out, error)) << "offset " << b.offset;
        EXPECT_FALSE(error.empty());
    }
}

TEST(Checks, RenderCheckFindsGapsDuplicatesAndExtraFrames) {
    const PcmLayout client{2, 2}, device{2, 4};
    std::vector<uint8_t> source = sim::GenerateSignal(sim::SignalKind::Noise, 2, 16, 48000, 0, 50);
    std::vector<uint8_t> sink = sim::Repack(source.data(), source.size(), client, device);
    uint64_t frames = 0;
    std::string detail;
    EXPECT_TRUE(sim::CheckRender(sink, device, source, client, &frames, &detail)) << detail;
    EXPECT_EQ(frames, 50u);

    std::vector<uint8_t> prefix(sink.begin(), sink.begin() + 20 * 8);
    EXPECT_TRUE(sim::CheckRender(prefix, device, source, client, &frames, &detail));
    EXPECT_EQ(frames, 20u);

    std::vector<uint8_t> gap = sink;
    gap.erase(gap.begin() + 10 * 8, gap.begin() + 11 * 8);
    EXPECT_FALSE(sim::CheckRender(gap, device, source, client, &frames, &detail));
    EXPECT_EQ(frames, 10u);

    std::vector<uint8_t> duplicate = sink;
    duplicate.insert(duplicate.begin() + 30 * 8, sink.begin() + 29 * 8, sink.begin() + 30 * 8);
    EXPECT_FALSE(sim::CheckRender(duplicate, device, source, client, &frames, &detail));
    EXPECT_EQ(frames, 30u);

    std::vector<uint8_t> longer = sink;
    longer.insert(longer.end(), 8, 0);
    EXPECT_FALSE(sim::CheckRender(longer, device, source, client, &frames, &detail));
    EXPECT_FALSE(sim::CheckRender({}, device, source, client, &frames, &detail));
}

// The check the device makes as packets arrive: the same verdicts with the
// bytes in uneven pieces over several of its expected-byte windows, so a
// fault at a piece or window boundary shows too.
TEST(Checks, RenderCheckAsPacketsArriveCatchesWhatTheWholeCheckCatches) {
    const PcmLayout client{2, 2}, device{2, 3};
    const uint64_t kFrames = 10000;
    const std::vector<uint8_t> source =
        sim::GenerateSignal(sim::SignalKind::Noise, 2, 16, 48000, 0, kFrames);
    const std::vector<uint8_t> sink = sim::Repack(source.data(), source.size(), client, device);
    const size_t f = device.FrameBytes();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool exact;
        uint64_t frames;
    };
    std::vector<uint8_t> wrong = sink, dropped = sink, repeated = sink;
    wrong[9000 * f + 4] ^= 0x01;
    dropped.erase(dropped.begin() + 4096 * f, dropped.begin() + 4097 * f);
    repeated.insert(repeated.begin() + 5000 * f, sink.begin() + 4999 * f, sink.begin() + 5000 * f);
    std::vector<uint8_t> extra = sink;
    extra.insert(extra.end(), f, 0);
    const Case cases[] = {
        {"all of it", sink, true, kFrames},
        {"a prefix", std::vector<uint8_t>(sink.begin(), sink.begin() + 6000 * f), true, 6000},
        {"one bit wrong", wrong, false, 9000},
        {"a frame dropped at a window's end", dropped, false, 4096},
        {"a frame repeated", repeated, false, 5000},
        {"a frame more than sent", extra, false, kFrames},
        {"a partial frame", std::vector<uint8_t>(sink.begin(), sink.begin() + 100 * f + 2), false,
         100},
    };
    // The source in memory, and the same signal made as it is read.
    const std::shared_ptr<const sim::PcmSource> held = sim::ViewSource(source);
    const std::shared_ptr<const sim::PcmSource> generated =
        sim::SignalSource(sim::SignalKind::Noise, 2, 16, 48000, kFrames);
    for (const Case& c : cases)
        for (bool made : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (made ? ", generated source" : ""));
            sim::RenderCheck check(made ? generated.get() : held.get(), client);
            check.SetDeviceLayout(device);
            for (size_t at = 0, piece = 1; at < c.bytes.size();
                 at += piece, piece = piece % 97 + 13)
                check.Feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            uint64_t frames = 0;
            std::string detail;
            EXPECT_EQ(check.Verdict(false, &frames, &detail), c.exact) << detail;
            EXPECT_EQ(frames, c.frames) << detail;
            uint64_t wholeFrames = 0;
            EXPECT_EQ(sim::CheckRender(c.bytes, device, source, client, &wholeFrames, &detail),
                      c.exact);
            EXPECT_EQ(wholeFrames, c.frames);
        }
    // Played to its end, a prefix is not enough.
    sim::RenderCheck prefix(&source, client);
    prefix.SetDeviceLayout(device);
    prefix.Feed(sink.data(), sink.size() - f);
    uint64_t frames = 0;
    std::string detail;
    EXPECT_FALSE(prefix.Verdict(true, &frames, &detail));
}

// The length-prefixed device's packets: the payload is checked, a header
// that disagrees with its packet is reported.
TEST(Checks, RenderCheckUnwrapsLengthPrefixedPackets) {
    const PcmLayout layout{2, 2};
    const std::vector<uint8_t> source =
        sim::GenerateSignal(sim::SignalKind::Noise, 2, 16, 48000, 0, 30);
    auto packet = [&](size_t from, size_t frames, uint32_t claimed) {
        std::vector<uint8_t> p = {uint8_t(claimed), uint8_t(claimed >> 8), uint8_t(claimed >> 16),
                                  uint8_t(claimed >> 24)};
        p.insert(p.end(), source.begin() + from * 4, source.begin() + (from + frames) * 4);
        return p;
    };
    sim::RenderCheck good(&source, layout), bad(&source, layout);
    good.SetDeviceLayout(layout);
    bad.SetDeviceLayout(layout);
    for (size_t at = 0; at < 30; at += 10) {
        std::vector<uint8_t> p = packet(at, 10, 40);
        good.FeedLengthPrefixed(p.data(), p.size());
        std::vector<uint8_t> q = packet(at, 10, at == 10 ? 44 : 40);
        bad.FeedLengthPrefixed(q.data(), q.size());
    }
    uint64_t frames = 0;
    std::string detail, problem;
    EXPECT_TRUE(good.Verdict(true, &frames, &detail, &problem)) << detail;
    EXPECT_EQ(frames, 30u);
    EXPECT_EQ(problem, "");
    bad.Verdict(true, &frames, &detail, &problem);
    EXPECT_EQ(problem, "packet 1 says 44 payload bytes in 44");
}

TEST(Checks, CaptureCheckFindsTheStartAndAnyGap) {
    sim::StreamFormat device;
    device.rate = 48000;
    device.channels = 2;
    device.subslot = 4;
    device.bits = 24;
    const PcmLayout client{2, 2}; // narrower: candidates look alike for 256 samples
    std::vector<sim::CaptureRecord> log = {{0, 100, 48}, {8, 148, 48}, {16, 196, 48}};
    auto clientBytes = [&](uint64_t first, uint32_t n) {
        std::vector<uint8_t> d =
            sim::UsbDevice::SignalBytes(sim::CaptureSignal::Counter, device, first, n);
        return sim::Repack(d.data(), d.size(), PcmLayout{2, 4}, client);
    };
    uint64_t first = 0;
    std::string detail;
    std::vector<uint8_t> captured = clientBytes(130, 300);
    EXPECT_TRUE(sim::CheckCapture(captured, client, log, sim::CaptureSignal::Counter, device,
                                  &first, &detail))
        << detail;
    EXPECT_EQ(first, 130u);

    // With every bit of the signal kept, a gap of one sample is seen.
    const PcmLayout full{2, 3};
    auto fullBytes = [&](uint64_t from, uint32_t n) {
        std::vector<uint8_t> d =
            sim::UsbDevice::SignalBytes(sim::CaptureSignal::Counter, device, from, n);
        return sim::Repack(d.data(), d.size(), PcmLayout{2, 4}, full);
    };
    std::vector<uint8_t> gapped = fullBytes(130, 50);
    std::vector<uint8_t> after = fullBytes(181, 40);
    gapped.insert(gapped.end(), after.begin(), after.end());
    EXPECT_FALSE(
        sim::CheckCapture(gapped, full, log, sim::CaptureSignal::Counter, device, &first, &detail));
    std::vector<uint8_t> repeated = fullBytes(130, 50);
    std::vector<uint8_t> again = fullBytes(179, 40);
    repeated.insert(repeated.end(), again.begin(), again.end());
    EXPECT_FALSE(sim::CheckCapture(repeated, full, log, sim::CaptureSignal::Counter, device, &first,
                                   &detail));
    std::vector<uint8_t> whole = fullBytes(130, 90);
    EXPECT_TRUE(
        sim::CheckCapture(whole, full, log, sim::CaptureSignal::Counter, device, &first, &detail));
    // Data the device never sent is seen.
    EXPECT_FALSE(sim::CheckCapture(std::vector<uint8_t>(400, 0x55), client, log,
                                   sim::CaptureSignal::Counter, device, &first, &detail));
}

// The device's log as it stands once `produced` of its samples were sent: the
// checks that run as the capture arrives see it growing, never ahead.
std::vector<sim::CaptureRecord> LogSoFar(const std::vector<sim::CaptureRecord>& log,
                                         uint64_t produced) {
    std::vector<sim::CaptureRecord> out;
    for (const sim::CaptureRecord& r : log) {
        if (produced == 0)
            break;
        sim::CaptureRecord part = r;
        part.samples = static_cast<uint32_t>(std::min<uint64_t>(r.samples, produced));
        produced -= part.samples;
        out.push_back(part);
    }
    return out;
}

// A stream's capture: 2 channels of 24 bits in 4-byte subslots, taken whole
// (3 bytes) by the client so that every bit of the counter is compared.
struct CaptureStream {
    sim::StreamFormat device;
    PcmLayout client{2, 3};
    CaptureStream() {
        device.rate = 48000;
        device.channels = 2;
        device.subslot = 4;
        device.bits = 24;
    }
    std::vector<uint8_t> Signal(uint64_t from, uint32_t n) const {
        std::vector<uint8_t> d =
            sim::UsbDevice::SignalBytes(sim::CaptureSignal::Counter, device, from, n);
        return sim::Repack(d.data(), d.size(), PcmLayout{2, 4}, client);
    }
    // Pieces of uneven length that split frames, each followed by the
    // device's log as it stood then (it runs `lead` samples ahead).
    template <typename Check>
    void FeedInPieces(Check& check, const std::vector<uint8_t>& bytes, uint64_t* fed) const {
        for (size_t at = 0, piece = 7; at < bytes.size(); at += piece, piece = piece % 997 + 61) {
            const size_t n = std::min(piece, bytes.size() - at);
            check.Feed(bytes.data() + at, n);
            *fed += n;
        }
    }
};

std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The capture check made as the bytes arrive, with the device's log growing
// beside them: a stretch dropped, repeated or corrupted anywhere (inside the
// head that picks the first sample, at a piece boundary, late in the run) is
// caught where it is, and the verdicts are those of the check on the whole
// capture with the whole log.
TEST(Checks, CaptureCheckAsBytesArriveCatchesDropsRepeatsAndCorruption) {
    const CaptureStream s;
    const std::vector<sim::CaptureRecord> log = {{0, 1000, 20000}};
    const size_t f = s.client.FrameBytes();
    std::vector<uint8_t> corrupted = s.Signal(1200, 8000);
    corrupted[5000 * f + 1] ^= 0x10;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool exact;
        std::string detail;
    };
    const Case cases[] = {
        {"all of it", s.Signal(1200, 8000), true,
         "8000 frames, continuous from device sample 1200"},
        {"shorter than the head", s.Signal(1200, 30), true,
         "30 frames, continuous from device sample 1200"},
        {"ten samples dropped", Joined({s.Signal(1200, 3000), s.Signal(4210, 2000)}), false,
         "gap or corruption after captured frame 3000"},
        {"one sample dropped late", Joined({s.Signal(1200, 7000), s.Signal(8201, 500)}), false,
         "gap or corruption after captured frame 7000"},
        {"a stretch repeated", Joined({s.Signal(1200, 3000), s.Signal(4100, 2000)}), false,
         "gap or corruption after captured frame 3000"},
        {"a sample corrupted", corrupted, false, "gap or corruption after captured frame 5000"},
        {"a gap inside the head", Joined({s.Signal(1200, 40), s.Signal(1250, 500)}), false,
         "the first captured frame is no sample the device sent"},
        {"never sent", std::vector<uint8_t>(600 * f, 0x55), false,
         "the first captured frame is no sample the device sent"},
        {"nothing whole", std::vector<uint8_t>(f - 1, 0), false, "nothing was captured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t fed = 0;
        sim::CaptureCheck check(s.client, sim::CaptureSignal::Counter, [&] {
            return sim::CaptureOrigin{LogSoFar(log, 200 + fed / f + 50), s.device};
        });
        s.FeedInPieces(check, c.bytes, &fed);
        uint64_t first = 0;
        std::string detail;
        EXPECT_EQ(check.Verdict(&first, &detail), c.exact) << detail;
        EXPECT_EQ(detail, c.detail);
        EXPECT_EQ(first, c.exact ? 1200u : 0u);
        uint64_t wholeFirst = 0;
        std::string wholeDetail;
        EXPECT_EQ(sim::CheckCapture(c.bytes, s.client, log, sim::CaptureSignal::Counter, s.device,
                                    &wholeFirst, &wholeDetail),
                  c.exact);
        EXPECT_EQ(wholeDetail, detail);
        EXPECT_EQ(wholeFirst, first);
    }
}

// The paused-and-run-again form, also as the bytes arrive: a restart of the
// signal in the device's next packet is a new run; a stretch dropped is a run
// of its own (the caller sees one run too many); a stretch repeated, a
// corrupted sample or a run that goes back to an earlier packet continues no run.
TEST(Checks, CaptureRunsCheckAsBytesArriveCatchesDropsRepeatsAndCorruption) {
    const CaptureStream s;
    // The first opening sent samples 1000..4199, the second restarts the signal.
    const std::vector<sim::CaptureRecord> log = {{0, 1000, 3200}, {800, 0, 20000}};
    const size_t f = s.client.FrameBytes();
    std::vector<uint8_t> corrupted = Joined({s.Signal(1200, 3000), s.Signal(0, 6000)});
    corrupted[(3000 + 4000) * f + 5] ^= 0x01;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        std::vector<sim::CaptureRun> runs;
        std::string detail;
    };
    const Case cases[] = {
        {"one run", s.Signal(1200, 2500), true, {{1200, 2500}}, "2500 frames in 1 runs"},
        {"paused and run again",
         Joined({s.Signal(1200, 3000), s.Signal(0, 6000)}),
         true,
         {{1200, 3000}, {0, 6000}},
         "9000 frames in 2 runs"},
        {"ten samples dropped inside the second run",
         Joined({s.Signal(1200, 3000), s.Signal(0, 2000), s.Signal(2010, 3000)}),
         true,
         {{1200, 3000}, {0, 2000}, {2010, 3000}},
         "8000 frames in 3 runs"},
        {"a stretch repeated",
         Joined({s.Signal(1200, 3000), s.Signal(0, 2000), s.Signal(1900, 1000)}),
         false,
         {{1200, 3000}, {0, 2000}},
         "captured frame 5000 continues no run of the device's signal after sample 2000 of "
         "packet 1"},
        {"a sample corrupted",
         corrupted,
         false,
         {{1200, 3000}, {0, 4000}},
         "captured frame 7000 continues no run of the device's signal after sample 4000 of "
         "packet 1"},
        {"back to the first opening",
         Joined({s.Signal(1200, 1000), s.Signal(0, 3000), s.Signal(2300, 500)}),
         false,
         {{1200, 1000}, {0, 3000}},
         "captured frame 4000 continues no run of the device's signal after sample 3000 of "
         "packet 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t fed = 0;
        sim::CaptureRunsCheck check(s.client, sim::CaptureSignal::Counter, [&] {
            return sim::CaptureOrigin{LogSoFar(log, 3200 + fed / f + 50), s.device};
        });
        s.FeedInPieces(check, c.bytes, &fed);
        std::vector<sim::CaptureRun> runs;
        std::string detail;
        EXPECT_EQ(check.Verdict(&runs, &detail), c.ok) << detail;
        EXPECT_EQ(detail, c.detail);
        ASSERT_EQ(runs.size(), c.runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].firstSample, c.runs[i].firstSample) << "run " << i;
            EXPECT_EQ(runs[i].frames, c.runs[i].frames) << "run " << i;
        }
        std::vector<sim::CaptureRun> wholeRuns;
        std::string wholeDetail;
        EXPECT_EQ(sim::CheckCaptureRuns(c.bytes, s.client, log, sim::CaptureSignal::Counter,
                                        s.device, &wholeRuns, &wholeDetail),
                  c.ok);
        EXPECT_EQ(wholeDetail, detail);
        EXPECT_EQ(wholeRuns.size(), runs.size());
    }
}

} // namespace
