// tasim inspect: what the audio-class driver makes of a device.
#include "tasim/inspect.h"

#include "common/byteorder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <plat/trace.h>

#include "filter.h"
#include "streaming.h"
#include "usbaudiocl.h"
#include "tasim/host.h"
#include "tasim/usbtext.h"

namespace tasim {

// Errors take precedence: warnings are returned only when the step logged no error. A line is
// prefixed with its trace name when it has one.
std::vector<std::string> StepResult::Reason() const {
    std::vector<std::string> out;
    const std::vector<TraceLine>& lines = errors.empty() ? warnings : errors;
    for (const TraceLine& line : lines)
        out.push_back(line.name.empty() ? line.text : line.name + ": " + line.text);
    return out;
}

// Registers this object as the trace callback with itself as the context. The destructor clears
// the registration.
TraceCapture::TraceCapture() {
    plat_trace_set_callback(&TraceCapture::Callback, this);
}

TraceCapture::~TraceCapture() {
    plat_trace_set_callback(nullptr, nullptr);
}

// Sorts the buffered lines into the step by level, and an error bit wins over a warning bit. It
// then empties the buffer, so each step holds only the lines logged since the previous Finish or
// Discard.
void TraceCapture::Finish(StepResult& step, NTSTATUS status) {
    std::lock_guard<std::mutex> lock(mutex_);
    step.ran = true;
    step.status = status;
    for (TraceLine& line : lines_) {
        if (line.level & TRACE_LEVEL_ERROR)
            step.errors.push_back(std::move(line));
        else if (line.level & TRACE_LEVEL_WARNING)
            step.warnings.push_back(std::move(line));
    }
    lines_.clear();
}

void TraceCapture::Discard() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

// Only error and warning lines are kept. Lines flagged PLAT_TRACE_DBGPRINT are dropped even at
// those levels. A null name or text is stored as empty. The mutex guards lines_ against a
// concurrent Finish or Discard.
void TraceCapture::Callback(ULONG level, const char* name, const char* text, void* context) {
    if (!(level & (TRACE_LEVEL_ERROR | TRACE_LEVEL_WARNING)) || (level & PLAT_TRACE_DBGPRINT))
        return;
    TraceCapture* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // A runaway trace loop must not exhaust memory.
    if (self->lines_.size() < 200)
        self->lines_.push_back({level, name ? name : "", text ? text : ""});
}

// Exit status 2 means the driver refused the device at start or configure. Any other outcome gives
// 0, including a failed filter build or format selection.
int InspectExitStatus(const InspectReport& report) {
    return report.refused ? 2 : 0;
}

// Splitting keeps empty fields. For example, "2,,48000" gives three parts with an empty second
// part, which the number check below rejects.
bool ParseFormat(const std::string& text, FormatRequest& format, std::string& error) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        // When no comma remains, comma is npos, so substr takes the rest of the string and the
        // loop ends.
        size_t comma = text.find(',', begin);
        parts.push_back(text.substr(begin, comma - begin));
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    // The text must hold three numbers and an optional direction. Fewer than three or more than
    // four fields is an error.
    if (parts.size() < 3 || parts.size() > 4) {
        error = "--format wants CH,BITS,RATE[,render|capture], not '" + text + "'";
        return false;
    }
    unsigned values[3];
    static const char* const names[] = {"channel count", "bit count", "rate"};
    for (int i = 0; i < 3; ++i) {
        const std::string& p = parts[i];
        char* end = nullptr;
        // A leading minus is rejected up front, because strtoul would otherwise negate the value
        // into a large unsigned one. For an empty or negative field, end stays null, so the next
        // check fails.
        unsigned long v = p.empty() || p[0] == '-' ? 0 : std::strtoul(p.c_str(), &end, 10);
        // Trailing characters, zero, and values above 32 bits all fail. For example, "16x" leaves
        // end at 'x'.
        if (p.empty() || !end || *end != 0 || v == 0 || v > 0xFFFFFFFFul) {
            error = std::string("--format: '") + p + "' is not a valid " + names[i];
            return false;
        }
        values[i] = (unsigned)v;
    }
    // Works on a copy, so format is untouched on any error. Fields other than channels, bits, rate
    // and direction keep the caller's values, and the direction defaults to render.
    FormatRequest out = format;
    out.channels = values[0];
    out.bits = values[1];
    out.rate = values[2];
    out.capture = false;
    if (parts.size() == 4) {
        if (parts[3] == "capture") {
            out.capture = true;
        } else if (parts[3] != "render") {
            error = "--format: direction '" + parts[3] + "' is neither render nor capture";
            return false;
        }
    }
    format = out;
    return true;
}

