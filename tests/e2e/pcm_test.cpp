// The harness's own references: repacking, signals, WAV files and the two
// exactness checks must catch what they are there to catch.
#include "sim/harness/pcm.h"
#include "sim/harness/stream_run.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RenderCheck check(&source, client);
        check.SetDeviceLayout(device);
        for (size_t at = 0, piece = 1; at < c.bytes.size(); at += piece, piece = piece % 97 + 13)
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

} // namespace
