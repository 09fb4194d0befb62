// Per-pipe and per-endpoint streaming state of the simulated device, shared by
// the request side (usb_device.cpp) and the streaming model (usb_stream.cpp).
#pragma once

#include "sim/usb/usb_device.h"

namespace sim {

// What an OUT, feedback or capture endpoint has done and holds; kept per
// endpoint address over the device's life, the FIFO reset with every new pipe.
struct UsbDevice::EndpointStream {
    EndpointStats stats;
    std::vector<uint8_t> sink;
    std::vector<uint32_t> sinkSizes;
    std::vector<uint32_t> feedback;
    std::vector<CaptureRecord> capture;
    std::vector<CaptureRecord> captureRuns;
    FeedbackSummary feedbackSummary;
    // OUT FIFO, in sample frames.
    double fill = 0;
    bool dry = false;       // the last tick ran short
    uint64_t playTicks = 0; // ticks played since playback started
    bool fillSeen = false;  // min/max hold a value
    // Capture: signal index after the last sample delivered.
    uint64_t nextSample = 0;
};

struct UsbDevice::PipeState {
    uint8_t interfaceNumber = 0;
    uint8_t address = 0;
    uint8_t interval = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    USHORT maxPacket = 0; // per (micro)frame, additional transactions included
    bool open = true;
    bool halted = false;
    uint32_t nextFrame = 0; // first free frame after the queued isochronous URBs
    bool scheduled = false;
    std::deque<PendingTransfer> queue;

    // Streaming model.
    EndpointRole role = EndpointRole::None;
    StreamFormat format;         // rate: the nominal rate at the time the pipe opened
    uint8_t dataEndpoint = 0;    // feedback: the OUT endpoint it reports for
    uint8_t terminalLink = 0;    // the setting's terminal (class 2.0 clock lookup)
    std::vector<uint32_t> rates; // class 1.0: the setting's rates (min and max when continuous)
    bool continuousRates = false;
    uint64_t epochTick = 0; // device clock origin for capture
    EndpointStream* stream = nullptr;
};

} // namespace sim