namespace {

// A class-specific descriptor inside the configuration buffer; reads beyond
// its bLength or the buffer come back as 0.
class Desc {
public:
    // A pointer outside [base, end), or with fewer than two bytes left, leaves the descriptor
    // absent. Otherwise the length is bLength clipped to the bytes remaining. For example, a
    // bLength of 40 with 10 bytes left gives Length 10.
    Desc(const void* p, const UCHAR* base, const UCHAR* end) {
        const UCHAR* d = static_cast<const UCHAR*>(p);
        if (d && d >= base && d + 2 <= end) {
            p_ = d;
            size_t room = (size_t)(end - d);
            length_ = d[0] < room ? d[0] : room;
        }
    }
    bool Present() const { return p_ != nullptr; }
    size_t Length() const { return length_; }
    // Bytes past the clipped length read as 0. A Le16 read that starts at the last byte therefore
    // gets only its low byte.
    unsigned Byte(size_t offset) const { return offset < length_ ? p_[offset] : 0; }
    unsigned Le16(size_t offset) const { return Byte(offset) | (Byte(offset + 1) << 8); }
    uint32_t Le24(size_t offset) const {
        return Byte(offset) | (Byte(offset + 1) << 8) | ((uint32_t)Byte(offset + 2) << 16);
    }
    uint32_t Le32(size_t offset) const { return Le24(offset) | ((uint32_t)Byte(offset + 3) << 24); }

private:
    const UCHAR* p_ = nullptr;
    size_t length_ = 0;
};

// Linear lookup of a USB terminal type code. Any code not in the table gives "unknown".
const char* TerminalTypeName(unsigned type) {
    struct Name {
        unsigned type;
        const char* name;
    };
    static const Name names[] = {
        {0x0100, "USB undefined"},
        {0x0101, "USB streaming"},
        {0x01FF, "USB vendor specific"},
        {0x0200, "input undefined"},
        {0x0201, "microphone"},
        {0x0202, "desktop microphone"},
        {0x0203, "personal microphone"},
        {0x0204, "omni-directional microphone"},
        {0x0205, "microphone array"},
        {0x0206, "processing microphone array"},
        {0x0300, "output undefined"},
        {0x0301, "speaker"},
        {0x0302, "headphones"},
        {0x0303, "head mounted display audio"},
        {0x0304, "desktop speaker"},
        {0x0305, "room speaker"},
        {0x0306, "communication speaker"},
        {0x0307, "low frequency effects speaker"},
        {0x0400, "bidirectional undefined"},
        {0x0401, "handset"},
        {0x0402, "headset"},
        {0x0403, "speakerphone"},
        {0x0404, "echo-suppressing speakerphone"},
        {0x0405, "echo-canceling speakerphone"},
        {0x0500, "telephony undefined"},
        {0x0501, "phone line"},
        {0x0502, "telephone"},
        {0x0503, "down line phone"},
        {0x0600, "external undefined"},
        {0x0601, "analog connector"},
        {0x0602, "digital audio interface"},
        {0x0603, "line connector"},
        {0x0604, "legacy audio connector"},
        {0x0605, "S/PDIF interface"},
        {0x0606, "1394 DA stream"},
        {0x0607, "1394 DV stream soundtrack"},
        {0x0700, "embedded undefined"},
        {0x0701, "level calibration noise source"},
        {0x0702, "equalization noise"},
        {0x0703, "CD player"},
        {0x0704, "DAT"},
        {0x0705, "DCC"},
        {0x0706, "MiniDisk"},
        {0x0707, "analog tape"},
        {0x0708, "phonograph"},
        {0x0709, "VCR audio"},
        {0x070A, "video disc audio"},
        {0x070B, "DVD audio"},
        {0x070C, "TV tuner audio"},
        {0x070D, "satellite receiver audio"},
        {0x070E, "cable tuner audio"},
        {0x070F, "DSS audio"},
        {0x0710, "radio receiver"},
        {0x0711, "radio transmitter"},
        {0x0712, "multi-track recorder"},
        {0x0713, "synthesizer"},
    };
    for (const Name& n : names) {
        if (n.type == type)
            return n.name;
    }
    return "unknown";
}

// One subtype value names a processing unit in class 1.0 descriptors and an effect unit in class
// 2.0, so the name depends on uac2. Any other subtype is called an entity.
const char* EntityKind(unsigned subtype, bool uac2) {
    switch (subtype) {
    case AC_INPUT_TERMINAL:
        return "input terminal";
    case AC_OUTPUT_TERMINAL:
        return "output terminal";
    case AC_FEATURE_UNIT:
        return "feature unit";
    case AC1_PROCESSING_UNIT:
        return uac2 ? "effect unit" : "processing unit";
    case AC2_CLOCK_SOURCE:
        return "clock source";
    case AC2_CLOCK_SELECTOR:
        return "clock selector";
    default:
        return "entity";
    }
}

// Indexed by feature-unit control bit, or by control selector minus one: 0 is mute, 1 is volume.
// DescribeEntities checks the first ten for class 1.0 and all fifteen for class 2.0.
const char* const kFeatureControls[] = {
    "mute",           "volume",    "bass",       "mid",      "treble",     "graphic equalizer",
    "automatic gain", "delay",     "bass boost", "loudness", "input gain", "input gain pad",
    "phase inverter", "underflow", "overflow",
};

// Prints the usual braced form, with Data4's first two bytes grouped apart from the last six.
std::string GuidText(const GUID& g) {
    char text[48];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  (unsigned)g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

struct GuidName {
    const GUID* guid;
    const char* name;
    const char* shortName;
};

const GuidName kNodeTypes[] = {
    {&KSNODETYPE_DAC, "KSNODETYPE_DAC", "DAC"},
    {&KSNODETYPE_ADC, "KSNODETYPE_ADC", "ADC"},
    {&KSNODETYPE_VOLUME, "KSNODETYPE_VOLUME", "volume"},
    {&KSNODETYPE_MUTE, "KSNODETYPE_MUTE", "mute"},
    {&KSNODETYPE_TONE, "KSNODETYPE_TONE", "tone"},
    {&KSNODETYPE_EQUALIZER, "KSNODETYPE_EQUALIZER", "equalizer"},
    {&KSNODETYPE_AGC, "KSNODETYPE_AGC", "AGC"},
    {&KSNODETYPE_DELAY, "KSNODETYPE_DELAY", "delay"},
    {&KSNODETYPE_LOUDNESS, "KSNODETYPE_LOUDNESS", "loudness"},
    {&KSNODETYPE_DEV_SPECIFIC, "KSNODETYPE_DEV_SPECIFIC", "device-specific"},
};

const GuidName kFormatGuids[] = {
    {&KSDATAFORMAT_TYPE_AUDIO, "KSDATAFORMAT_TYPE_AUDIO", "audio"},
    {&KSDATAFORMAT_SUBTYPE_PCM, "KSDATAFORMAT_SUBTYPE_PCM", "PCM"},
    {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "KSDATAFORMAT_SUBTYPE_IEEE_FLOAT", "IEEE float"},
    {&KSDATAFORMAT_SUBTYPE_ALAW, "KSDATAFORMAT_SUBTYPE_ALAW", "A-law"},
    {&KSDATAFORMAT_SUBTYPE_MULAW, "KSDATAFORMAT_SUBTYPE_MULAW", "mu-law"},
    {&KSDATAFORMAT_SUBTYPE_ANALOG, "KSDATAFORMAT_SUBTYPE_ANALOG", "analog"},
    {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "KSDATAFORMAT_SPECIFIER_WAVEFORMATEX", "WAVEFORMATEX"},
    {&KSDATAFORMAT_SPECIFIER_NONE, "KSDATAFORMAT_SPECIFIER_NONE", "none"},
};

// A GUID with every byte zero gives an empty string, so unset range fields print blank. Unknown
// GUIDs fall back to their braced text.
std::string FormatGuidName(const GUID& g) {
    static const GUID zero = {};
    if (IsEqualGUID(g, zero))
        return "";
    for (const GuidName& n : kFormatGuids) {
        if (IsEqualGUID(g, *n.guid))
            return n.name;
    }
    return GuidText(g);
}

// Scans every terminal type from 0x0100 to 0x07FF for the category the driver assigns to it, so a
// pin category maps back to a type code and its name. That is up to 1792 lookups for a pin whose
// category matches none.
std::string CategoryName(const GUID* category) {
    if (!category)
        return "";
    if (IsEqualGUID(*category, KSCATEGORY_AUDIO))
        return "KSCATEGORY_AUDIO";
    // Terminal node types are numbered after the USB terminal type they stand for.
    for (unsigned type = 0x0100; type < 0x0800; ++type) {
        const GUID* g = UsbTerminalCategory((USHORT)type);
        if (g && IsEqualGUID(*g, *category))
            return "terminal type " + Hex(type, 4) + " (" + TerminalTypeName(type) + ")";
    }
    return GuidText(*category);
}

// Tables are matched by address, so only the five tables named here get a name and any other table
// is "other". A null table gives an empty string.
std::string AutomationName(const PCAUTOMATION_TABLE* table) {
    if (!table)
        return "";
    if (table == &FilterAutomationTable)
        return "filter";
    if (table == &RenderPinAutomationTable)
        return "render pin";
    if (table == &CapturePinAutomationTable)
        return "capture pin";
    if (table == &VolumeNodeAutomationTable)
        return "volume";
    if (table == &MuteNodeAutomationTable)
        return "mute";
    return "other";
}

// A value outside the five cases falls out of the switch to "unknown".
const char* CommunicationName(KSPIN_COMMUNICATION c) {
    switch (c) {
    case KSPIN_COMMUNICATION_NONE:
        return "none";
    case KSPIN_COMMUNICATION_SINK:
        return "sink";
    case KSPIN_COMMUNICATION_SOURCE:
        return "source";
    case KSPIN_COMMUNICATION_BOTH:
        return "both";
    case KSPIN_COMMUNICATION_BRIDGE:
        return "bridge";
    }
    return "unknown";
}

// Reads the standard endpoint descriptor fields: address at 2, attributes at 3, wMaxPacketSize at
// 4 and bInterval at 6. A descriptor that is absent or shorter than 7 bytes gives an info with
// present false.
EndpointInfo DescribeEndpoint(const void* endpoint, const UCHAR* base, const UCHAR* end,
                              bool highSpeed) {
    EndpointInfo info;
    Desc d(endpoint, base, end);
    if (!d.Present() || d.Length() < 7)
        return info;
    info.present = true;
    info.address = d.Byte(2);
    info.attributes = d.Byte(3);
    info.transfer = TransferType(info.attributes);
    info.sync = SyncType(info.attributes);
    info.usage = UsageType(info.attributes);
    unsigned wMaxPacketSize = d.Le16(4);
    info.maxPacket = wMaxPacketSize & 0x7FF;
    // At high speed, bits 11 and 12 of wMaxPacketSize count the extra transactions per microframe.
    // For example, 0x1400 gives maxPacket 1024 and 3 transactions. At full speed there is always
    // one.
    info.transactions = highSpeed ? ((wMaxPacketSize >> 11) & 3) + 1 : 1;
    info.interval = d.Byte(6);
    info.intervalText = IntervalText(info.interval, info.attributes, highSpeed);
    return info;
}

// Names the class 1.0 wFormatTag values. An unlisted tag is shown as four hex digits.
std::string Uac1FormatTag(unsigned tag) {
    switch (tag) {
    case 0x0001:
        return "PCM";
    case 0x0002:
        return "PCM8";
    case 0x0003:
        return "IEEE_FLOAT";
    case 0x0004:
        return "ALAW";
    case 0x0005:
        return "MULAW";
    case 0x1001:
        return "MPEG";
    case 0x1002:
        return "AC-3";
    default:
        return Hex(tag, 4);
    }
}

// For format type I, each of bits 0 to 4 and bit 31 adds a name. Any other bit, or no bit at all,
// appends the whole bitmap in hex. For example, 0x00000005 gives "PCM+IEEE_FLOAT". Other format
// types give only the hex bitmap.
std::string Uac2Formats(unsigned formatType, uint32_t bmFormats) {
    if (formatType != 1)
        return Hex(bmFormats, 8);
    static const char* const bits[] = {"PCM", "PCM8", "IEEE_FLOAT", "ALAW", "MULAW"};
    std::string out;
    for (unsigned i = 0; i < 5; ++i) {
        if (bmFormats & (1u << i))
            out += (out.empty() ? "" : "+") + std::string(bits[i]);
    }
    if (bmFormats & 0x80000000u)
        out += (out.empty() ? "" : "+") + std::string("raw data");
    uint32_t other = bmFormats & 0x7FFFFFE0u;
    if (other || out.empty())
        out += (out.empty() ? "" : "+") + Hex(bmFormats, 8);
    return out;
}

// Every clock source behind a clock entity (through selectors), with its RANGE reply.
void CollectClockRates(CUSBAudioCL& model, CUSBAudioClock* clock, RateInfo& rates,
                       std::set<long>& visited, int depth) {
    // visited and the depth limit of 8 end the walk on a selector cycle or a deep chain. A clock
    // reached through two paths is read only once.
    if (!clock || depth > 8 || !visited.insert(clock->GetId()).second)
        return;
    if (clock->GetSubtype() == AC2_CLOCK_SELECTOR) {
        CUSBAudioClockSelector* selector = static_cast<CUSBAudioClockSelector*>(clock);
        // PinClock takes selector pins numbered from 1 to InputPins.
        for (ULONG pin = 1; pin <= selector->InputPins(); ++pin)
            CollectClockRates(model, selector->PinClock(pin), rates, visited, depth + 1);
        return;
    }
    // Only clock sources are read; any other clock subtype adds nothing.
    if (clock->GetSubtype() != AC2_CLOCK_SOURCE)
        return;
    // The source id is listed even when its RANGE read then fails. A failure sets error, replacing
    // the message from any earlier clock.
    rates.clocks.push_back(clock->GetId());
    PUCHAR block = nullptr;
    ULONG count = 0;
    NTSTATUS status = model.ReadRateRangeBlock((UCHAR)clock->GetId(), &block, &count);
    if (!NT_SUCCESS(status)) {
        rates.error = "clock " + std::to_string(clock->GetId()) + ": " + StatusText(status);
        return;
    }
    // The RANGE reply starts with a 2-byte count, followed by 12-byte subranges of min, max and
    // resolution. A subrange whose min equals its max is one discrete rate.
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* t = block + 2 + 12 * i;
        RateRange r{ReadLe32(t), ReadLe32(t + 4), ReadLe32(t + 8)};
        if (r.min == r.max)
            rates.discrete.push_back(r.min);
        else
            rates.ranges.push_back(r);
    }
    ExFreePool(block);
    // Discrete rates gathered from every source reached are kept sorted without duplicates. For
    // example, 48000 offered by two sources appears once.
    std::sort(rates.discrete.begin(), rates.discrete.end());
    rates.discrete.erase(std::unique(rates.discrete.begin(), rates.discrete.end()),
                         rates.discrete.end());
}

void DescribeEntities(CUSBAudioCL& model, InspectReport& report) {
    bool uac2 = model.IsUac2() != FALSE;
    size_t guard = 0;
    // The guard caps the entity walk at 4096 entries.
    for (CUSBAudioEntity* e = model.entities; e && guard < 4096; e = e->next, ++guard) {
        EntityInfo info;
        info.id = e->GetId();
        info.subtype = e->GetSubtype();
        info.kind = EntityKind(info.subtype, uac2);
        char name[64] = {};
        e->GetName(name, sizeof(name));
        info.name = name;
        // A selector lists all its inputs, here numbered from 0. Any other entity reports only its
        // first source, and a negative id means it has none.
        if (info.subtype == AC2_CLOCK_SELECTOR) {
            CUSBAudioClockSelector* selector = static_cast<CUSBAudioClockSelector*>(e);
            for (ULONG pin = 0; pin < selector->InputPins(); ++pin)
                info.sources.push_back(selector->GetSourceId(pin));
        } else {
            LONG source = e->GetSourceId(0);
            if (source >= 0)
                info.sources.push_back(source);
        }
        // Only terminals carry a clock id and a terminal type. clock stays negative for every
        // other entity, so the dangling check skips it.
        if (model.IsTerminal(e)) {
            CUSBAudioTerminal* terminal = static_cast<CUSBAudioTerminal*>(e);
            info.clock = terminal->GetClockSourceId();
            info.terminalType = model.GetTerminalType(e);
            info.terminalTypeName = TerminalTypeName(info.terminalType);
        }
        // Source and clock ids that match no parsed entity are recorded as dangling.
        for (long id : info.sources) {
            if (!model.FindEntity(id))
                info.dangling.push_back(id);
        }
        if (info.clock >= 0 && !model.FindEntity(info.clock))
            info.dangling.push_back(info.clock);
        if (info.subtype == AC_FEATURE_UNIT) {
            info.channels = model.ChannelCount(e);
            // Ten feature controls exist in class 1.0 and fifteen in class 2.0. Each one present
            // on any channel is listed by name.
            ULONG controls = uac2 ? 15 : 10;
            for (ULONG c = 0; c < controls; ++c) {
                if (model.HasControlOnAnyChannel(e, c))
                    info.controls.push_back(kFeatureControls[c]);
            }
        }
        report.entities.push_back(info);
    }
}

void DescribeStreaming(CUSBAudioCL& model, bool readClocks, InspectReport& report) {
    bool uac2 = model.IsUac2() != FALSE;
    bool highSpeed = model.IsHighSpeed() != FALSE;
    // base and end bound every Desc below. With no configuration descriptor, end is null and every
    // Desc is absent, so all fields read 0.
    const UCHAR* base = (const UCHAR*)model.GetConfigurationDescriptor();
    const UCHAR* end = base ? base + model.GetConfigurationLength() : nullptr;
    size_t guard = 0;
    // The guard caps the walk at 256 streaming interfaces.
    for (StreamingInterface* si = model.streamingInterfaces; si && guard < 256;
         si = si->next, ++guard) {
        StreamingInfo info;
        info.interfaceNumber = si->interfaceNumber;
        info.isInput = si->isInput != FALSE;
        // The role shows which interface the driver picked for each direction. Any other interface
        // is "unused", and FindUnusedInterfaces reports it.
        info.role = si == model.render ? "render" : si == model.capture ? "capture" : "unused";
        info.terminal = si->terminal ? si->terminal->GetId() : -1;
        info.currentAlt = si->currentAlt;

        RateInfo clockRates;
        clockRates.from = "clock";
        // Class 2.0 rates come from clock entities through control requests, so they are skipped
        // when start failed. Class 1.0 rates are read below from each alternate's format
        // descriptor.
        if (uac2 && !readClocks) {
            clockRates.error = "not read: the device was refused";
        } else if (uac2) {
            std::set<long> visited;
            CUSBAudioClock* clock = model.TerminalClock(si);
            if (clock)
                CollectClockRates(model, clock, clockRates, visited, 0);
            else
                clockRates.error = "the terminal has no clock";
        }

        for (ULONG i = 0; si->alts && i < si->altCount; ++i) {
            const AltSetting& setting = si->alts[i];
            AltInfo alt;
            Desc iface(setting.interfaceDescriptor, base, end);
            // Without an interface descriptor, the alternate number falls back to its position in
            // the list.
            alt.number = iface.Present() ? iface.Byte(3) : i;
            alt.endpointCount = iface.Byte(4);
            Desc general(setting.asGeneral, base, end);
            Desc format(setting.formatType, base, end);
            alt.hasFormat = general.Present() && format.Present();
            // In class 2.0, the general descriptor holds bFormatType at 5, bmFormats at 6 and the
            // channel count at 10. The format descriptor holds the subslot size at 4 and the bit
            // resolution at 5. Every alternate gets the same clock rates.
            if (uac2) {
                alt.formatType = general.Byte(5);
                alt.formatCode = general.Le32(6);
                alt.formatTag =
                    general.Present() ? Uac2Formats(alt.formatType, alt.formatCode) : "";
                alt.channels = general.Byte(10);
                alt.subslot = format.Byte(4);
                alt.resolution = format.Byte(5);
                alt.rates = clockRates;
            } else {
                // In class 1.0, the format descriptor holds the type, channels, subframe size and
                // resolution at 3 to 6. The format tag sits in the general descriptor at 5.
                alt.formatType = format.Byte(3);
                alt.formatCode = general.Le16(5);
                alt.formatTag = general.Present() ? Uac1FormatTag(alt.formatCode) : "";
                alt.channels = format.Byte(4);
                alt.subslot = format.Byte(5);
                alt.resolution = format.Byte(6);
                alt.rates.from = "format";
                // Byte 7 is the rate count. Zero means one continuous range, with 3-byte bounds at
                // 8 and 11, and needs 14 bytes. A count of N gives N 3-byte rates from offset 8,
                // cut at the descriptor's end. For example, count 2 in 14 bytes reads rates at
                // offsets 8 and 11.
                if (format.Present() && alt.formatType == 1) {
                    unsigned count = format.Byte(7);
                    if (count == 0) {
                        if (format.Length() >= 14)
                            alt.rates.ranges.push_back({format.Le24(8), format.Le24(11), 0});
                    } else {
                        for (unsigned k = 0; k < count && 8 + 3 * k + 3 <= format.Length(); ++k)
                            alt.rates.discrete.push_back(format.Le24(8 + 3 * k));
                    }
                }
                Desc epGeneral(setting.dataEndpointGeneral, base, end);
                // Bit 0 of the class endpoint descriptor's attributes, at offset 3, marks the
                // sampling frequency control. An absent descriptor reads 0, so the flag is false.
                alt.samplingFrequencyControl = (epGeneral.Byte(3) & 1) != 0;
            }
            // A missing data or feedback endpoint yields an info with present false.
            alt.data = DescribeEndpoint(setting.dataEndpoint, base, end, highSpeed);
            alt.feedback = DescribeEndpoint(setting.feedbackEndpoint, base, end, highSpeed);
            info.alts.push_back(alt);
        }
        report.streaming.push_back(info);
    }
    // The interface numbers are set only for the directions the driver chose; the other keeps its
    // default.
    if (model.render)
        report.renderInterface = model.render->interfaceNumber;
    if (model.capture)
        report.captureInterface = model.capture->interfaceNumber;
}

// Audio subclasses are named the same for class 0x01 and vendor class 0xFF. Subclass 3 is MIDI
// only for class 0x01. Any other vendor subclass is "vendor specific", and every other class falls
// back to hex.
std::string InterfaceKind(unsigned cls, unsigned subclass) {
    if (cls == 0x01 || cls == 0xFF) {
        const char* prefix = cls == 0xFF ? "vendor-specific " : "";
        switch (subclass) {
        case 1:
            return prefix + std::string("audio control");
        case 2:
            return prefix + std::string("audio streaming");
        case 3:
            return cls == 0x01 ? "MIDI streaming" : "vendor specific";
        }
        if (cls == 0xFF)
            return "vendor specific";
    }
    if (cls == 0x03)
        return "HID";
    if (cls == 0xFE && subclass == 1)
        return "device firmware upgrade";
    return "class " + Hex(cls, 2) + " subclass " + Hex(subclass, 2);
}

// Interfaces that could carry audio and what the driver did not take of them:
// audio-streaming interfaces outside the run it streams (another audio
// function, a gap), other audio-control interfaces, vendor-specific interfaces
// with isochronous endpoints, a second interface of a direction, and taken
// interfaces without a format the driver can stream.
void FindUnusedInterfaces(CUSBAudioCL& model, InspectReport& report) {
    // Facts are kept per interface number and merged across its alternate settings.
    struct Facts {
        unsigned cls = 0, subclass = 0;
        bool haveAlt0 = false;
        bool isochronous = false;
    };
    std::map<unsigned, Facts> interfaces;
    const UCHAR* base = (const UCHAR*)model.GetConfigurationDescriptor();
    size_t length = base ? model.GetConfigurationLength() : 0;
    long current = -1;
    // Steps through descriptors by bLength. It stops at a length under 2 or at one that runs past
    // the buffer, so a malformed descriptor ends the scan.
    for (size_t pos = 0; pos + 2 <= length && base[pos] >= 2 && pos + base[pos] <= length;
         pos += base[pos]) {
        const UCHAR* d = base + pos;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
            current = d[2];
            Facts& f = interfaces[d[2]];
            // Alternate 0 sets class and subclass once and is never overridden. Until it is seen,
            // the first alternate's values stand, unless their class is 0.
            if (!f.haveAlt0 && (d[3] == 0 || f.cls == 0)) {
                f.cls = d[5];
                f.subclass = d[6];
                f.haveAlt0 = d[3] == 0;
            }
        } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 4 && current >= 0 &&
                   (d[3] & 3) == 1) {
            interfaces[(unsigned)current].isochronous = true;
        }
    }
    const bool vendorAudio = model.IsVendorClassQuirk() != FALSE;
    // For the vendor-class quirk device, the driver's audio interfaces are class 0xFF, so the
    // checks below compare against that class.
    const unsigned audioClass = vendorAudio ? 0xFF : 0x01;
    const long usedAc = report.acInterface;
    std::set<unsigned> taken;
    for (const StreamingInfo& s : report.streaming)
        taken.insert(s.interfaceNumber);

    auto add = [&](unsigned number, const Facts& f, const std::string& reason) {
        report.unused.push_back(
            {number, f.cls, f.subclass, InterfaceKind(f.cls, f.subclass), reason});
    };
    for (const auto& [number, f] : interfaces) {
        // The audio-control interface in use and every interface the driver took are skipped here.
        // The second loop checks the taken ones.
        if ((long)number == usedAc || taken.count(number))
            continue;
        if (f.cls == audioClass && f.subclass == 1) {
            add(number, f,
                "another audio function's audio-control interface: the driver uses only the "
                "first, interface " +
                    std::to_string(usedAc));
            continue;
        }
        if (f.cls == 0xFF && !vendorAudio) {
            if (f.isochronous)
                add(number, f,
                    "a vendor-specific interface (class 0xFF) with isochronous endpoints: the "
                    "driver streams audio-class interfaces only (class 0xFF only on the device "
                    "1686:00DD)");
            continue;
        }
        if (f.cls == 0x01 && vendorAudio && f.subclass == 2) {
            add(number, f, "this device's audio interfaces are taken from class 0xFF only");
            continue;
        }
        if (f.cls != audioClass || f.subclass != 2)
            continue;
        if (usedAc < 0) {
            add(number, f, "the driver found no audio-control interface to start from");
            continue;
        }
        // The owner is the highest-numbered audio-control interface below this one. For example,
        // with AC 0, AS 1, AC 3, AS 4, interface 4's owner is 3.
        long owner = -1;
        for (const auto& [other, g] : interfaces) {
            if (other < number && g.cls == audioClass && g.subclass == 1)
                owner = other;
        }
        if (owner >= 0 && owner != usedAc) {
            std::string reason = "it belongs to the audio function of audio-control interface " +
                                 std::to_string(owner) +
                                 "; the driver uses only the first audio-control interface, " +
                                 std::to_string(usedAc);
            // If the interface right after the audio-control interface in use is MIDI streaming,
            // the reason adds that it belongs to a MIDI function.
            auto next = interfaces.find((unsigned)usedAc + 1);
            if (next != interfaces.end() && next->second.cls == 0x01 && next->second.subclass == 3)
                reason += ", which belongs to a MIDI function (interface " +
                          std::to_string(usedAc + 1) + " is MIDI streaming)";
            add(number, f, reason);
            continue;
        }
        if ((long)number < usedAc) {
            add(number, f,
                "it comes before audio-control interface " + std::to_string(usedAc) +
                    "; the driver streams the interfaces that follow it");
            continue;
        }
        // Without a gap the interface is one the driver would take: for a refused
        // device the refusal says why it is not.
        std::string reason;
        // A missing interface, or one that is not audio streaming, between the audio-control
        // interface in use and this one is a gap. The first gap found gives the reason.
        for (unsigned k = (unsigned)usedAc + 1; k < number; ++k) {
            auto it = interfaces.find(k);
            if (it != interfaces.end() && it->second.cls == audioClass && it->second.subclass == 2)
                continue;
            reason =
                "the driver streams the audio-streaming interfaces that directly follow "
                "audio-control interface " +
                std::to_string(usedAc) + ", and " +
                (it == interfaces.end() ? "there is no interface " + std::to_string(k)
                                        : "interface " + std::to_string(k) + " is " +
                                              InterfaceKind(it->second.cls, it->second.subclass)) +
                " before it";
            break;
        }
        // With no gap the driver would take the interface, so for a refused device it is left out
        // and the refusal explains it.
        if (reason.empty() && report.refused)
            continue;
        add(number, f, reason.empty() ? "not taken by the driver" : reason);
    }
    // Interfaces the driver took but will not stream.
    for (const StreamingInfo& s : report.streaming) {
        Facts f;
        auto it = interfaces.find(s.interfaceNumber);
        if (it != interfaces.end())
            f = it->second;
        // A taken interface that got neither role is a second one of its direction.
        if (s.role == "unused") {
            long first = s.isInput ? report.captureInterface : report.renderInterface;
            add(s.interfaceNumber, f,
                std::string("a second ") + (s.isInput ? "capture" : "render") +
                    " interface: the driver streams only the first, interface " +
                    std::to_string(first));
            continue;
        }
        bool streamable = false;
        for (const AltInfo& a : s.alts) {
            // A streamable alternate needs a format descriptor, format type I, and a tag name
            // containing PCM, which PCM8 and class 2.0 combinations such as "PCM+IEEE_FLOAT" also
            // match.
            if (a.hasFormat && a.formatType == 1 && (a.formatTag.find("PCM") != std::string::npos))
                streamable = true;
        }
        if (!streamable && !report.refused)
            add(s.interfaceNumber, f,
                "no alternate setting carries a format the driver streams (PCM of format type I)");
    }
    // Sorting by interface number interleaves the entries from both loops.
    std::sort(report.unused.begin(), report.unused.end(),
              [](const UnusedInterfaceInfo& a, const UnusedInterfaceInfo& b) {
                  return a.number < b.number;
              });
}

