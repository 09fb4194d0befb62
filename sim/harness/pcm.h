// PCM helpers of the streaming harness: deterministic test signals, sample
// repacking between layouts (the reference the device-side checks compare
// against), and WAV files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Interleaved little-endian integer PCM: `bytes` per sample (1 = unsigned 8-bit,
// otherwise signed), samples left-justified when the valid bits are fewer.
struct PcmLayout {
    uint32_t channels = 0;
    uint32_t bytes = 0;
    uint32_t FrameBytes() const { return channels * bytes; }
};

enum class SignalKind {
    Sine,  // 997 Hz at -6 dBFS, each channel a quarter period later
    Noise, // pseudo-random full-scale samples: every byte of every frame varies
};

// `frames` frames of the signal from frame `first` on, `bits` per sample
// (8, 16, 24 or 32).
std::vector<uint8_t> GenerateSignal(SignalKind kind, uint32_t channels, uint32_t bits,
                                    uint32_t rate, uint64_t first, uint64_t frames);

// Client bytes a render stream plays, read from any byte position. A generated
// signal is made on demand from the frame position, so a run of any length
// takes bounded memory. Read is const and safe from several threads at once.
class PcmSource {
public:
    virtual ~PcmSource() = default;
    virtual uint64_t Bytes() const = 0;
    // Copies `n` bytes from `offset` on into `out`; the range lies within Bytes().
    virtual void Read(uint64_t offset, uint8_t* out, size_t n) const = 0;
};

// A source over bytes in memory: owned, or (View) borrowed for the source's life.
std::shared_ptr<const PcmSource> MemorySource(std::vector<uint8_t> bytes);
std::shared_ptr<const PcmSource> ViewSource(const std::vector<uint8_t>& bytes);
// `frames` frames of GenerateSignal's signal, made as they are read.
std::shared_ptr<const PcmSource> SignalSource(SignalKind kind, uint32_t channels, uint32_t bits,
                                              uint32_t rate, uint64_t frames);

// Repacks whole frames from one layout to another the way a USB audio stream
// carries them: a sample keeps its most significant bytes (wider targets get
// zero low bytes), extra target channels are silent, extra source channels are
// dropped, and unsigned 8-bit samples convert through their signed value.
std::vector<uint8_t> Repack(const uint8_t* source, size_t bytes, const PcmLayout& from,
                            const PcmLayout& to);

// Where `actual` stops matching `expected`, in bytes, or npos when `actual` is
// a prefix of (or equal to) `expected`.
size_t FirstMismatch(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected);

struct WavData {
    uint32_t channels = 0;
    uint32_t bits = 0; // 8, 16, 24 or 32
    uint32_t rate = 0;
    std::vector<uint8_t> samples; // interleaved, little-endian
};

// Reads a PCM WAV file (format 1, or WAVE_FORMAT_EXTENSIBLE with the PCM
// subformat). Chunk lengths are checked against the file; a truncated data chunk
// is taken up to its last whole frame.
bool ReadWav(const std::string& path, WavData& out, std::string& error);
bool WriteWav(const std::string& path, const WavData& wav, std::string& error);

// A WAV file written as the samples come: the header's lengths are fixed up at
// Close. A data chunk cannot pass 4 GiB; what would is left out and Close says so.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::string& path, uint32_t channels, uint32_t bits, uint32_t rate,
              std::string& error);
    bool IsOpen() const { return file_ != nullptr; }
    void Append(const uint8_t* data, size_t bytes);
    uint64_t DataBytes() const { return dataBytes_; }
    bool Close(std::string& error);

private:
    std::string path_;
    FILE* file_ = nullptr;
    uint32_t channels_ = 0, bits_ = 0, rate_ = 0;
    uint64_t dataBytes_ = 0;
    bool writeFailed_ = false, tooLong_ = false;
    int writeErrno_ = 0;
};

// The same on memory, for tests.
bool ParseWav(const std::vector<uint8_t>& file, WavData& out, std::string& error);
std::vector<uint8_t> BuildWav(const WavData& wav);

} // namespace sim
