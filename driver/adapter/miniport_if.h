// The wave miniport's private interface: what the adapter's streaming code
// calls to move stream positions, wake the streams and reach their ASIO state.
// Direction flags: FALSE = render, TRUE = capture.
#pragma once

#include <portcls.h>

// {FC872C9F-E4DA-46C1-9EEA-C15B50339D56}
DEFINE_GUID(IID_IMiniportUsbAudio, 0xFC872C9F, 0xE4DA, 0x46C1, 0x9E, 0xEA, 0xC1, 0x5B, 0x50, 0x33,
            0x9D, 0x56);

struct IMiniportUsbAudio : public IUnknown {
    // The stream of that direction has new data or space to report.
    virtual void TimingNotification(BOOLEAN capture) = 0;
    // Render position: the address just after the last byte taken from the cyclic buffer.
    virtual void SetRenderPosition(PVOID address) = 0;
    // Capture position: the address just after the last byte written into the cyclic buffer.
    virtual void SetCapturePosition(PVOID address) = 0;
    virtual void ClearBuffer(BOOLEAN capture) = 0;
    // TRUE when that direction's stream exists and has ASIO buffers.
    virtual BOOLEAN IsAsioStream(BOOLEAN capture) = 0;
    virtual void BufferToggle() = 0;
    virtual void OutputReady() = 0;
    virtual void Silence(BOOLEAN capture, PVOID buffer, ULONG length) = 0;
    virtual void OutputDelay(ULONG frames) = 0;
    // Moves the render position on by bytes that were never sent (underrun).
    virtual void AdvanceRenderPosition(ULONG bytes) = 0;
    virtual void ReportDeviceError(BOOLEAN capture, NTSTATUS status) = 0;
};

typedef IMiniportUsbAudio* PMINIPORTUSBAUDIO;