// A node label adds the node's short type when the id indexes the node list.
std::string ElementLabel(bool isPin, ULONG id, const std::vector<NodeInfo>& nodes) {
    if (isPin)
        return "pin " + std::to_string(id);
    std::string label = "node " + std::to_string(id);
    if (id < nodes.size())
        label += " (" + nodes[id].type + ")";
    return label;
}

// Readable signal paths from the connection list: each path starts at an element
// that nothing feeds and follows the connections; branches give one path each.
void BuildPaths(FilterInfo& filter) {
    // A pin and a node with the same number stay distinct because of the isPin flag.
    typedef std::pair<bool, ULONG> Element; // (isPin, id)
    std::map<Element, std::vector<Element>> edges;
    std::set<Element> fed;
    std::vector<Element> order;
    // An end given as KSFILTER_NODE names a filter pin. order keeps sources in first-seen order,
    // so the output is stable across runs.
    for (const ConnectionInfo& c : filter.connections) {
        Element from =
            c.fromNode == KSFILTER_NODE ? Element(true, c.fromPin) : Element(false, c.fromNode);
        Element to = c.toNode == KSFILTER_NODE ? Element(true, c.toPin) : Element(false, c.toNode);
        if (!edges.count(from))
            order.push_back(from);
        edges[from].push_back(to);
        fed.insert(to);
    }
    // Paths start at sources that no connection feeds. When every element is fed, the first source
    // starts a single walk.
    std::vector<Element> starts;
    for (const Element& e : order) {
        if (!fed.count(e))
            starts.push_back(e);
    }
    if (starts.empty() && !order.empty())
        starts.push_back(order.front()); // every element is fed: a closed loop
    const size_t kMaxPaths = 64;
    struct Walk {
        std::vector<Element> path;
    };
    std::vector<Walk> stack;
    // Pushed in reverse, so the stack pops starts, and later branches, in their original order.
    for (auto it = starts.rbegin(); it != starts.rend(); ++it)
        stack.push_back({{*it}});
    // Depth-first walk producing at most 64 paths, which bounds the output of heavily branching
    // graphs.
    while (!stack.empty() && filter.paths.size() < kMaxPaths) {
        // Copied, because pop_back destroys the element.
        Walk walk = stack.back();
        stack.pop_back();
        const Element& last = walk.path.back();
        auto next = edges.find(last);
        // A path ends when its last element has no outgoing connection or already appeared earlier
        // in it. For example, node 1 → node 2 → node 1 prints with "(loop)".
        bool loops = std::count(walk.path.begin(), walk.path.end(), last) > 1;
        if (next == edges.end() || loops) {
            std::string text;
            for (size_t i = 0; i < walk.path.size(); ++i) {
                if (i)
                    text += " \u2192 ";
                text += ElementLabel(walk.path[i].first, walk.path[i].second, filter.nodes);
            }
            if (loops)
                text += " (loop)";
            filter.paths.push_back(text);
            continue;
        }
        for (auto to = next->second.rbegin(); to != next->second.rend(); ++to) {
            Walk branch = walk;
            branch.path.push_back(*to);
            stack.push_back(branch);
        }
    }
}

