// The ASIO converters against memcpy of the same bytes: one half of 256
// frames per channel into and out of a stereo stream of each device width.
#include "driver/wave/asio_buffer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kFrames = 4096;
constexpr ULONG kChannels = 2;

void Convert(benchmark::State& state, ULONG type, ULONG width, bool render) {
    const ULONG asioBytes = AsioBytesPerSample(type);
    const ULONG stride = width * kChannels;
    std::vector<UCHAR> asio(kFrames * asioBytes * kChannels, 0x5A);
    std::vector<UCHAR> device(kFrames * stride, 0x3C);
    AsioConverter converter =
        render ? AsioFromAsioConverter(type, width) : AsioToAsioConverter(type, width);
    for (auto _ : state) {
        for (ULONG c = 0; c < kChannels; ++c) {
            UCHAR* a = asio.data() + c * kFrames * asioBytes;
            UCHAR* d = device.data() + c * width;
            if (render)
                converter(a, d, kFrames, stride);
            else
                converter(d, a, kFrames, stride);
        }
        benchmark::DoNotOptimize(asio.data());
        benchmark::DoNotOptimize(device.data());
        benchmark::ClobberMemory();
    }
    // Bytes moved on the device side, the measure memcpy is given.
    state.SetBytesProcessed((int64_t)state.iterations() * kFrames * stride);
}

void Memcpy(benchmark::State& state, ULONG width) {
    const size_t bytes = (size_t)kFrames * width * kChannels;
    std::vector<UCHAR> from(bytes, 0x5A), to(bytes);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);
}

struct Row {
    const char* name;
    ULONG type;
};
const Row kRows[] = {{"Int16LSB", ASIO_TYPE_INT16_LSB},
                     {"Int24LSB", ASIO_TYPE_INT24_LSB},
                     {"Int32LSB", ASIO_TYPE_INT32_LSB}};

int Register() {
    for (ULONG width = 2; width <= 4; ++width) {
        std::string w = std::to_string(width * 8);
        benchmark::RegisterBenchmark(("memcpy/" + w).c_str(), Memcpy, width);
        for (const Row& r : kRows)
            for (bool render : {true, false})
                benchmark::RegisterBenchmark(
                    (std::string(render ? "render/" : "capture/") + r.name + "/" + w).c_str(),
                    Convert, r.type, width, render);
    }
    benchmark::RegisterBenchmark("render/DSDInt8MSB1/32", Convert, ASIO_TYPE_DSD_INT8_MSB1, 4,
                                 true);
    return 0;
}
const int registered = Register();

} // namespace

BENCHMARK_MAIN();
