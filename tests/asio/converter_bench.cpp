// The sample converters against memcpy of the same bytes: the adapter's
// client-format repacking (ConvertFrames) and the ASIO converters, 4096 frames
// per call unless TA_BENCH_FRAMES says otherwise. Each converter is measured on
// the larger of the bytes it reads and writes, and memcpy is given that many
// bytes (memcpy/<bytes>), so the ratio of the two throughputs is the
// converter's share of memcpy speed.
#include "adapter.h"
#include "driver/sample_move.h"
#include "driver/wave/asio_buffer.h"

#include <benchmark/benchmark.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// TA_BENCH_FRAMES=n measures n frames a call instead (an even number from 8):
// at 4096 the two-channel 16-bit rows fit the first-level cache, where memcpy's
// 32-byte moves run twice as fast as any 16-byte ones.
ULONG BenchFrames() {
    const char* text = getenv("TA_BENCH_FRAMES");
    long n = text != nullptr ? strtol(text, nullptr, 10) : 0;
    return n >= 8 && n <= (1 << 20) ? (ULONG)n & ~1u : 4096;
}
const ULONG kFrames = BenchFrames();

void Memcpy(benchmark::State& state, size_t bytes) {
    std::vector<UCHAR> from(bytes, 0x5A), to(bytes);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);
}

#if defined(__SSE2__)
// The same bytes through 16-byte loads and stores, the widest the converters
// use: a reference for what a converter of 16-byte vectors can reach.
void Copy16(benchmark::State& state, size_t bytes) {
    std::vector<UCHAR> from(bytes, 0x5A), to(bytes);
    for (auto _ : state) {
        size_t i = 0;
        for (; i + 64 <= bytes; i += 64) {
            __m128i a = _mm_loadu_si128((const __m128i*)(from.data() + i));
            __m128i b = _mm_loadu_si128((const __m128i*)(from.data() + i + 16));
            __m128i c = _mm_loadu_si128((const __m128i*)(from.data() + i + 32));
            __m128i d = _mm_loadu_si128((const __m128i*)(from.data() + i + 48));
            _mm_storeu_si128((__m128i*)(to.data() + i), a);
            _mm_storeu_si128((__m128i*)(to.data() + i + 16), b);
            _mm_storeu_si128((__m128i*)(to.data() + i + 32), c);
            _mm_storeu_si128((__m128i*)(to.data() + i + 48), d);
        }
        memcpy(to.data() + i, from.data() + i, bytes - i);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);
}
#endif

std::set<size_t> memcpySizes;

void Frames(benchmark::State& state, ULONG sc, ULONG sb, ULONG dc, ULONG db) {
    const size_t in = (size_t)kFrames * sc * sb / 8, out = (size_t)kFrames * dc * db / 8;
    std::vector<UCHAR> source(in), destination(out);
    for (size_t i = 0; i < in; ++i)
        source[i] = (UCHAR)(i * 131 + 7);
    for (auto _ : state) {
        CAdapterUsbAudio::ConvertFrames(destination.data(), source.data(), (ULONG)in, sc, sb, dc,
                                        db);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * std::max(in, out));
}

