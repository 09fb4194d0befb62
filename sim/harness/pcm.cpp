// PCM signals, repacking and WAV files for the streaming harness.
#include "sim/harness/pcm.h"

#include "common/byteorder.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

// A 64-bit mix of (frame, channel): every output bit depends on both.
uint64_t Mix(uint64_t frame, uint32_t channel) {
    uint64_t x = frame * 0x9E3779B97F4A7C15ull + (uint64_t(channel) + 1) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return x;
}

// Sample as a signed value left-justified in 32 bits.
int64_t ReadSample(const uint8_t* p, uint32_t bytes) {
    if (bytes == 1)
        return int64_t(int32_t(uint32_t(p[0] ^ 0x80) << 24));
    uint32_t v = ReadLe(p, bytes) << (8 * (4 - bytes));
    return int64_t(int32_t(v));
}

void WriteSample(uint8_t* p, uint32_t bytes, int64_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    if (bytes == 1) {
        p[0] = static_cast<uint8_t>((v >> 24) ^ 0x80);
        return;
    }
    WriteLe(p, v >> (8 * (4 - bytes)), bytes);
}

} // namespace

std::vector<uint8_t> GenerateSignal(SignalKind kind, uint32_t channels, uint32_t bits,
                                    uint32_t rate, uint64_t first, uint64_t frames) {
    const uint32_t bytes = bits / 8;
    std::vector<uint8_t> out;
    if (channels == 0 || bytes == 0 || bytes > 4 || bits % 8 != 0)
        return out;
    out.resize(size_t(frames) * channels * bytes);
    uint8_t* p = out.data();
    const double pi = 3.14159265358979323846;
    for (uint64_t f = first; f < first + frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c, p += bytes) {
            int64_t value;
            if (kind == SignalKind::Sine && rate != 0) {
                double phase = 2.0 * pi * 997.0 * double(f % rate) / rate + c * pi / 2.0;
                value = int64_t(std::lround(std::sin(phase) * 1073741823.0)); // half of 2^31
            } else {
                value = int64_t(int32_t(uint32_t(Mix(f, c) >> 32)));
            }
            WriteSample(p, bytes, value);
        }
    }
    return out;
}

std::vector<uint8_t> Repack(const uint8_t* source, size_t bytes, const PcmLayout& from,
                            const PcmLayout& to) {
    std::vector<uint8_t> out;
    if (from.FrameBytes() == 0 || to.FrameBytes() == 0 || from.bytes > 4 || to.bytes > 4)
        return out;
    const size_t frames = bytes / from.FrameBytes();
    out.resize(frames * to.FrameBytes());
    for (size_t f = 0; f < frames; ++f) {
        const uint8_t* in = source + f * from.FrameBytes();
        uint8_t* o = out.data() + f * to.FrameBytes();
        for (uint32_t c = 0; c < to.channels; ++c, o += to.bytes) {
            int64_t v = c < from.channels ? ReadSample(in + c * from.bytes, from.bytes) : 0;
            WriteSample(o, to.bytes, v);
        }
    }
    return out;
}

size_t FirstMismatch(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected) {
    const size_t n = std::min(actual.size(), expected.size());
    if (n != 0) {
        const uint8_t* a = actual.data();
        const uint8_t* e = expected.data();
        if (std::memcmp(a, e, n) != 0) {
            for (size_t i = 0; i < n; ++i)
                if (a[i] != e[i])
                    return i;
        }
    }
    return actual.size() > expected.size() ? expected.size() : std::string::npos;
}

// ---- WAV -------------------------------------------------------------------------------

bool ParseWav(const std::vector<uint8_t>& file, WavData& out, std::string& error) {
    const size_t size = file.size();
    const uint8_t* p = file.data();
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) {
        error = "not a RIFF/WAVE file";
        return false;
    }
    bool haveFormat = false;
    WavData wav;
    uint32_t blockAlign = 0;
    size_t pos = 12;
    while (pos + 8 <= size) {
        const uint8_t* chunk = p + pos;
        const uint32_t length = ReadLe(chunk + 4, 4);
        const size_t bodyStart = pos + 8;
        const size_t available = size - bodyStart;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || length > available) {
                error = "format chunk of " + std::to_string(length) + " bytes";
                return false;
            }
            const uint8_t* f = p + bodyStart;
            uint32_t tag = ReadLe(f, 2);
            wav.channels = ReadLe(f + 2, 2);
            wav.rate = ReadLe(f + 4, 4);
            blockAlign = ReadLe(f + 12, 2);
            wav.bits = ReadLe(f + 14, 2);
            if (tag == 0xFFFE) {
                // WAVE_FORMAT_EXTENSIBLE: the subformat GUID starts with the format tag.
                if (length < 40) {
                    error = "extensible format chunk too short";
                    return false;
                }
                tag = ReadLe(f + 24, 2);
            }
            if (tag != 1) {
                error = "format tag " + std::to_string(tag) + " is not PCM";
                return false;
            }
            if (wav.channels == 0 || wav.rate == 0 ||
                (wav.bits != 8 && wav.bits != 16 && wav.bits != 24 && wav.bits != 32) ||
                blockAlign != wav.channels * (wav.bits / 8)) {
                error = "unsupported PCM layout: " + std::to_string(wav.channels) + " ch, " +
                        std::to_string(wav.bits) + " bits, block " + std::to_string(blockAlign);
                return false;
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) {
                error = "data chunk before the format chunk";
                return false;
            }
            size_t take = std::min<size_t>(length, available);
            take -= take % blockAlign;
            wav.samples.assign(p + bodyStart, p + bodyStart + take);
            out = std::move(wav);
            return true;
        }
        if (length > available)
            break;
        pos = bodyStart + length + (length & 1);
    }
    error = haveFormat ? "no data chunk" : "no format chunk";
    return false;
}

std::vector<uint8_t> BuildWav(const WavData& wav) {
    const uint32_t block = wav.channels * (wav.bits / 8);
    const uint32_t dataBytes = static_cast<uint32_t>(wav.samples.size());
    // Sized once: header, samples and the pad byte of an odd data chunk (zero).
    std::vector<uint8_t> out(44 + size_t(dataBytes) + (dataBytes & 1));
    uint8_t* p = out.data();
    std::memcpy(p, "RIFF", 4);
    WriteLe(p + 4, 36 + dataBytes + (dataBytes & 1), 4);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    WriteLe(p + 16, 16, 4);
    WriteLe(p + 20, 1, 2);
    WriteLe(p + 22, wav.channels, 2);
    WriteLe(p + 24, wav.rate, 4);
    WriteLe(p + 28, wav.rate * block, 4);
    WriteLe(p + 32, block, 2);
    WriteLe(p + 34, wav.bits, 2);
    std::memcpy(p + 36, "data", 4);
    WriteLe(p + 40, dataBytes, 4);
    if (dataBytes != 0)
        std::memcpy(p + 44, wav.samples.data(), dataBytes);
    return out;
}

bool ReadWav(const std::string& path, WavData& out, std::string& error) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (!ParseWav(file, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool WriteWav(const std::string& path, const WavData& wav, std::string& error) {
    if (wav.channels == 0 ||
        (wav.bits != 8 && wav.bits != 16 && wav.bits != 24 && wav.bits != 32)) {
        error = path + ": unsupported layout";
        return false;
    }
    std::vector<uint8_t> bytes = BuildWav(wav);
    errno = 0;
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    if (!o ||
        !o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()))) {
        error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace sim
