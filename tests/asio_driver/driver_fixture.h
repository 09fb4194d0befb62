// The ASIO driver as a host sees it: the DLL registered and created through
// COM on a simulated machine with one device plugged, and what a run may
// leave behind (user-mode handles, modules, kernel pool, devices, threads).
#pragma once

#include "sim/asiohost/asio_host.h"
#include "sim/asiohost/checks.h"
#include "sim/asiohost/machine.h"

#include <windows.h>
#include <objbase.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace asiodrv {

// The per-user settings key and the machine's class registrations, as on a
// machine where the driver was just installed: the settings key is gone, the
// COM server is registered.
void FreshInstall();
// A DWORD or binary setting written as the control panel writes it.
void WriteDword(const char16_t* name, DWORD value);
DWORD ReadDword(const char16_t* name, DWORD fallback = 0xFFFFFFFF);

// A deterministic signal: every byte of every sample varies, and the most
// significant byte is never zero, so a device that keeps any of the top bytes
// sees no silence.
void SampleBytes(uint64_t frame, int channel, uint8_t* sample, uint32_t bytes);
// Host options that play SampleBytes on every output (DSD: one byte a sample,
// and no inputs, the device recording PCM only).
asiohost::HostOptions SampleOptions(double rate, ASIOLong bufferSize, bool dsd);

// The user-mode counts once threads that were told to end have counted
// themselves out (they do so just after their handle is signalled).
PlatUserCounts SettledCounts();

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs the device; a failure fails the test.
    void Plug(const std::string& device);
    void Plug(const asiohost::MachineOptions& options);
    // Creates the driver through COM.
    void Create();
    void ReleaseDriver();

    std::unique_ptr<asiohost::Machine> machine;
    std::unique_ptr<asiohost::AsioHost> host;
    IASIO* Driver() { return host->Driver(); }

    // Checks that the device played exactly what the host wrote, from the
    // host's first frame on (after the silence a stream starts with), at
    // least `minFrames` device frames of it.
    void ExpectPlayedExactly(uint64_t minFrames);
    // Checks that every recorded input frame is the device's signal without
    // a gap; the signal index of the first goes to *first.
    void ExpectRecordedExactly(uint64_t minFrames, uint64_t* first = nullptr);

    PlatUserCounts userBefore;
    asiohost::KernelResidue kernelBefore;
    bool checkLeaks = true;
};

} // namespace asiodrv
