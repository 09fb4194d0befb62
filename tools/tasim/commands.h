// The simulator's subcommands and their shared options.
#pragma once

#include <cstddef>
#include <string>

#include "sim/device_spec.h"
#include "sim/source/lsusb_import.h"

namespace tasim {

// A format for `inspect --format CH,BITS,RATE[,render|capture]`.
struct FormatRequest {
    unsigned channels = 0;
    unsigned bits = 0;
    unsigned rate = 0;
    bool capture = false;
    unsigned framesPerUrb = 0; // 0: the driver's default (4 render, 1 capture)
};

struct Options {
    std::string devicePath; // a fixture file; empty (with lsusbPath empty): the built-in device
    std::string lsusbPath;  // an `lsusb -v` dump instead of a fixture
    // Which device of the dump: counted from 0, or by VID:PID (lsusbVendor/lsusbProduct
    // >= 0); by default the only one, or the only one with an audio interface.
    size_t lsusbDevice = sim::LsusbOptions::kAnyDevice;
    int lsusbVendor = -1;
    int lsusbProduct = -1;
    int lsusbConfiguration = 1;       // bConfigurationValue to import
    int lsusbConfigurationIndex = -1; // >= 0: the configuration at that position instead
    sim::LsusbSpeed lsusbSpeed = sim::LsusbSpeed::Auto;
    bool verbose = false; // print the driver's trace lines
    bool json = false;    // inspect: one JSON document instead of the text report
    bool formatGiven = false;
    FormatRequest format;

    // stream
    double seconds = 2.0;
    std::string pacing = "auto"; // auto | pattern | explicit | implicit
    bool driftGiven = false;
    double driftPpm = 0;
    double wanderPpm = 0, wanderSeconds = 1.0; // 0 ppm: no wander
    double jitterSamples = 0;
    std::string inWav, outWav;
    unsigned queue[4] = {0, 0, 0, 0}; // the driver's performance parameters; 0: its default
    unsigned periodMs = 10;           // the audio engine's request length
    unsigned requests = 4;            // and how many it keeps queued
    bool allowViolations = false, allowUnderruns = false, allowOverflows = false,
         allowFailures = false, allowGlitches = false;

    // asio
    unsigned asioBuffer = 0; // host samples per half; 0: the driver's preferred size
    double asioRate = 0;     // 0: the driver's current rate
    bool dsd = false;

    // volume
    bool channelGiven = false;
    int channel = -1; // KS channel number; -1 the master channel
    int node = -1;    // a node id; -1: every volume and mute node
    bool setGiven = false;
    double setDb = 0;
    int mute = -1; // 0 off, 1 on, -1 unchanged

    // cpl
    unsigned cplDevices = 1;
    int cplSelect = -1, cplUnplug = -1;
    unsigned cplBuffer = 0; // samples; 0: not moved
    int cplStreaming = -1;  // the driver's "streaming" before the dialog opens
    unsigned cplRate = 0;   // a rate the driver wrote before the dialog opens
    bool cplDriver = false; // a driver object runs (its named events exist)
};

// Each returns the process exit status.
int RunShow(const Options& options);
int RunInspect(const Options& options);
int RunStream(const Options& options);
int RunVolume(const Options& options);
int RunAsio(const Options& options);
int RunCpl(const Options& options);

// Loads the device the options name (a fixture, an lsusb dump or the built-in
// one) without plugging it anywhere; *source describes where it came from.
bool LoadDeviceSpec(const Options& options, sim::DeviceSpec& spec, std::string* source,
                    sim::LsusbInfo* info, std::string& error);

} // namespace tasim