void DescribeFilter(const PCFILTER_DESCRIPTOR& d, FilterInfo& filter) {
    for (ULONG i = 0; i < d.PinCount; ++i) {
        // The pin list stops at the first missing entry.
        FilterPinEntry* entry = GetFilterPin(&d, i);
        if (!entry)
            break;
        const PCPIN_DESCRIPTOR& pc = entry->descriptor;
        const KSPIN_DESCRIPTOR& ks = pc.KsPinDescriptor;
        PinInfo pin;
        pin.id = i;
        pin.terminal = entry->entity ? entry->entity->GetId() : -1;
        // Sink pins are the ones that stream; bridge pins are not.
        pin.streaming = ks.Communication == KSPIN_COMMUNICATION_SINK;
        pin.dataFlow = ks.DataFlow == KSPIN_DATAFLOW_IN    ? "in"
                       : ks.DataFlow == KSPIN_DATAFLOW_OUT ? "out"
                                                           : "unknown";
        pin.communication = CommunicationName(ks.Communication);
        pin.category = CategoryName(ks.Category);
        pin.categoryGuid = ks.Category ? GuidText(*ks.Category) : "";
        pin.maxGlobal = pc.MaxGlobalInstanceCount;
        pin.maxFilter = pc.MaxFilterInstanceCount;
        pin.minFilter = pc.MinFilterInstanceCount;
        pin.automation = AutomationName(pc.AutomationTable);
        // A null or zero-size range is recorded as empty rather than skipped, so range positions
        // match the pin's list.
        for (ULONG k = 0; ks.DataRanges && k < ks.DataRangesCount; ++k) {
            const KSDATARANGE* range = ks.DataRanges[k];
            DataRangeInfo info;
            if (!range || range->FormatSize == 0) {
                info.empty = true;
                pin.dataRanges.push_back(info);
                continue;
            }
            info.formatSize = range->FormatSize;
            info.major = FormatGuidName(range->MajorFormat);
            info.sub = FormatGuidName(range->SubFormat);
            info.specifier = FormatGuidName(range->Specifier);
            // Audio limits are read only when the range is large enough for KSDATARANGE_AUDIO and
            // its major format is audio. Otherwise they keep their defaults.
            if (range->FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
                IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
                const KSDATARANGE_AUDIO* audio = (const KSDATARANGE_AUDIO*)range;
                info.maxChannels = audio->MaximumChannels;
                info.minBits = audio->MinimumBitsPerSample;
                info.maxBits = audio->MaximumBitsPerSample;
                info.minRate = audio->MinimumSampleFrequency;
                info.maxRate = audio->MaximumSampleFrequency;
            }
            pin.dataRanges.push_back(info);
        }
        filter.pins.push_back(pin);
    }
    for (ULONG i = 0; i < d.NodeCount; ++i) {
        FilterNodeEntry* entry = GetFilterNode(&d, i);
        if (!entry)
            break;
        NodeInfo node;
        node.id = i;
        node.entity = entry->entity ? entry->entity->GetId() : -1;
        node.automation = AutomationName(entry->descriptor.AutomationTable);
        const GUID* type = entry->descriptor.Type;
        // type stays "unknown" without a GUID and for an unrecognized one. In the unrecognized
        // case typeName shows the GUID text.
        node.type = "unknown";
        if (type) {
            node.typeGuid = GuidText(*type);
            node.typeName = node.typeGuid;
            for (const GuidName& n : kNodeTypes) {
                if (IsEqualGUID(*type, *n.guid)) {
                    node.type = n.shortName;
                    node.typeName = n.name;
                }
            }
        }
        filter.nodes.push_back(node);
    }
    for (ULONG i = 0; d.Connections && i < d.ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        filter.connections.push_back({c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin});
    }
    // Paths are built after the nodes, so their labels can show node types.
    BuildPaths(filter);
}

