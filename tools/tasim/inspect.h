// tasim inspect: runs the audio-class driver's Start and Configure on a
// simulated device and collects what the driver made of it: the class model,
// the streaming interfaces, the filter description and, on request, the
// alternate setting and packet geometry chosen for one format together with
// the control requests sent to get there.
//
// Inspect() fills an InspectReport; the text and JSON renderers only format
// it, so tests can check the facts without parsing either.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <ntdef.h>

#include "tasim/commands.h"
#include "tasim/json.h"

namespace sim {
struct ControlRecord;
}

namespace tasim {

// One trace line the driver emitted while the tool watched.
struct TraceLine {
    ULONG level = 0;
    std::string name; // Class::Method
    std::string text;
};

// The outcome of one driver step, with the error traces that explain a failure.
struct StepResult {
    bool ran = false;
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<TraceLine> errors;   // error-level traces during the step
    std::vector<TraceLine> warnings; // warning-level traces during the step
    bool Ok() const { return ran && NT_SUCCESS(status); }
    // The reason to print for a failure: the error traces, else the warnings.
    std::vector<std::string> Reason() const;
};

// Collects the driver's trace lines while the tool runs one step after another.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Closes a step: its status and the errors and warnings traced since the last one.
    void Finish(StepResult& step, NTSTATUS status);
    void Discard();

private:
    static void Callback(ULONG level, const char* name, const char* text, void* context);

    std::mutex mutex_;
    std::vector<TraceLine> lines_;
};

// A step as report lines: "Start: STATUS_... - refused" and one "  reason: ..."
// line per traced error; `show` and `inspect` print a refusal the same way.
std::string StepText(const char* label, const StepResult& step);

struct EntityInfo {
    long id = 0;
    unsigned subtype = 0;
    std::string kind;           // "input terminal", "clock source", ...
    std::string name;           // the driver's GetName
    std::vector<long> sources;  // source IDs (a selector's clock inputs)
    long clock = -1;            // clock source ID of a class 2.0 terminal, -1 none
    std::vector<long> dangling; // linked IDs that name no entity
    unsigned terminalType = 0;  // terminals only
    std::string terminalTypeName;
    std::vector<std::string> controls; // feature units: controls present on any channel
    unsigned channels = 0;             // feature units: channels including the master
};

struct EndpointInfo {
    bool present = false;
    unsigned address = 0;
    unsigned attributes = 0;
    std::string transfer, sync, usage;
    unsigned maxPacket = 0;    // bytes per transaction
    unsigned transactions = 1; // per (micro)frame
    unsigned interval = 0;     // bInterval
    std::string intervalText;
};

struct RateRange {
    uint32_t min = 0, max = 0, res = 0;
};

struct RateInfo {
    std::string from;               // "format" (class 1.0 descriptor) or "clock"
    std::vector<long> clocks;       // class 2.0: the clock sources asked
    std::vector<uint32_t> discrete; // listed rates
    std::vector<RateRange> ranges;  // continuous ranges
    std::string error;              // why the clock could not be read
};

struct AltInfo {
    unsigned number = 0;
    unsigned endpointCount = 0;
    bool hasFormat = false; // AS_GENERAL and FORMAT_TYPE present
    unsigned formatType = 0;
    std::string formatTag;   // readable wFormatTag / bmFormats
    uint32_t formatCode = 0; // wFormatTag (1.0) or bmFormats (2.0)
    unsigned channels = 0;
    unsigned resolution = 0;
    unsigned subslot = 0;                  // bytes
    bool samplingFrequencyControl = false; // class 1.0 EP_GENERAL bit 0
    RateInfo rates;
    EndpointInfo data, feedback;
};

struct StreamingInfo {
    unsigned interfaceNumber = 0;
    bool isInput = false;
    std::string role; // "render", "capture" or "unused" (a second interface of a direction)
    long terminal = -1;
    unsigned currentAlt = 0;
    std::vector<AltInfo> alts;
};

// An interface that could carry audio but that the driver leaves alone (or
// takes without anything it can stream), with the reason.
struct UnusedInterfaceInfo {
    unsigned number = 0;
    unsigned interfaceClass = 0, subclass = 0;
    std::string kind;   // "audio streaming", "audio control", "vendor specific"
    std::string reason; // a sentence for the user
};

