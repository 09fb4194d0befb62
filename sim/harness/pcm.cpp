// PCM signals, repacking and WAV files for the streaming harness.
#include "sim/harness/pcm.h"

#include "common/byteorder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

// A 64-bit mix of (frame, channel): every output bit depends on both.
uint64_t Mix(uint64_t frame, uint32_t channel) {
    // Adding 1 to the channel keeps channel 0 from dropping out of the mix; two shift-xor-multiply
    // rounds then spread every input bit.
    uint64_t x = frame * 0x9E3779B97F4A7C15ull + (uint64_t(channel) + 1) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return x;
}

// Sample as a signed value left-justified in 32 bits.
int64_t ReadSample(const uint8_t* p, uint32_t bytes) {
    // An 8-bit sample is unsigned: flipping bit 7 makes it two's complement in the top byte. For
    // example, 0x80 gives 0 and 0xFF gives 0x7F000000.
    if (bytes == 1)
        return int64_t(int32_t(uint32_t(p[0] ^ 0x80) << 24));
    // Wider samples are read little-endian and shifted so their top bit lands at bit 31; the
    // int32_t cast then sign-extends. A 24-bit sample shifts by 8.
    uint32_t v = ReadLe(p, bytes) << (8 * (4 - bytes));
    return int64_t(int32_t(v));
}

// WriteSample is the inverse of ReadSample and keeps only the top `bytes` bytes. For example,
// 0x12345678 written as 2 bytes becomes 0x1234; the low bits are truncated, not rounded.
void WriteSample(uint8_t* p, uint32_t bytes, int64_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    if (bytes == 1) {
        p[0] = static_cast<uint8_t>((v >> 24) ^ 0x80);
        return;
    }
    WriteLe(p, v >> (8 * (4 - bytes)), bytes);
}

} // namespace