std::string HexBytes(const std::vector<uint8_t>& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        char b[4];
        // Two hex digits and the terminating null fit in four bytes.
        std::snprintf(b, sizeof(b), "%02x", data[i]);
        out += (i ? " " : "") + std::string(b);
    }
    return out;
}

// Reads up to bytes little-endian from offset, clipped to the data's end. An offset past the end
// gives 0.
uint32_t LeValue(const std::vector<uint8_t>& data, size_t offset, size_t bytes) {
    if (offset >= data.size())
        return 0;
    return ReadLe(data.data() + offset, (unsigned)std::min(bytes, data.size() - offset));
}

// A class RANGE reply: "N subranges: a, b-c/step, ...".
// A class 2.0 RANGE reply; `decibels`: 2-byte volume values in 1/256 dB.
std::string RangeText(const std::vector<uint8_t>& data, size_t width, bool decibels = false) {
    // Each subrange is three values of width bytes following a 2-byte count, and at most 16 are
    // shown. A reply cut short is marked with how many subranges it held. For example, count 3
    // with data for 2 gives "3 subranges: a, b (2 in this reply)". Extra subranges beyond 16 end
    // in "...".
    if (data.size() < 2)
        return "no reply";
    size_t count = LeValue(data, 0, 2);
    std::string out = std::to_string(count) + (count == 1 ? " subrange" : " subranges");
    size_t shown = 0;
    bool cut = false;
    for (size_t i = 0; i < count && shown < 16; ++i, ++shown) {
        size_t at = 2 + i * 3 * width;
        if (at + 3 * width > data.size()) {
            cut = true;
            break;
        }
        uint32_t lo = LeValue(data, at, width), hi = LeValue(data, at + width, width),
                 res = LeValue(data, at + 2 * width, width);
        std::string item;
        // Volume min and max are signed 1/256 dB values, so 0xF600 is -10.00 dB. The resolution is
        // read unsigned.
        if (decibels) {
            char text[80];
            std::snprintf(text, sizeof(text), "%.2f to %.2f dB in steps of %.2f dB",
                          (int16_t)lo / 256.0, (int16_t)hi / 256.0, res / 256.0);
            item = text;
        } else {
            item = lo == hi
                       ? std::to_string(lo)
                       : std::to_string(lo) + "-" + std::to_string(hi) + "/" + std::to_string(res);
        }
        out += (shown ? ", " : ": ") + item;
    }
    if (cut)
        out += " (" + std::to_string(shown) + " in this reply)";
    else if (shown < count)
        out += ", ...";
    return out;
}

} // namespace