// One ASIO half per channel into or out of an interleaved stream of `channels`,
// every channel active in slot order, through the stream's block as a call
// of the stream converts it.
void Asio(benchmark::State& state, ULONG type, ULONG width, bool render, ULONG channels) {
    const bool dsd = type == ASIO_TYPE_DSD_INT8_MSB1;
    const ULONG asioBytes = dsd ? 4 : AsioBytesPerSample(type);
    const ULONG stride = width * channels;
    std::vector<ULONG> words = {channels, 2 * kFrames * (dsd ? 4 : 1)};
    for (ULONG c = 0; c < channels; ++c) {
        words.push_back(type);
        words.push_back(c);
    }
    CAsioDeviceBuffer buffers;
    if (buffers.AllocateAndMapForUserSpace(
            reinterpret_cast<const AsioBufferRequest*>(words.data())) != STATUS_SUCCESS) {
        state.SkipWithError("no ASIO block");
        return;
    }
    for (ULONG c = 0; c < channels; ++c)
        memset(buffers.channels[c].half[0], 0x5A, (size_t)kFrames * asioBytes);
    std::vector<UCHAR> device((size_t)kFrames * stride, 0x3C);
    for (auto _ : state) {
        buffers.framesDone = 0;
        if (render)
            buffers.ConvertFromAsio(device.data(), kFrames, stride, width * 8);
        else
            buffers.ConvertToAsio(device.data(), kFrames, stride, width * 8);
        benchmark::DoNotOptimize(buffers.block);
        benchmark::DoNotOptimize(device.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() *
                            std::max((size_t)kFrames * asioBytes * channels, device.size()));
}

struct AsioRow {
    const char* name;
    ULONG type;
};
const AsioRow kAsioRows[] = {{"Int16LSB", ASIO_TYPE_INT16_LSB},
                             {"Int24LSB", ASIO_TYPE_INT24_LSB},
                             {"Int32LSB", ASIO_TYPE_INT32_LSB}};

int Register() {
    // TA_BENCH_SSE2=1 measures the SSE2 forms on a processor with SSSE3.
    if (getenv("TA_BENCH_SSE2") != nullptr)
        samplemove::AllowSsse3(FALSE);
    const ULONG widths[] = {8, 16, 24, 32};
    struct Channels {
        ULONG from, to;
    };
    const Channels channelPairs[] = {{2, 2}, {8, 8}, {2, 8}, {8, 2}};
    for (const Channels& ch : channelPairs)
        for (ULONG sb : widths)
            for (ULONG db : widths) {
                const size_t bytes = (size_t)kFrames * std::max(ch.from * sb, ch.to * db) / 8;
                memcpySizes.insert(bytes);
                benchmark::RegisterBenchmark(("frames/" + std::to_string(ch.from) + "ch" +
                                              std::to_string(sb) + "/" + std::to_string(ch.to) +
                                              "ch" + std::to_string(db) + "/" +
                                              std::to_string(bytes))
                                                 .c_str(),
                                             Frames, ch.from, sb, ch.to, db);
            }
    for (ULONG channels : {2u, 8u})
        for (ULONG width = 2; width <= 4; ++width)
            for (const AsioRow& r : kAsioRows)
                for (bool render : {true, false}) {
                    const ULONG asioBytes = AsioBytesPerSample(r.type);
                    const size_t bytes = (size_t)kFrames * channels * std::max(asioBytes, width);
                    memcpySizes.insert(bytes);
                    benchmark::RegisterBenchmark(
                        ("asio/" + std::string(render ? "render/" : "capture/") + r.name + "/" +
                         std::to_string(channels) + "ch" + std::to_string(width * 8) + "/" +
                         std::to_string(bytes))
                            .c_str(),
                        Asio, r.type, width, render, channels);
                }
    for (ULONG channels : {2u, 8u}) {
        const size_t bytes = (size_t)kFrames * channels * 4;
        memcpySizes.insert(bytes);
        benchmark::RegisterBenchmark(("asio/render/DSDInt8MSB1/" + std::to_string(channels) +
                                      "ch32/" + std::to_string(bytes))
                                         .c_str(),
                                     Asio, ASIO_TYPE_DSD_INT8_MSB1, 4, true, channels);
    }
    for (size_t bytes : memcpySizes) {
        benchmark::RegisterBenchmark(("memcpy/" + std::to_string(bytes)).c_str(), Memcpy, bytes);
#if defined(__SSE2__)
        benchmark::RegisterBenchmark(("copy16/" + std::to_string(bytes)).c_str(), Copy16, bytes);
#endif
    }
    return 0;
}
const int registered = Register();

} // namespace

BENCHMARK_MAIN();
