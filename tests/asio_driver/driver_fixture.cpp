// See driver_fixture.h.
#include "driver_fixture.h"

#include <cstring>

namespace asiodrv {

void FreshInstall() {
    // Both hives' product trees go first, so no setting or registration left by an earlier test
    // carries over.
    RegDeleteTreeW(HKEY_CURRENT_USER, u"SOFTWARE\\Talvo");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Talvo");
    HKEY key;
    // Every Windows machine has these before anything registers.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    std::string error;
    // A failed ASSERT here returns only from this helper, so a caller that must stop checks
    // HasFatalFailure itself.
    ASSERT_TRUE(asiohost::AsioHost::Register(TA_ASIO_DLL, &error)) << error;
}

void WriteDword(const char16_t* name, DWORD value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Talvo\\Talvo ASIO Device", 0, nullptr,
                              0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is 4, which is sizeof(DWORD), and the bytes are the value as stored in memory.
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE*)&value, 4), ERROR_SUCCESS);
    RegCloseKey(key);
}

DWORD ReadDword(const char16_t* name, DWORD fallback) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Talvo\\Talvo ASIO Device", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return fallback;
    DWORD value = fallback, type = 0, size = 4;
    // A missing key, a missing value, a wrong type (a REG_SZ, say) or a value longer than 4 bytes
    // gives the fallback.
    if (RegQueryValueExW(key, name, nullptr, &type, (BYTE*)&value, &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = fallback;
    RegCloseKey(key);
    return value;
}

void SampleBytes(uint64_t frame, int channel, uint8_t* sample, uint32_t bytes) {
    // Frame and channel feed separate parts of the seed, and the shift by 29 folds high bits down
    // so that the low bytes vary too.
    uint64_t x = (frame + 1) * 0x9E3779B97F4A7C15ull ^ ((uint64_t)(channel + 1) << 40);
    x ^= x >> 29;
    for (uint32_t b = 0; b < bytes; ++b)
        sample[b] = (uint8_t)(x >> (8 * b));
    // Setting bit 4 of the top byte keeps it nonzero, as the header promises.
    sample[bytes - 1] |= 0x10;
    // 0xAA is DSD's silence: the signal never holds a whole word of it.
    if (bytes == 1 && sample[0] == 0xAA)
        sample[0] = 0xAB;
}

asiohost::HostOptions SampleOptions(double rate, ASIOLong bufferSize, bool dsd) {
    asiohost::HostOptions o;
    o.rate = rate;
    o.bufferSize = bufferSize;
    o.dsd = dsd;
    if (dsd)
        o.inputs = 0;
    // The lambda captures dsd by value, so the options stay valid after this call returns: 1-byte
    // DSD samples or 4-byte PCM samples.
    o.source = [dsd](uint64_t frame, int channel, uint8_t* sample) {
        SampleBytes(frame, channel, sample, dsd ? 1 : 4);
    };
    return o;
}

PlatUserCounts SettledCounts() {
    PlatUserCounts now = plat_user_counts();
    // Stops at the first pair of equal snapshots taken 1 ms apart; if there is none in 20 tries,
    // the last snapshot is returned unsettled.
    for (int i = 0; i < 20; ++i) {
        Sleep(1);
        PlatUserCounts next = plat_user_counts();
        if (plat_user_counts_diff(now, next).empty())
            return next;
        now = next;
    }
    return now;
}

void DriverTest::SetUp() {
    FreshInstall();
    // The baselines are taken after the registry setup and before the host exists, so everything
    // the host opens counts against this run.
    plat_user_process_starts_clear();
    kernelBefore = asiohost::Residue();
    userBefore = plat_user_counts();
    host = std::make_unique<asiohost::AsioHost>();
}

void DriverTest::TearDown() {
    // The driver goes before the machine it runs on, and the counts are read only after Drain.
    host.reset();
    machine.reset();
    asiohost::Drain();
    if (!checkLeaks)
        return;
    // A thread whose handle was signalled counts itself out just after.
    for (int i = 0; i < 100 && plat_user_counts_diff(userBefore, plat_user_counts()) != ""; ++i)
        Sleep(1);
    EXPECT_EQ(plat_user_counts_diff(userBefore, plat_user_counts()), "");
    asiohost::KernelResidue after = asiohost::Residue();
    EXPECT_TRUE(after == kernelBefore)
        << "before: " << kernelBefore.Describe() << "\nafter: " << after.Describe();
}

void DriverTest::Plug(const std::string& device) {
    asiohost::MachineOptions options;
    options.device = device;
    Plug(options);
}

void DriverTest::Plug(const asiohost::MachineOptions& options) {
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
    asiohost::PlaybackResult r = asiohost::CheckPlayback(*host, *machine);
    EXPECT_TRUE(r.ok) << r.detail;
    EXPECT_GE(r.framesMatched, minFrames) << "device frames played in order";
}

void DriverTest::ExpectRecordedExactly(uint64_t minFrames, uint64_t* firstOut) {
    asiohost::RecordingResult r = asiohost::CheckRecording(*host, *machine);
    EXPECT_TRUE(r.ok) << r.detail;
    EXPECT_GE(r.frames, minFrames);
    // The first sample's index is optional output, skipped when firstOut is null.
    if (firstOut != nullptr)
        *firstOut = r.firstSample;
}

} // namespace asiodrv
