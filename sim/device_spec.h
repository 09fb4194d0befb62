// What a simulated USB audio device is made of: its descriptor bytes, strings,
// speed and the behaviour the model should show. Built from a fixture file,
// from an lsusb dump, or in code by tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One subrange of a sampling-rate or control range (class 2.0 RANGE layout).
struct RangeTriple {
    int64_t min = 0;
    int64_t max = 0;
    int64_t res = 0;
};

// Behaviour of a class 2.0 clock source.
struct ClockBehaviour {
    uint8_t id = 0;
    std::vector<RangeTriple> ranges; // sampling-frequency RANGE reply, in order
    uint32_t current = 0;            // CUR at power-up (0: the first range's min)
    bool valid = true;               // clock validity control
};

// Behaviour of a feature unit's volume control (values in 1/256 dB).
struct VolumeBehaviour {
    uint8_t unitId = 0;
    int16_t min = -0x7F00;
    int16_t max = 0;
    int16_t res = 0x0100;
    int16_t current = 0;
};

// The deterministic signal a capture endpoint sends.
enum class CaptureSignal {
    Counter, // sample i of channel c: (i + 1 + 0x0101 * c) modulo 2^bits
    Sine,    // 997 Hz at half scale, channel c a quarter period later per channel
};

// A reply the device gives to a matching IN control request instead of its
// model's answer (unset fields match anything; the first matching entry wins).
// Lets a test or the descriptor fuzzer hand the driver any bytes at all, such
// as a RANGE reply whose count disagrees with its length.
struct ScriptedReply {
    std::optional<uint8_t> bmRequestType;
    std::optional<uint8_t> bRequest;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;
    std::vector<uint8_t> data;
};

struct Behaviour {
    std::vector<ClockBehaviour> clocks;   // class 2.0 clock sources; defaults when absent
    std::vector<VolumeBehaviour> volumes; // feature units; defaults when absent
    uint8_t selectorPin = 1;              // class 2.0 clock selector CUR at power-up
    double clockDriftPpm = 0.0;           // device clock against the bus clock
    // A clock that wanders: every driftWanderSeconds the drift takes a step of
    // +-driftWanderPpm (a random walk drawn from noiseSeed), never more than
    // ten steps away from clockDriftPpm.
    double driftWanderPpm = 0.0;
    double driftWanderSeconds = 1.0;
    // Noisy explicit feedback: each value is off by a random amount of up to
    // this many samples per millisecond, as a device that counts whole
    // samples reports (0: exact).
    double feedbackJitterSamples = 0.0;
    uint64_t noiseSeed = 1;

    // Streaming model.
    uint32_t fifoMs = 8;                // OUT FIFO capacity; playback starts half full
    bool feedbackFillCorrection = true; // feedback leans towards a half-full FIFO
    CaptureSignal captureSignal = CaptureSignal::Counter;

    // Class 1.0 endpoint sampling frequency: answer GET_CUR even where EP_GENERAL
    // lacks the control (with the rate the setting runs at), as many devices do;
    // a non-zero read-back makes GET_CUR report that rate whatever was set.
    bool endpointRateWithoutControl = false;
    uint32_t endpointRateReadBack = 0;

    std::vector<ScriptedReply> replies;
};

struct DeviceSpec {
    std::string name;
    bool highSpeed = true;
    std::vector<uint8_t> deviceDescriptor; // 18 bytes
    std::vector<uint8_t> configuration;    // whole configuration descriptor set, index 0
    std::vector<uint16_t> languageIds{0x0409};
    std::map<uint8_t, std::u16string> strings; // string descriptors by index (index 0 excluded)
    Behaviour behaviour;
};

} // namespace sim
