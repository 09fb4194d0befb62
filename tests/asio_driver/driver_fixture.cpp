// See driver_fixture.h.
#include "driver_fixture.h"

#include <cstring>

namespace asiodrv {

void DeleteTree(HKEY root, const std::u16string& path) {
    HKEY key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    WCHAR name[260];
    std::vector<std::u16string> children;
    for (DWORD i = 0; RegEnumKeyW(key, i, name, 260) == ERROR_SUCCESS; ++i)
        children.push_back(name);
    RegCloseKey(key);
    for (const std::u16string& c : children)
        DeleteTree(root, path + u"\\" + c);
    RegDeleteKeyW(root, path.c_str());
}

void FreshInstall() {
    DeleteTree(HKEY_CURRENT_USER, u"SOFTWARE\\Talvo");
    DeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Talvo");
    HKEY key;
    // Every Windows machine has these before anything registers.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    std::string error;
    ASSERT_TRUE(asiohost::AsioHost::Register(TA_ASIO_DLL, &error)) << error;
}

void WriteDword(const char16_t* name, DWORD value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Talvo\\Talvo ASIO Device", 0, nullptr,
                              0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE*)&value, 4), ERROR_SUCCESS);
    RegCloseKey(key);
}

DWORD ReadDword(const char16_t* name, DWORD fallback) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Talvo\\Talvo ASIO Device", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return fallback;
    DWORD value = fallback, type = 0, size = 4;
    if (RegQueryValueExW(key, name, nullptr, &type, (BYTE*)&value, &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = fallback;
    RegCloseKey(key);
    return value;
}

void SampleBytes(uint64_t frame, int channel, uint8_t* sample, uint32_t bytes) {
    uint64_t x = (frame + 1) * 0x9E3779B97F4A7C15ull ^ ((uint64_t)(channel + 1) << 40);
    x ^= x >> 29;
    for (uint32_t b = 0; b < bytes; ++b)
        sample[b] = (uint8_t)(x >> (8 * b));
    sample[bytes - 1] |= 0x10;
    // 0xAA is DSD's silence: the signal never holds a whole word of it.
    if (bytes == 1 && sample[0] == 0xAA)
        sample[0] = 0xAB;
}

void DriverTest::SetUp() {
    FreshInstall();
    plat_user_processes_clear();
    kernelBefore = asiohost::Residue();
    userBefore = plat_user_counts();
    host = std::make_unique<asiohost::AsioHost>();
}

void DriverTest::TearDown() {
    host.reset();
    machine.reset();
    asiohost::Drain();
    if (!checkLeaks)
        return;
    EXPECT_EQ(plat_user_counts_diff(userBefore, plat_user_counts()), "");
    asiohost::KernelResidue after = asiohost::Residue();
    EXPECT_TRUE(after == kernelBefore)
        << "before: " << kernelBefore.Describe() << "\nafter: " << after.Describe();
}

void DriverTest::Plug(const std::string& device) {
    asiohost::MachineOptions options;
    options.device = device;
    std::string error;
    machine = asiohost::Machine::Plug(options, &error);
    ASSERT_NE(machine, nullptr) << error;
}

void DriverTest::Create() {
    std::string error;
    ASSERT_TRUE(host->Create(&error)) << error;
}

void DriverTest::ReleaseDriver() {
    host->Release();
}

void DriverTest::ExpectPlayedExactly(uint64_t minFrames) {
    asiohost::EndpointLayout layout;
    std::vector<uint8_t> sink;
    ASSERT_TRUE(machine->RenderSink(&layout, &sink));
    const bool dsd = host->options.dsd;
    const uint32_t s = layout.bytes;
    const size_t frameBytes = (size_t)layout.channels * s;
    ASSERT_GT(frameBytes, 0u);
    ASSERT_TRUE(dsd ? s == 4 : s >= 2 && s <= 4) << "subslot " << s;
    std::vector<int> channelOf(layout.channels, -1);
    for (const ASIOBufferInfo& b : host->buffers)
        if (!b.isInput && (uint32_t)b.channelNum < layout.channels)
            channelOf[b.channelNum] = b.channelNum;
    bool narrow = false;
    // The device frame `f` the host's samples make.
    auto expectedFrame = [&](uint64_t f, uint8_t* out) {
        for (uint32_t c = 0; c < layout.channels; ++c) {
            uint8_t* slot = out + (size_t)c * s;
            if (channelOf[c] < 0) {
                memset(slot, dsd ? 0xAA : 0, s);
            } else if (dsd) {
                for (uint32_t b = 0; b < 4; ++b)
                    SampleBytes(4 * f + b, c, slot + b, 1);
            } else {
                // The most significant bytes: all the slot holds, or (when
                // the pin's samples are narrower than the slot) those of the
                // device's valid bits with zeros below.
                uint32_t valid = narrow ? std::min<uint32_t>(s, (layout.bits + 7) / 8) : s;
                uint8_t sample[4];
                SampleBytes(f, c, sample, 4);
                memset(slot, 0, s);
                memcpy(slot + (s - valid), sample + (4 - valid), valid);
            }
        }
    };
    std::vector<uint8_t> first(frameBytes);
    size_t start = 0;
    for (bool n : {false, true}) {
        narrow = n;
        expectedFrame(0, first.data());
        start = 0;
        while (start + frameBytes <= sink.size() &&
               memcmp(sink.data() + start, first.data(), frameBytes) != 0)
            start += frameBytes;
        if (start < sink.size())
            break;
    }
    ASSERT_LT(start, sink.size()) << "the host's first frame never reached the device ("
                                  << sink.size() << " bytes played)";
    const uint8_t silence = dsd ? 0xAA : 0;
    for (size_t at = 0; at < start; ++at)
        ASSERT_EQ(sink[at], silence) << "not silence before the first frame at byte " << at;
    std::vector<uint8_t> want(frameBytes);
    uint64_t matched = 0;
    size_t at = start;
    for (; at + frameBytes <= sink.size(); at += frameBytes, ++matched) {
        expectedFrame(matched, want.data());
        if (memcmp(sink.data() + at, want.data(), frameBytes) != 0)
            break;
    }
    EXPECT_GE(matched, minFrames) << "frames played in order before the first difference";

    // After the host's data only silence may follow (the stream's end).
    for (; at < sink.size(); ++at)
        ASSERT_EQ(sink[at], silence)
            << "frame " << matched << " differs and is not the stream's end: byte "
            << (at - start) % frameBytes << " of frame " << (at - start) / frameBytes;
}

void DriverTest::ExpectRecordedExactly(uint64_t minFrames, uint64_t* firstOut) {
    asiohost::EndpointLayout layout;
    ASSERT_TRUE(machine->CaptureLayout(&layout));
    const uint32_t keep = std::min<uint32_t>(4, layout.bytes);
    const size_t channels = host->recorded.size();
    ASSERT_EQ(channels, layout.channels);
    const size_t frames = host->recorded[0].size() / 4;
    ASSERT_GE(frames, minFrames);
    std::vector<uint8_t> interleaved;
    interleaved.reserve(frames * channels * keep);
    bool lowZero = true;
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels; ++c) {
            const uint8_t* sample = host->recorded[c].data() + f * 4;
            for (uint32_t b = 0; b < 4 - keep; ++b)
                lowZero &= sample[b] == 0;
            interleaved.insert(interleaved.end(), sample + (4 - keep), sample + 4);
        }
    EXPECT_TRUE(lowZero) << "the bytes below the device's sample are not zero";
    uint64_t first = 0;
    std::string detail;
    EXPECT_TRUE(machine->CheckCapture(interleaved, (uint32_t)channels, keep, &first, &detail))
        << detail;
    if (firstOut != nullptr)
        *firstOut = first;
}

} // namespace asiodrv