namespace {

// GenerateSignal's frames [first, first + frames) written to `p`.
void GenerateInto(SignalKind kind, uint32_t channels, uint32_t bytes, uint32_t rate, uint64_t first,
                  uint64_t frames, uint8_t* p) {
    const double pi = 3.14159265358979323846;
    for (uint64_t f = first; f < first + frames; ++f) {
        // `p` moves one sample per channel, so frames come out interleaved.
        for (uint32_t c = 0; c < channels; ++c, p += bytes) {
            int64_t value;
            if (kind == SignalKind::Sine && rate != 0) {
                // A second holds exactly 997 periods, so reducing the frame modulo `rate` leaves
                // the sine unchanged and keeps the double small on long runs. Rate 0 falls through
                // to noise.
                double phase = 2.0 * pi * 997.0 * double(f % rate) / rate + c * pi / 2.0;
                // 2^30 - 1 on the left-justified 32-bit scale is half of full scale; WriteSample
                // then cuts it to the sample width.
                value = int64_t(std::lround(std::sin(phase) * 1073741823.0)); // half of 2^31
            } else {
                value = int64_t(int32_t(uint32_t(Mix(f, c) >> 32)));
            }
            WriteSample(p, bytes, value);
        }
    }
}

// Rejects zero channels, zero bits, widths over 32 bits, and widths that are not whole bytes.
bool UsableSignalLayout(uint32_t channels, uint32_t bits) {
    return channels != 0 && bits != 0 && bits <= 32 && bits % 8 == 0;
}

class OwnedBytes : public PcmSource {
public:
    explicit OwnedBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t Bytes() const override { return bytes_.size(); }
    void Read(uint64_t offset, uint8_t* out, size_t n) const override {
        std::memcpy(out, bytes_.data() + offset, n);
    }

private:
    std::vector<uint8_t> bytes_;
};

// Holds a reference only: the vector must outlive the source and stay unchanged while it is read.
class BorrowedBytes : public PcmSource {
public:
    explicit BorrowedBytes(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint64_t Bytes() const override { return bytes_.size(); }
    void Read(uint64_t offset, uint8_t* out, size_t n) const override {
        std::memcpy(out, bytes_.data() + offset, n);
    }

private:
    const std::vector<uint8_t>& bytes_;
};

class GeneratedSignal : public PcmSource {
public:
    GeneratedSignal(SignalKind kind, uint32_t channels, uint32_t bits, uint32_t rate,
                    uint64_t frames)
        : kind_(kind), channels_(channels), bytes_(bits / 8), rate_(rate),
          frames_(UsableSignalLayout(channels, bits) ? frames : 0) {}
    uint64_t Bytes() const override { return frames_ * channels_ * bytes_; }
    void Read(uint64_t offset, uint8_t* out, size_t n) const override {
        const uint64_t frameBytes = uint64_t(channels_) * bytes_;
        // Example with stereo 16-bit (4-byte frames), offset 10 and n 9. Frame 2 is skipped 2
        // bytes in, and its last 2 bytes go through scratch. Frame 3 goes whole into `out`. The
        // first 3 bytes of frame 4 go through scratch.
        uint64_t frame = offset / frameBytes;
        size_t skip = static_cast<size_t>(offset % frameBytes);
        // Whole frames straight into `out`; a frame cut at either end through
        // one frame of scratch.
        uint8_t scratch[4 * 256];
        while (n != 0) {
            if (skip == 0 && n >= frameBytes) {
                const uint64_t whole = n / frameBytes;
                GenerateInto(kind_, channels_, bytes_, rate_, frame, whole, out);
                out += whole * frameBytes;
                n -= static_cast<size_t>(whole * frameBytes);
                frame += whole;
                continue;
            }
            // The scratch buffer holds frames up to 1024 bytes (for example, 256 channels of 32
            // bits); larger frames go through a heap buffer.
            uint8_t* one = frameBytes <= sizeof(scratch) ? scratch : nullptr;
            std::vector<uint8_t> big;
            if (one == nullptr) {
                big.resize(frameBytes);
                one = big.data();
            }
            GenerateInto(kind_, channels_, bytes_, rate_, frame, 1, one);
            // Only the first cut frame starts at `skip`; after it `skip` is 0, so a trailing cut
            // frame copies from its start.
            const size_t part = std::min<size_t>(n, frameBytes - skip);
            std::memcpy(out, one + skip, part);
            out += part;
            n -= part;
            skip = 0;
            ++frame;
        }
    }

private:
    SignalKind kind_;
    uint32_t channels_, bytes_, rate_;
    uint64_t frames_;
};

} // namespace

std::vector<uint8_t> GenerateSignal(SignalKind kind, uint32_t channels, uint32_t bits,
                                    uint32_t rate, uint64_t first, uint64_t frames) {
    std::vector<uint8_t> out;
    // An unusable layout returns an empty vector rather than a partial one.
    if (!UsableSignalLayout(channels, bits))
        return out;
    out.resize(size_t(frames) * channels * (bits / 8));
    GenerateInto(kind, channels, bits / 8, rate, first, frames, out.data());
    return out;
}

std::shared_ptr<const PcmSource> MemorySource(std::vector<uint8_t> bytes) {
    return std::make_shared<OwnedBytes>(std::move(bytes));
}

std::shared_ptr<const PcmSource> ViewSource(const std::vector<uint8_t>& bytes) {
    return std::make_shared<BorrowedBytes>(bytes);
}

std::shared_ptr<const PcmSource> SignalSource(SignalKind kind, uint32_t channels, uint32_t bits,
                                              uint32_t rate, uint64_t frames) {
    return std::make_shared<GeneratedSignal>(kind, channels, bits, rate, frames);
}

std::vector<uint8_t> Repack(const uint8_t* source, size_t bytes, const PcmLayout& from,
                            const PcmLayout& to) {
    std::vector<uint8_t> out;
    // Returns empty when either frame size is zero or a sample is wider than 4 bytes, which
    // ReadSample and WriteSample cannot hold.
    if (from.FrameBytes() == 0 || to.FrameBytes() == 0 || from.bytes > 4 || to.bytes > 4)
        return out;
    // A trailing partial frame in the source is dropped.
    const size_t frames = bytes / from.FrameBytes();
    out.resize(frames * to.FrameBytes());
    for (size_t f = 0; f < frames; ++f) {
        const uint8_t* in = source + f * from.FrameBytes();
        uint8_t* o = out.data() + f * to.FrameBytes();
        for (uint32_t c = 0; c < to.channels; ++c, o += to.bytes) {
            // Example: a 16-bit 0x1234 repacked to 32 bits is read as 0x12340000 and written with
            // zero low bytes. A target channel with no source channel gets 0, which an 8-bit
            // target writes as 0x80.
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
        // memcmp checks the common prefix fast; the byte loop runs only once a difference is known
        // to exist.
        if (std::memcmp(a, e, n) != 0) {
            for (size_t i = 0; i < n; ++i)
                if (a[i] != e[i])
                    return i;
        }
    }
    // When the common prefix matches, a longer `actual` mismatches at `expected.size()`. For
    // example, 10 actual bytes against 8 matching expected bytes gives 8.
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
    // Chunks start after the 12-byte RIFF/WAVE header, and each needs a full 8-byte id and length.
    while (pos + 8 <= size) {
        const uint8_t* chunk = p + pos;
        const uint32_t length = ReadLe(chunk + 4, 4);
        const size_t bodyStart = pos + 8;
        // `available` counts the bytes after this chunk's header, which is what a declared length
        // is checked against.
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
            // Offsets within the format body: channels at 2, rate at 4, block align at 12, bits at
            // 14; the byte rate at 8 is not read.
            blockAlign = ReadLe(f + 12, 2);
            wav.bits = ReadLe(f + 14, 2);
            if (tag == 0xFFFE) {
                // WAVE_FORMAT_EXTENSIBLE: the subformat GUID starts with the format tag.
                if (length < 40) {
                    error = "extensible format chunk too short";
                    return false;
                }
                // In the extensible layout the subformat GUID sits at body offset 24, and its
                // first two bytes carry the real tag.
                tag = ReadLe(f + 24, 2);
            }
            if (tag != 1) {
                error = "format tag " + std::to_string(tag) + " is not PCM";
                return false;
            }
            // Block align must equal channels times sample bytes. Stereo 24-bit needs 6, so a file
            // declaring 24 valid bits in 8-byte blocks is refused.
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
            // Keeps whole frames of a data chunk cut short by the end of the file; blockAlign is
            // nonzero because the format check passed.
            take -= take % blockAlign;
            wav.samples.assign(p + bodyStart, p + bodyStart + take);
            // Parsing stops at the first data chunk, and any chunks after it are not read.
            out = std::move(wav);
            return true;
        }
        // A chunk that claims more bytes than remain ends the walk.
        if (length > available)
            break;
        // Chunk bodies of odd length are followed by one pad byte.
        pos = bodyStart + length + (length & 1);
    }
    error = haveFormat ? "no data chunk" : "no format chunk";
    return false;
}

namespace {

// The 44-byte header of a PCM WAV file whose data chunk holds `dataBytes`.
void WavHeader(uint8_t* p, uint32_t channels, uint32_t bits, uint32_t rate, uint32_t dataBytes) {
    const uint32_t block = channels * (bits / 8);
    std::memcpy(p, "RIFF", 4);
    // The RIFF length covers everything after its own field: "WAVE" (4), the format chunk (24) and
    // the data header (8), which make 36, plus the data and its pad.
    WriteLe(p + 4, 36 + dataBytes + (dataBytes & 1), 4);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    WriteLe(p + 16, 16, 4);
    WriteLe(p + 20, 1, 2);
    WriteLe(p + 22, channels, 2);
    WriteLe(p + 24, rate, 4);
    // Byte rate is rate times block. For example, stereo 16-bit at 48000 gives 192000.
    WriteLe(p + 28, rate * block, 4);
    WriteLe(p + 32, block, 2);
    WriteLe(p + 34, bits, 2);
    std::memcpy(p + 36, "data", 4);
    WriteLe(p + 40, dataBytes, 4);
}

// Stricter than UsableSignalLayout: it accepts only 8, 16, 24 or 32 bits, and the rate is not
// checked.
bool WavLayoutUsable(uint32_t channels, uint32_t bits) {
    return channels != 0 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

} // namespace

std::vector<uint8_t> BuildWav(const WavData& wav) {
    const uint32_t dataBytes = static_cast<uint32_t>(wav.samples.size());
    // Sized once: header, samples and the pad byte of an odd data chunk (zero).
    std::vector<uint8_t> out(44 + size_t(dataBytes) + (dataBytes & 1));
    WavHeader(out.data(), wav.channels, wav.bits, wav.rate, dataBytes);
    if (dataBytes != 0)
        std::memcpy(out.data() + 44, wav.samples.data(), dataBytes);
    return out;
}

bool ReadWav(const std::string& path, WavData& out, std::string& error) {
    // errno is cleared so the message reports this open's failure.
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
    // Goes through WavWriter, so both write paths share its 4 GiB limit and header layout.
    WavWriter writer;
    if (!writer.Open(path, wav.channels, wav.bits, wav.rate, error))
        return false;
    writer.Append(wav.samples.data(), wav.samples.size());
    return writer.Close(error);
}

WavWriter::~WavWriter() {
    // Closes without rewriting the header, so a writer never passed to Close leaves the zero
    // lengths Open wrote.
    if (file_ != nullptr)
        std::fclose(file_);
}

bool WavWriter::Open(const std::string& path, uint32_t channels, uint32_t bits, uint32_t rate,
                     std::string& error) {
    // The layout is checked before fopen, so no file is created for a rejected layout.
    if (!WavLayoutUsable(channels, bits)) {
        error = path + ": unsupported layout";
        return false;
    }
    errno = 0;
    file_ = std::fopen(path.c_str(), "wb");
    uint8_t header[44];
    // Lengths of 0 hold the header's place until Close rewrites it.
    WavHeader(header, channels, bits, rate, 0);
    if (file_ == nullptr || std::fwrite(header, 1, sizeof(header), file_) != sizeof(header)) {
        error = path + ": cannot write: " + std::strerror(errno);
        if (file_ != nullptr)
            std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    path_ = path;
    channels_ = channels;
    bits_ = bits;
    rate_ = rate;
    dataBytes_ = 0;
    // Resets the per-file state so the writer can be opened again after Close.
    writeFailed_ = tooLong_ = false;
    return true;
}

void WavWriter::Append(const uint8_t* data, size_t bytes) {
    // After a failed write, later appends are ignored; the error is kept for Close.
    if (file_ == nullptr || writeFailed_ || bytes == 0)
        return;
    // The RIFF length is 32 bits: the data chunk stops at the last whole frame
    // that keeps it (and its pad byte) within them.
    const uint64_t block = uint64_t(channels_) * (bits_ / 8);
    // 36 plus the data plus a pad byte must fit in 32 bits, and the limit is then rounded down to
    // whole frames. Stereo 24-bit (block 6): UINT32_MAX - 37 is 4294967258, which rounds down to
    // 4294967256.
    uint64_t limit = UINT32_MAX - 36 - 1;
    limit -= limit % block;
    if (dataBytes_ + bytes > limit) {
        tooLong_ = true;
        // Writes only the part that fits; once the limit is reached, later appends write nothing.
        bytes = static_cast<size_t>(limit - dataBytes_);
        if (bytes == 0)
            return;
    }
    errno = 0;
    if (std::fwrite(data, 1, bytes, file_) != bytes) {
        writeFailed_ = true;
        writeErrno_ = errno;
        return;
    }
    dataBytes_ += bytes;
}

bool WavWriter::Close(std::string& error) {
    if (file_ == nullptr) {
        error = "no WAV file open";
        return false;
    }
    // Cannot truncate: Append keeps `dataBytes_` below 2^32.
    const uint32_t dataBytes = static_cast<uint32_t>(dataBytes_);
    uint8_t header[44];
    WavHeader(header, channels_, bits_, rate_, dataBytes);
    const uint8_t pad = 0;
    errno = 0;
    bool ok = !writeFailed_;
    // The pad byte goes at the current end of the file before the seek back to the header.
    if (ok && (dataBytes & 1) != 0)
        ok = std::fwrite(&pad, 1, 1, file_) == 1;
    if (ok)
        ok = std::fseek(file_, 0, SEEK_SET) == 0 &&
             std::fwrite(header, 1, sizeof(header), file_) == sizeof(header);
    // Keeps the errno of the first failure, whether it came from Append or from here.
    if (!ok && writeErrno_ == 0)
        writeErrno_ = errno;
    // A failing fclose counts only when nothing failed earlier, so the first error is the one
    // reported.
    if (std::fclose(file_) != 0 && ok) {
        ok = false;
        writeErrno_ = errno;
    }
    file_ = nullptr;
    if (!ok) {
        error = path_ + ": cannot write: " + std::strerror(writeErrno_);
        return false;
    }
    // The file is complete and valid, but holding less than was appended is reported as a failure.
    if (tooLong_) {
        error = path_ + ": the capture passed a WAV file's 4 GiB; the file holds its first " +
                std::to_string(dataBytes_) + " bytes";
        return false;
    }
    return true;
}

} // namespace sim