std::string DescribeControlRequest(const sim::ControlRecord& r, bool uac2,
                                   const std::function<unsigned(unsigned)>& subtypeOf) {
    // In bmRequestType, bits 5 and 6 give the type (0 standard, 1 class, 2 vendor), bits 0 to 4
    // the recipient, and bit 7 the direction. The data shown is what moved in that direction.
    unsigned type = (r.bmRequestType >> 5) & 3;
    unsigned recipient = r.bmRequestType & 0x1F;
    bool in = (r.bmRequestType & 0x80) != 0;
    const std::vector<uint8_t>& data = in ? r.dataIn : r.dataOut;
    std::string text;
    if (type == 0) {
        switch (r.bRequest) {
        case 0x0B:
            text = "SET_INTERFACE interface " + std::to_string(r.wIndex) + " alternate " +
                   std::to_string(r.wValue);
            break;
        case 0x09:
            text = "SET_CONFIGURATION " + std::to_string(r.wValue);
            break;
        case 0x06:
            text = "GET_DESCRIPTOR type " + std::to_string(r.wValue >> 8) + " index " +
                   std::to_string(r.wValue & 0xFF);
            break;
        case 0x01:
            text = "CLEAR_FEATURE " + std::to_string(r.wValue) + " recipient " +
                   std::to_string(recipient) + " index " + Hex(r.wIndex, 4);
            break;
        default:
            text = "standard request " + Hex(r.bRequest, 2);
        }
    } else if (type == 1) {
        // For class requests, the high byte of wValue is the control selector and the low byte is
        // the channel.
        unsigned selector = r.wValue >> 8;
        unsigned channel = r.wValue & 0xFF;
        std::string request;
        if (uac2) {
            // Class 2.0 codes name only the request, and the direction comes from bmRequestType.
            // Class 1.0 codes carry GET in bit 7 of bRequest itself, so 0x81 is GET_CUR.
            static const char* const names[] = {"?", "CUR", "RANGE", "MEM"};
            request = std::string(in ? "GET_" : "SET_") +
                      (r.bRequest < 4 ? names[r.bRequest] : Hex(r.bRequest, 2).c_str());
        } else {
            static const char* const names[] = {"?", "CUR", "MIN", "MAX", "RES", "MEM"};
            unsigned code = r.bRequest & 0x7F;
            request = std::string(r.bRequest & 0x80 ? "GET_" : "SET_") +
                      (code < 6 ? names[code] : Hex(r.bRequest, 2).c_str());
        }
        bool range = uac2 && r.bRequest == 2;
        std::string target, control, value;
        // Recipient 2 is an endpoint, whose address is in wIndex's low byte. Otherwise wIndex's
        // high byte is an entity id, and 0 means the interface itself.
        if (recipient == 2) {
            target = "endpoint " + Hex(r.wIndex & 0xFF, 2);
            if (selector == 1) {
                control = "sampling frequency";
                // An endpoint sampling frequency is 3 bytes. A class 2.0 clock frequency below is
                // 4 bytes.
                value = std::to_string(LeValue(data, 0, 3));
            } else {
                control = selector == 2 ? "pitch" : "control " + std::to_string(selector);
                value = HexBytes(data);
            }
        } else {
            unsigned id = r.wIndex >> 8;
            // subtypeOf is called only for a nonzero id, and its result picks the decoding.
            // Subtype 0 takes the generic branch.
            unsigned subtype = id ? subtypeOf(id) : 0;
            switch (subtype) {
            case AC2_CLOCK_SOURCE:
                target = "clock " + Hex(id, 2);
                if (selector == 1) {
                    control = "sampling frequency";
                    value = range ? RangeText(data, 4) : std::to_string(LeValue(data, 0, 4));
                } else if (selector == 2) {
                    control = "clock validity";
                    value = data.empty() ? "" : data[0] ? "valid" : "invalid";
                }
                break;
            case AC2_CLOCK_SELECTOR:
                target = "clock selector " + Hex(id, 2);
                if (selector == 1) {
                    control = "selector";
                    value = data.empty() ? "" : "pin " + std::to_string(data[0]);
                }
                break;
            case AC_FEATURE_UNIT:
                target = "feature unit " + Hex(id, 2);
                // Feature unit selectors 1 to 15 take their names from kFeatureControls.
                if (selector >= 1 && selector <= 15) {
                    control = kFeatureControls[selector - 1];
                    control += " channel " + std::to_string(channel);
                }
                // Mute shows as on or off. Volume RANGE goes through RangeText, and volume CUR is
                // signed 1/256 dB, so 0x0100 is 1.00 dB.
                if (selector == 1 && !range) {
                    value = data.empty() ? "" : data[0] ? "on" : "off";
                } else if (selector == 2 && range) {
                    value = RangeText(data, 2, true);
                } else if (selector == 2 && data.size() >= 2) {
                    int16_t v = (int16_t)LeValue(data, 0, 2);
                    char db[32];
                    std::snprintf(db, sizeof(db), "%.2f dB", v / 256.0);
                    value = db;
                }
                break;
            default:
                target =
                    id ? "entity " + Hex(id, 2) : "interface " + std::to_string(r.wIndex & 0xFF);
            }
            // Unknown selectors and undecoded data fall back to the selector number and raw hex.
            if (control.empty())
                control = "control " + std::to_string(selector);
            if (value.empty())
                value = HexBytes(data);
        }
        text = request + " " + target + " " + control;
        if (!value.empty())
            text += (in ? ": " : " ") + value;
    } else {
        // Type 3 is reserved. Vendor and reserved requests show their raw fields.
        text = std::string(type == 2 ? "vendor" : "reserved") + " request " + Hex(r.bRequest, 2) +
               (in ? " IN" : " OUT") + " wValue " + Hex(r.wValue, 4) + " wIndex " +
               Hex(r.wIndex, 4);
        if (!data.empty())
            text += " data " + HexBytes(data);
    }
    // A stall is named; any other failure shows the USBD status in hex.
    if (r.status != USBD_STATUS_SUCCESS)
        text += r.status == USBD_STATUS_STALL_PID
                    ? " (stalled)"
                    : " (failed, USBD status " + Hex(r.status, 8) + ")";
    return text;
}