struct DataRangeInfo {
    bool empty = false; // an all-zero entry (setting not of format type I)
    unsigned formatSize = 0;
    std::string major, sub, specifier;
    unsigned maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
};

struct PinInfo {
    unsigned id = 0;
    long terminal = -1;
    bool streaming = false;
    std::string dataFlow;      // "in" / "out"
    std::string communication; // "sink", "none", ...
    std::string category;      // readable, empty when none
    std::string categoryGuid;
    unsigned maxGlobal = 0, maxFilter = 0, minFilter = 0;
    std::string automation; // "render pin", "capture pin", "filter", "" none
    std::vector<DataRangeInfo> dataRanges;
};

struct NodeInfo {
    unsigned id = 0;
    std::string type;     // "DAC", "volume", ...
    std::string typeName; // "KSNODETYPE_DAC"
    std::string typeGuid;
    long entity = -1;
    std::string automation; // "volume", "mute" or ""
};

struct ConnectionInfo {
    ULONG fromNode = 0, fromPin = 0, toNode = 0, toPin = 0;
};

struct FilterInfo {
    StepResult build;
    std::vector<PinInfo> pins;
    std::vector<NodeInfo> nodes;
    std::vector<ConnectionInfo> connections;
    std::vector<std::string> paths; // "pin 0 → node 2 (volume) → ... → pin 1"
};

struct ControlRequestInfo {
    unsigned bmRequestType = 0, bRequest = 0, wValue = 0, wIndex = 0, wLength = 0;
    std::vector<uint8_t> data; // sent (OUT) or returned (IN)
    bool ok = true;
    std::string text; // decoded: "SET_CUR clock 0x29 sampling frequency 48000"
};

struct FormatResult {
    bool requested = false;
    FormatRequest request;
    unsigned framesPerUrb = 0;
    bool implicitForm = false; // the implicit-feedback form of the selection was used
    StepResult select;
    unsigned alternate = 0;
    unsigned channels = 0;
    unsigned containerBits = 0;
    unsigned bytesPerFrame = 0;
    unsigned bytesPerPacket = 0;
    unsigned slotsPerPacket = 0;
    bool ratesEven = false;
    unsigned maxBytesPerUrb = 0;
    unsigned urbBytesNominal = 0; // implicit form only
    long framesBelow = 0, framesAbove = 0;
    std::vector<ControlRequestInfo> requests;
};

struct InspectReport {
    std::string source; // where the device came from
    std::string kind;   // "builtin", "fixture" or "lsusb"
    std::string name;
    std::vector<std::string> importWarnings;
    std::string speedReason;
    unsigned idVendor = 0, idProduct = 0;
    bool highSpeed = false;

    StepResult start;
    StepResult configure;
    bool refused = false;

    unsigned classVersion = 0; // bcdADC: 0x0100 or 0x0200 (0 when unknown)
    bool dsd = false;
    long acInterface = -1;
    std::string acString;
    std::vector<std::string> quirks;
    std::vector<EntityInfo> entities;
    std::vector<StreamingInfo> streaming;
    std::vector<UnusedInterfaceInfo> unused;
    long renderInterface = -1;
    long captureInterface = -1;
    bool hasImplicitSource = false;
    FilterInfo filter;
    FormatResult format;
};

// Runs the inspection. False (with error set) only when the device could not be
// loaded: a missing or malformed file. A device the driver refuses still gives
// true, with report.refused set.
bool Inspect(const Options& options, InspectReport& report, std::string& error);

// 0 when Start and Configure succeeded, 2 when the driver refused the device.
int InspectExitStatus(const InspectReport& report);

Json InspectJson(const InspectReport& report);
std::string InspectText(const InspectReport& report);

// Parses "CH,BITS,RATE[,render|capture]"; false with a message when malformed.
bool ParseFormat(const std::string& text, FormatRequest& format, std::string& error);

// A control request from the simulated device's log as text ("SET_CUR feature
// unit 0x0a volume channel 1 -12.50 dB"); subtypeOf gives the audio-control
// subtype of an entity ID (0 when there is none).
std::string DescribeControlRequest(const sim::ControlRecord& r, bool uac2,
                                   const std::function<unsigned(unsigned)>& subtypeOf);

} // namespace tasim