namespace {

// Subtypes come from the model's parsed entities. An unknown id gives 0, which is decoded as a
// generic entity.
std::string DecodeRequest(const sim::ControlRecord& r, CUSBAudioCL& model) {
    return DescribeControlRequest(r, model.IsUac2() != FALSE, [&](unsigned id) -> unsigned {
        CUSBAudioEntity* entity = model.FindEntity((LONG)id);
        return entity ? entity->GetSubtype() : 0;
    });
}

void SelectFormat(CUSBAudioCL& model, Host& host, TraceCapture& capture,
                  const FormatRequest& request, FormatResult& result) {
    result.requested = true;
    result.request = request;
    BOOLEAN isInput = request.capture ? TRUE : FALSE;
    // When the request gives 0 frames per URB, capture defaults to 1 and render to 4.
    result.framesPerUrb = request.framesPerUrb ? request.framesPerUrb : request.capture ? 1 : 4;
    result.implicitForm = model.HasImplicitSource() != FALSE;
    // The control log and trace buffer are emptied first, so the result holds only the requests
    // and lines from this selection.
    host.Device().ClearControlLog();
    capture.Discard();
    ULONG channels = 0, bits = 0, maxBytes = 0, nominal = 0;
    LONG below = 0, above = 0;
    NTSTATUS status;
    // With an implicit source, the selection also reports the nominal URB size and the frame
    // bounds. Otherwise those stay 0.
    if (result.implicitForm) {
        status = model.SelectStreamingFormat(isInput, request.channels, request.bits, request.rate,
                                             result.framesPerUrb, &channels, &bits, &nominal,
                                             &below, &above, &maxBytes);
    } else {
        status = model.SelectStreamingFormat(isInput, request.channels, request.bits, request.rate,
                                             result.framesPerUrb, &channels, &bits, &maxBytes);
    }
    capture.Finish(result.select, status);
    for (const sim::ControlRecord& r : host.Device().ControlLog()) {
        ControlRequestInfo info;
        info.bmRequestType = r.bmRequestType;
        info.bRequest = r.bRequest;
        info.wValue = r.wValue;
        info.wIndex = r.wIndex;
        info.wLength = r.wLength;
        info.data = (r.bmRequestType & 0x80) ? r.dataIn : r.dataOut;
        info.ok = r.status == USBD_STATUS_SUCCESS;
        info.text = DecodeRequest(r, model);
        result.requests.push_back(info);
    }
    // On failure, only the step and the request log are reported.
    if (!NT_SUCCESS(status))
        return;
    StreamingInterface* si = isInput ? model.capture : model.render;
    if (!si)
        return;
    result.alternate = si->currentAlt;
    result.channels = channels;
    result.containerBits = bits;
    result.bytesPerFrame = si->bytesPerFrame;
    result.bytesPerPacket = si->bytesPerPacket;
    result.ratesEven = si->ratesEven != FALSE;
    result.maxBytesPerUrb = maxBytes;
    result.urbBytesNominal = nominal;
    result.framesBelow = below;
    result.framesAbove = above;
    // The slots one packet carries follow the data endpoint's interval, as the selection computed.
    result.slotsPerPacket = 1;
    if (si->alts && si->currentAlt < si->altCount && si->alts[si->currentAlt].dataEndpoint) {
        ULONG interval = si->alts[si->currentAlt].dataEndpoint->bInterval;
        if (interval > 16)
            interval = 16;
        result.slotsPerPacket = interval <= 1 ? 1 : 1u << (interval - 1);
    }
}

// The model deleted before the simulated bus it talks to.
struct ModelHolder {
    CUSBAudioCL* model = nullptr;
    ~ModelHolder() { delete model; }
};

} // namespace

// Loading failures return false with a message. A driver refusal still returns true, with
// report.refused set and whatever the model parsed described.
bool Inspect(const Options& options, InspectReport& report, std::string& error) {
    // Reset, so no field from a previous call survives.
    report = InspectReport();
    Host host;
    if (!host.Load(options, error))
        return false;
    report.kind = !options.lsusbPath.empty()    ? "lsusb"
                  : !options.devicePath.empty() ? "fixture"
                                                : "builtin";
    report.source = host.Source();
    report.name = host.Spec().name;
    report.importWarnings = host.ImportInfo().warnings;
    report.speedReason = host.ImportInfo().speedReason;
    const std::vector<uint8_t>& dd = host.Spec().deviceDescriptor;
    // idVendor and idProduct are read only when the descriptor reaches byte 11; otherwise they
    // keep their defaults.
    if (dd.size() >= 12) {
        report.idVendor = ReadLe16(&dd[8]);
        report.idProduct = ReadLe16(&dd[10]);
    }
    report.highSpeed = host.Spec().highSpeed;

    // Created before the model, so trace lines from Start are captured.
    TraceCapture capture;
    ModelHolder holder;
    holder.model = new CUSBAudioCL();
    if (!holder.model) {
        error = "out of memory";
        return false;
    }
    CUSBAudioCL& model = *holder.model;
    NTSTATUS status = model.Start(host.LowerDevice(), 0);
    capture.Finish(report.start, status);
    // Configure runs only after a successful start.
    if (report.start.Ok()) {
        status = model.Configure();
        capture.Finish(report.configure, status);
    }
    report.refused = !report.start.Ok() || !report.configure.Ok();

    // Whatever the model holds, even after a refusal, explains what the driver saw.
    if (model.acHeader)
        report.classVersion = ReadLe16(&model.acHeader[3]);
    report.dsd = model.IsDsd() != FALSE;
    if (model.acInterface) {
        report.acInterface = model.acInterface->bInterfaceNumber;
        if (model.acInterface->iInterface)
            ReadString(model, model.acInterface->iInterface, 0x0409, report.acString);
    }
    // Adds the text of each quirk flag the model reports.
    for (ULONG i = 0; i < DeviceQuirkTextCount; ++i)
        if (model.HasQuirk(DeviceQuirkTexts[i].flag))
            report.quirks.push_back(DeviceQuirkTexts[i].text);
    DescribeEntities(model, report);
    DescribeStreaming(model, report.start.Ok(), report);
    FindUnusedInterfaces(model, report);
    // Descriptor facts only, so it is shown for a refused device too.
    report.hasImplicitSource = model.HasImplicitSource() != FALSE;
    // Lines traced while describing are dropped, so they are not counted against the filter build
    // step.
    capture.Discard();

    if (!report.refused) {
        // Zeroed before BuildFilter and freed whether or not the build succeeded.
        PCFILTER_DESCRIPTOR descriptor;
        std::memset(&descriptor, 0, sizeof(descriptor));
        status = BuildFilter(&model, &descriptor);
        capture.Finish(report.filter.build, status);
        if (NT_SUCCESS(status))
            DescribeFilter(descriptor, report.filter);
        FreeFilterDescriptor(&descriptor);
        // Format selection runs only when --format was given, and only for a device that was not
        // refused.
        if (options.formatGiven)
            SelectFormat(model, host, capture, options.format, report.format);
    }
    return true;
}

} // namespace tasim
