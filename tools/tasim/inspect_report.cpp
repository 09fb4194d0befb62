// tasim inspect: the text and JSON forms of an InspectReport, and the command.
#include <cstdio>

#include <wdm.h>
#include <ks.h>

#include "tasim/host.h"
#include "tasim/inspect.h"
#include "tasim/usbtext.h"

namespace tasim {
namespace {

const char* const kArrow = "\u2192";

// Turns a BCD release number into "major.minor": 0x0100 and 0x0200 come out as "1.0" and "2.0",
// while other values keep two minor digits, so 0x0110 gives 1 from the high byte and "10" from the
// low byte, "1.10".
std::string VersionText(unsigned bcd) {
    if (bcd == 0x0100)
        return "1.0";
    if (bcd == 0x0200)
        return "2.0";
    char text[16];
    // The high byte is printed without padding and the low byte always as two hex digits, which is
    // what makes a BCD value read as a decimal version.
    std::snprintf(text, sizeof(text), "%x.%02x", bcd >> 8, bcd & 0xFF);
    return text;
}

// Fixed-width hex form used for the JSON "code" field, always eight zero-padded lowercase digits
// after the prefix: 0x1 becomes "0x00000001".
std::string StatusCode(NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08x", (unsigned)status);
    return code;
}

// Keeps only the first word of StatusText, so the JSON "status" field holds a bare name; text with
// no space is returned whole.
std::string StatusName(NTSTATUS status) {
    std::string text = StatusText(status);
    size_t space = text.find(' ');
    return space == std::string::npos ? text : text.substr(0, space);
}

// Array-building helpers for entity ids, clock ids and string lists; an empty vector gives an
// empty array, not a missing field.
Json Ids(const std::vector<long>& ids) {
    Json out = Json::Array();
    for (long id : ids)
        out.Push(id);
    return out;
}

Json Strings(const std::vector<std::string>& items) {
    Json out = Json::Array();
    for (const std::string& s : items)
        out.Push(s);
    return out;
}

// A step that never ran becomes a default Json value, so "not attempted" stays distinct from
// success or failure; for a step that ran, "reason" is always present and is empty on success,
// because Reason() is only consulted on failure.
Json StepJson(const StepResult& step) {
    if (!step.ran)
        return Json();
    Json j = Json::Object();
    j.Set("status", StatusName(step.status));
    j.Set("code", StatusCode(step.status));
    j.Set("ok", step.Ok());
    j.Set("reason", Strings(step.Ok() ? std::vector<std::string>() : step.Reason()));
    return j;
}

// Absent endpoints collapse to a default Json value; direction comes from bit 7 of the address, so
// 0x81 is "in" and 0x01 is "out".
Json EndpointJson(const EndpointInfo& ep) {
    if (!ep.present)
        return Json();
    Json j = Json::Object();
    j.Set("address", Hex(ep.address, 2));
    j.Set("direction", (ep.address & 0x80) ? "in" : "out");
    j.Set("transfer", ep.transfer);
    j.Set("sync", ep.sync);
    j.Set("usage", ep.usage);
    j.Set("maxPacketSize", ep.maxPacket);
    j.Set("transactions", ep.transactions);
    j.Set("interval", ep.interval);
    j.Set("intervalText", ep.intervalText);
    return j;
}

// "clocks" is written only when the rates come from clock entities, and "error" only when one was
// recorded, so both keys may be missing; "discrete" and "ranges" are always arrays, possibly
// empty.
Json RatesJson(const RateInfo& rates) {
    Json j = Json::Object();
    j.Set("from", rates.from);
    if (rates.from == "clock")
        j.Set("clocks", Ids(rates.clocks));
    Json discrete = Json::Array();
    for (uint32_t r : rates.discrete)
        discrete.Push(r);
    j.Set("discrete", discrete);
    Json ranges = Json::Array();
    for (const RateRange& r : rates.ranges) {
        Json range = Json::Object();
        range.Set("min", r.min);
        range.Set("max", r.max);
        range.Set("res", r.res);
        ranges.Push(range);
    }
    j.Set("ranges", ranges);
    if (!rates.error.empty())
        j.Set("error", rates.error);
    return j;
}

// KSFILTER_NODE marks a connection end on a filter pin rather than on a node, so the filter form
// drops the node number while node 3 pin 1 prints "(node 3, pin 1)".
std::string ConnectionEnd(ULONG node, ULONG pin) {
    if (node == KSFILTER_NODE)
        return "(filter, pin " + std::to_string(pin) + ")";
    return "(node " + std::to_string(node) + ", pin " + std::to_string(pin) + ")";
}

// Discrete rates come first, then ranges, all comma-separated with a single trailing " Hz":
// discrete {44100, 48000} plus a range 8000 to 96000 with res 0 give "44100, 48000, 8000-96000
// Hz"; a nonzero res appends " step N" to its range.
std::string RatesText(const RateInfo& rates) {
    std::string out;
    for (uint32_t r : rates.discrete)
        out += (out.empty() ? "" : ", ") + std::to_string(r);
    for (const RateRange& r : rates.ranges) {
        out += (out.empty() ? "" : ", ") + std::to_string(r.min) + "-" + std::to_string(r.max);
        if (r.res)
            out += " step " + std::to_string(r.res);
    }
    // With no rates at all the result is "none", with no unit.
    out = out.empty() ? std::string("none") : out + " Hz";
    // Clock ids are appended only for clock-sourced rates, as "clock 5" for one id and "clocks 5,
    // 9" for several.
    if (rates.from == "clock" && !rates.clocks.empty()) {
        std::string clocks;
        for (long id : rates.clocks)
            clocks += (clocks.empty() ? "" : ", ") + std::to_string(id);
        out += " (clock" + std::string(rates.clocks.size() == 1 ? " " : "s ") + clocks + ")";
    }
    // A recorded error stays visible in brackets after whatever rates were found.
    if (!rates.error.empty())
        out += " [" + rates.error + "]";
    return out;
}

// The padded direction labels " IN  " and " OUT " keep the transfer type aligned across data and
// feedback lines.
std::string EndpointText(const EndpointInfo& ep) {
    std::string text = Hex(ep.address, 2) + ((ep.address & 0x80) ? " IN  " : " OUT ") + ep.transfer;
    // Sync type and usage are printed only when the low two attribute bits are 1, the USB
    // isochronous transfer type; other transfer types omit them.
    if ((ep.attributes & 3) == 1)
        text += ", " + ep.sync + ", " + ep.usage;
    text += "; max packet " + std::to_string(ep.maxPacket);
    // A multiplier of one is left out; three transactions of 1024 bytes print "max packet 1024 x 3
    // transactions".
    if (ep.transactions > 1)
        text += " x " + std::to_string(ep.transactions) + " transactions";
    text += ", interval " + ep.intervalText;
    return text;
}

// Thin wrapper so the text report appends every step line through StepText.
void AppendStep(std::string& out, const char* label, const StepResult& step) {
    out += StepText(label, step);
}

} // namespace

// Used outside this file as well: a succeeded step is one line, a refused one adds " - refused"
// and one indented "reason:" line per traced reason, or a fixed placeholder line when Reason() is
// empty, so a refusal is never shown without a reason line.
std::string StepText(const char* label, const StepResult& step) {
    std::string out = label;
    out += ": " + StatusText(step.status);
    if (!step.Ok()) {
        out += " - refused\n";
        std::vector<std::string> reason = step.Reason();
        if (reason.empty())
            out += "  reason: the driver traced no error\n";
        for (const std::string& line : reason)
            out += "  reason: " + line + "\n";
    } else {
        out += "\n";
    }
    return out;
}

// Builds the machine-readable report in a fixed key order, tagged with the tool name and format
// version 1; absent values are mostly written as default Json values instead of being left out.
Json InspectJson(const InspectReport& r) {
    Json root = Json::Object();
    root.Set("tool", "tasim inspect");
    root.Set("version", 1);

    Json source = Json::Object();
    source.Set("kind", r.kind);
    source.Set("path", r.source);
    source.Set("name", r.name);
    // Speed rule and import warnings exist only for reports read from lsusb text.
    if (r.kind == "lsusb") {
        source.Set("speedReason", r.speedReason);
        source.Set("warnings", Strings(r.importWarnings));
    }
    root.Set("source", source);

    Json device = Json::Object();
    device.Set("idVendor", Hex(r.idVendor, 4));
    device.Set("idProduct", Hex(r.idProduct, 4));
    device.Set("speed", r.highSpeed ? "high" : "full");
    root.Set("device", device);

    root.Set("start", StepJson(r.start));
    root.Set("configure", StepJson(r.configure));
    root.Set("refused", r.refused);
    // A zero classVersion means unknown, and then both the readable version and the raw bcdADC
    // become default values together.
    root.Set("classVersion", r.classVersion ? Json(VersionText(r.classVersion)) : Json());
    root.Set("bcdADC", r.classVersion ? Json(Hex(r.classVersion, 4)) : Json());
    root.Set("dsd", r.dsd);
    // A negative acInterface means none was found; the key is still written.
    if (r.acInterface >= 0) {
        Json ac = Json::Object();
        ac.Set("number", r.acInterface);
        ac.Set("string", r.acString);
        root.Set("acInterface", ac);
    } else {
        root.Set("acInterface", Json());
    }
    root.Set("quirks", Strings(r.quirks));

    Json entities = Json::Array();
    for (const EntityInfo& e : r.entities) {
        Json j = Json::Object();
        j.Set("id", e.id);
        j.Set("kind", e.kind);
        j.Set("name", e.name);
        j.Set("subtype", Hex(e.subtype, 2));
        j.Set("sources", Ids(e.sources));
        // A negative clock id means the entity has no clock source.
        j.Set("clock", e.clock >= 0 ? Json(e.clock) : Json());
        j.Set("dangling", Ids(e.dangling));
        // Terminal type fields are added only for terminals and channel and control fields only
        // for feature units, so other entity kinds lack those keys.
        if (e.kind == "input terminal" || e.kind == "output terminal") {
            j.Set("terminalType", Hex(e.terminalType, 4));
            j.Set("terminalTypeName", e.terminalTypeName);
        }
        if (e.kind == "feature unit") {
            j.Set("channels", e.channels);
            j.Set("controls", Strings(e.controls));
        }
        entities.Push(j);
    }
    root.Set("entities", entities);

    Json streaming = Json::Array();
    for (const StreamingInfo& s : r.streaming) {
        Json j = Json::Object();
        j.Set("interface", s.interfaceNumber);
        j.Set("direction", s.isInput ? "capture" : "render");
        j.Set("role", s.role);
        // Negative terminal ids, here and on pins and nodes below, are written as default Json
        // values.
        j.Set("terminal", s.terminal >= 0 ? Json(s.terminal) : Json());
        j.Set("currentAlternate", s.currentAlt);
        Json alts = Json::Array();
        for (const AltInfo& a : s.alts) {
            Json alt = Json::Object();
            alt.Set("alternate", a.number);
            alt.Set("endpoints", a.endpointCount);
            // Settings without a format, such as zero-bandwidth ones, get a default "format" value
            // and no "rates" key at all.
            if (a.hasFormat) {
                Json format = Json::Object();
                format.Set("type", a.formatType);
                format.Set("tag", a.formatTag);
                // Hex is given width 8 for clock-sourced rates and width 4 otherwise.
                format.Set("code", Hex(a.formatCode, a.rates.from == "clock" ? 8 : 4));
                format.Set("channels", a.channels);
                format.Set("resolution", a.resolution);
                format.Set("subslot", a.subslot);
                // containerBits is derived from the subslot size in bytes, so a 3-byte subslot
                // gives 24.
                format.Set("containerBits", a.subslot * 8);
                alt.Set("format", format);
                alt.Set("rates", RatesJson(a.rates));
                // The sampling-frequency control flag is reported only for format-sourced rates.
                if (a.rates.from == "format")
                    alt.Set("samplingFrequencyControl", a.samplingFrequencyControl);
            } else {
                alt.Set("format", Json());
            }
            alt.Set("dataEndpoint", EndpointJson(a.data));
            alt.Set("feedbackEndpoint", EndpointJson(a.feedback));
            alts.Push(alt);
        }
        j.Set("alternates", alts);
        streaming.Push(j);
    }
    root.Set("streamingInterfaces", streaming);

    Json unused = Json::Array();
    for (const UnusedInterfaceInfo& u : r.unused) {
        Json j = Json::Object();
        j.Set("interface", u.number);
        j.Set("class", Hex(u.interfaceClass, 2));
        j.Set("subclass", Hex(u.subclass, 2));
        j.Set("kind", u.kind);
        j.Set("reason", u.reason);
        unused.Push(j);
    }
    root.Set("unusedInterfaces", unused);
    root.Set("render", r.renderInterface >= 0 ? Json(r.renderInterface) : Json());
    root.Set("capture", r.captureInterface >= 0 ? Json(r.captureInterface) : Json());
    root.Set("hasImplicitSource", r.hasImplicitSource);

    // The filter section exists only when building the filter was attempted; its nested status
    // tells whether that build succeeded.
    if (r.filter.build.ran) {
        const FilterInfo& f = r.filter;
        Json filter = Json::Object();
        filter.Set("status", StepJson(f.build));
        Json pins = Json::Array();
        for (const PinInfo& p : f.pins) {
            Json j = Json::Object();
            j.Set("id", p.id);
            j.Set("terminal", p.terminal >= 0 ? Json(p.terminal) : Json());
            j.Set("kind", p.streaming ? "streaming" : "bridge");
            j.Set("dataFlow", p.dataFlow);
            j.Set("communication", p.communication);
            // Empty category, GUID and automation strings become default values rather than empty
            // strings.
            j.Set("category", p.category.empty() ? Json() : Json(p.category));
            j.Set("categoryGuid", p.categoryGuid.empty() ? Json() : Json(p.categoryGuid));
            Json instances = Json::Object();
            instances.Set("maxGlobal", p.maxGlobal);
            instances.Set("maxFilter", p.maxFilter);
            instances.Set("minFilter", p.minFilter);
            j.Set("instances", instances);
            j.Set("automation", p.automation.empty() ? Json() : Json(p.automation));
            Json ranges = Json::Array();
            for (const DataRangeInfo& d : p.dataRanges) {
                Json range = Json::Object();
                // An empty data range carries only the "empty" flag.
                if (d.empty) {
                    range.Set("empty", true);
                } else {
                    range.Set("formatSize", d.formatSize);
                    range.Set("majorFormat", d.major.empty() ? Json() : Json(d.major));
                    range.Set("subFormat", d.sub.empty() ? Json() : Json(d.sub));
                    range.Set("specifier", d.specifier.empty() ? Json() : Json(d.specifier));
                    // Channel, bit and rate limits are emitted only when formatSize is at least
                    // 88; smaller ranges carry just the format strings.
                    if (d.formatSize >= 88) {
                        range.Set("maxChannels", d.maxChannels);
                        range.Set("minBits", d.minBits);
                        range.Set("maxBits", d.maxBits);
                        range.Set("minRate", d.minRate);
                        range.Set("maxRate", d.maxRate);
                    }
                }
                ranges.Push(range);
            }
            j.Set("dataRanges", ranges);
            pins.Push(j);
        }
        filter.Set("pins", pins);
        Json nodes = Json::Array();
        for (const NodeInfo& n : f.nodes) {
            Json j = Json::Object();
            j.Set("id", n.id);
            j.Set("type", n.type);
            j.Set("typeName", n.typeName);
            j.Set("typeGuid", n.typeGuid);
            j.Set("entity", n.entity >= 0 ? Json(n.entity) : Json());
            j.Set("automation", n.automation.empty() ? Json() : Json(n.automation));
            nodes.Push(j);
        }
        filter.Set("nodes", nodes);
        Json connections = Json::Array();
        for (const ConnectionInfo& c : f.connections) {
            Json j = Json::Object();
            // Connection ends on the filter itself have no node, so that node becomes a default
            // value while the pin number is kept.
            j.Set("fromNode", c.fromNode == KSFILTER_NODE ? Json() : Json(c.fromNode));
            j.Set("fromPin", c.fromPin);
            j.Set("toNode", c.toNode == KSFILTER_NODE ? Json() : Json(c.toNode));
            j.Set("toPin", c.toPin);
            connections.Push(j);
        }
        filter.Set("connections", connections);
        filter.Set("paths", Strings(f.paths));
        root.Set("filter", filter);
    } else {
        root.Set("filter", Json());
    }

    // The format section appears only when a format was requested; the request echo, status and
    // control requests are always included, but the derived packet and URB sizes only when
    // selection succeeded.
    if (r.format.requested) {
        const FormatResult& f = r.format;
        Json format = Json::Object();
        Json request = Json::Object();
        request.Set("channels", f.request.channels);
        request.Set("bits", f.request.bits);
        request.Set("rate", f.request.rate);
        request.Set("direction", f.request.capture ? "capture" : "render");
        request.Set("framesPerUrb", f.framesPerUrb);
        format.Set("request", request);
        format.Set("status", StepJson(f.select));
        format.Set("implicitForm", f.implicitForm);
        if (f.select.Ok()) {
            format.Set("alternate", f.alternate);
            format.Set("channels", f.channels);
            format.Set("containerBits", f.containerBits);
            format.Set("bytesPerFrame", f.bytesPerFrame);
            format.Set("bytesPerPacket", f.bytesPerPacket);
            format.Set("slotsPerPacket", f.slotsPerPacket);
            format.Set("ratesEven", f.ratesEven);
            format.Set("maxBytesPerUrb", f.maxBytesPerUrb);
            // Implicit-feedback sizing figures are added only for the implicit selection form.
            if (f.implicitForm) {
                Json implicit = Json::Object();
                implicit.Set("urbBytesNominal", f.urbBytesNominal);
                implicit.Set("framesBelow", f.framesBelow);
                implicit.Set("framesAbove", f.framesAbove);
                format.Set("implicit", implicit);
            }
        }
        Json requests = Json::Array();
        for (const ControlRequestInfo& q : f.requests) {
            Json j = Json::Object();
            j.Set("text", q.text);
            j.Set("bmRequestType", Hex(q.bmRequestType, 2));
            j.Set("bRequest", Hex(q.bRequest, 2));
            j.Set("wValue", Hex(q.wValue, 4));
            j.Set("wIndex", Hex(q.wIndex, 4));
            j.Set("wLength", q.wLength);
            // Payload bytes become space-separated two-digit hex, so bytes 0x80, 0xbb, 0x00 give
            // "80 bb 00"; no data gives an empty string.
            std::string data;
            for (size_t i = 0; i < q.data.size(); ++i) {
                char b[4];
                std::snprintf(b, sizeof(b), "%02x", q.data[i]);
                data += (i ? " " : "") + std::string(b);
            }
            j.Set("data", data);
            j.Set("ok", q.ok);
            requests.Push(j);
        }
        format.Set("requests", requests);
        root.Set("format", format);
    } else {
        root.Set("format", Json());
    }
    return root;
}

// Human-readable counterpart of InspectJson, built from the same report but leaving out many
// fields; fixed-width pieces go through the 256-byte line buffer, where snprintf truncates
// overlong text instead of overflowing.
std::string InspectText(const InspectReport& r) {
    std::string out;
    char line[256];
    out +=
        "Device: " + (r.name.empty() ? std::string("unnamed") : r.name) + " (" + r.source + ")\n";
    // Vendor and product ids are zero-padded to four hex digits in vendor:product form.
    std::snprintf(line, sizeof(line), "  USB ID %04x:%04x, %s speed\n", r.idVendor, r.idProduct,
                  r.highSpeed ? "high" : "full");
    out += line;
    if (r.kind == "lsusb") {
        out += "  speed rule: " + r.speedReason + "\n";
        for (const std::string& w : r.importWarnings)
            out += "  import: " + w + "\n";
    }
    AppendStep(out, "Start", r.start);
    // Configure is shown only when that step ran.
    if (r.configure.ran)
        AppendStep(out, "Configure", r.configure);
    // This note is skipped after a refusal, where the failed step lines already account for the
    // lack of streaming.
    if (!r.refused && r.renderInterface < 0 && r.captureInterface < 0)
        out += "Nothing to stream: no render or capture interface is in use\n";
    for (const UnusedInterfaceInfo& u : r.unused)
        out += "Unused: interface " + std::to_string(u.number) + " (" + u.kind + "): " + u.reason +
               "\n";
    out +=
        "Class version: " +
        (r.classVersion ? VersionText(r.classVersion) + " (bcdADC " + Hex(r.classVersion, 4) + ")"
                        : std::string("unknown")) +
        "\n";
    out += std::string("DSD: ") + (r.dsd ? "yes" : "no");
    if (r.acInterface >= 0)
        out += " (audio-control interface " + std::to_string(r.acInterface) +
               (r.acString.empty() ? std::string("") : ": \"" + r.acString + "\"") + ")";
    out += "\n";
    out += "Quirks: ";
    if (r.quirks.empty())
        out += "none\n";
    // Quirks are joined with "; " and the newline is added only after the last one, which is why
    // the empty case needs its own "none" line above.
    for (size_t i = 0; i < r.quirks.size(); ++i)
        out += (i ? "; " : "") + r.quirks[i] + (i + 1 == r.quirks.size() ? "\n" : "");

    out += "\nEntity graph\n";
    if (r.entities.empty())
        out += "  (no entities)\n";
    for (const EntityInfo& e : r.entities) {
        // Entity names are left-aligned in an 18-column field so kinds and ids line up; longer
        // names push the rest of the line right.
        std::snprintf(line, sizeof(line), "  %-18s %s %ld", e.name.c_str(), e.kind.c_str(), e.id);
        out += line;
        if (!e.terminalTypeName.empty())
            out += ", " + e.terminalTypeName + " (" + Hex(e.terminalType, 4) + ")";
        if (!e.sources.empty()) {
            out += e.sources.size() == 1 ? ", source " : ", sources ";
            for (size_t i = 0; i < e.sources.size(); ++i)
                out += (i ? ", " : "") + std::to_string(e.sources[i]);
        }
        if (e.clock >= 0)
            out += ", clock " + std::to_string(e.clock);
        // For feature units the channel count includes the master channel, and the control list
        // follows the colon.
        if (e.kind == "feature unit") {
            out += ", " + std::to_string(e.channels) + " channels incl. master: ";
            if (e.controls.empty())
                out += "no controls";
            for (size_t i = 0; i < e.controls.size(); ++i)
                out += (i ? ", " : "") + e.controls[i];
        }
        // Each source id that matches no entity is flagged inline after the entity's other
        // details.
        for (long id : e.dangling)
            out += " [" + std::to_string(id) + " names no entity]";
        out += "\n";
    }

    out += "\nStreaming interfaces\n";
    if (r.streaming.empty())
        out += "  (none)\n";
    for (const StreamingInfo& s : r.streaming) {
        // An interface whose role is "unused" is still listed with all its alternates, with a note
        // that another interface has its direction.
        out += "  Interface " + std::to_string(s.interfaceNumber) + ": " +
               (s.isInput ? "capture (IN)" : "render (OUT)") +
               (s.role == "unused" ? ", not streamed (another interface has this direction)" : "") +
               ", terminal " + (s.terminal >= 0 ? std::to_string(s.terminal) : "none") +
               ", alternate " + std::to_string(s.currentAlt) + " selected\n";
        for (const AltInfo& a : s.alts) {
            out += "    alt " + std::to_string(a.number) + ": ";
            // A setting with no format is described by its endpoint count, and zero endpoints read
            // as "zero bandwidth".
            if (!a.hasFormat) {
                out += a.endpointCount
                           ? std::to_string(a.endpointCount) + " endpoints, no audio format"
                           : "zero bandwidth";
                out += "\n";
            } else {
                // Format types 0 to 4 print as names from this table, indexed directly; anything
                // larger falls back to its number, so type 1 prints "I" and type 7 prints "7".
                static const char* const types[] = {"undefined", "I", "II", "III", "IV"};
                std::string type =
                    a.formatType < 5 ? types[a.formatType] : std::to_string(a.formatType);
                std::snprintf(line, sizeof(line), "format type %s %s, %u ch, %u bits in %u bytes",
                              type.c_str(), a.formatTag.c_str(), a.channels, a.resolution,
                              a.subslot);
                out += line;
                // The control note appears only when rates come from the format and the control is
                // present.
                if (a.rates.from == "format" && a.samplingFrequencyControl)
                    out += ", sampling-frequency control";
                out += "\n      rates " + RatesText(a.rates) + "\n";
            }
            if (a.data.present)
                out += "      data     " + EndpointText(a.data) + "\n";
            if (a.feedback.present)
                out += "      feedback " + EndpointText(a.feedback) + "\n";
        }
    }
    // Summary of which interface carries each direction, with "none" for negative numbers.
    out += "Render: " +
           (r.renderInterface >= 0 ? "interface " + std::to_string(r.renderInterface)
                                   : std::string("none")) +
           "; capture: " +
           (r.captureInterface >= 0 ? "interface " + std::to_string(r.captureInterface)
                                    : std::string("none")) +
           "\n";
    out += std::string("HasImplicitSource: ") + (r.hasImplicitSource ? "yes" : "no") + "\n";

    if (r.filter.build.ran) {
        const FilterInfo& f = r.filter;
        out += "\nFilter description";
        // On a failed build the summary line shows the status in place of counts; pins, nodes and
        // connections below are still printed from whatever the filter holds.
        if (!f.build.Ok()) {
            out += ": " + StatusText(f.build.status) + "\n";
        } else {
            out += ": " + std::to_string(f.pins.size()) + " pins, " +
                   std::to_string(f.nodes.size()) + " nodes, " +
                   std::to_string(f.connections.size()) + " connections\n";
        }
        for (const PinInfo& p : f.pins) {
            out += "  pin " + std::to_string(p.id) + ": " + (p.streaming ? "streaming" : "bridge") +
                   ", terminal " + (p.terminal >= 0 ? std::to_string(p.terminal) : "none") +
                   ", data flow " + p.dataFlow + ", communication " + p.communication +
                   ", category " + (p.category.empty() ? "none" : p.category);
            // Instance counts print in the order maxGlobal/maxFilter/minFilter.
            std::snprintf(line, sizeof(line), ", instances %u/%u/%u", p.maxGlobal, p.maxFilter,
                          p.minFilter);
            out += line;
            if (!p.automation.empty())
                out += ", automation " + p.automation;
            out += "\n";
            for (size_t k = 0; k < p.dataRanges.size(); ++k) {
                const DataRangeInfo& d = p.dataRanges[k];
                out += "    data range " + std::to_string(k) + ": ";
                // Empty ranges get a fixed explanation and skip the format fields.
                if (d.empty) {
                    out += "empty (setting not of format type I)\n";
                    continue;
                }
                out += (d.major.empty() ? "(no major format)" : d.major) + " / " +
                       (d.sub.empty() ? "(no subformat)" : d.sub) + " / " +
                       (d.specifier.empty() ? "(no specifier)" : d.specifier);
                // The same 88-byte threshold as in the JSON form decides whether limits are shown.
                if (d.formatSize >= 88) {
                    std::snprintf(line, sizeof(line), ", %u ch, %u-%u bits, %u-%u Hz",
                                  d.maxChannels, d.minBits, d.maxBits, d.minRate, d.maxRate);
                    out += line;
                }
                out += "\n";
            }
        }
        for (const NodeInfo& n : f.nodes) {
            out += "  node " + std::to_string(n.id) + ": " + n.type + " (" + n.typeName + ")";
            if (n.entity >= 0)
                out += ", entity " + std::to_string(n.entity);
            if (!n.automation.empty())
                out += ", automation " + n.automation;
            out += "\n";
        }
        if (!f.connections.empty()) {
            out += "  connections:\n";
            // Each connection prints as its source end, the arrow, then its destination end.
            for (const ConnectionInfo& c : f.connections)
                out += "    " + ConnectionEnd(c.fromNode, c.fromPin) + " " + kArrow + " " +
                       ConnectionEnd(c.toNode, c.toPin) + "\n";
        }
        if (!f.paths.empty()) {
            out += "  paths:\n";
            for (const std::string& p : f.paths)
                out += "    " + p + "\n";
        }
    }

    // The heading echoes the request and marks the implicit form; the selection status follows on
    // the same line.
    if (r.format.requested) {
        const FormatResult& f = r.format;
        std::snprintf(line, sizeof(line), "\nFormat %u ch, %u bits, %u Hz, %s, %u frames per URB%s",
                      f.request.channels, f.request.bits, f.request.rate,
                      f.request.capture ? "capture" : "render", f.framesPerUrb,
                      f.implicitForm ? " (implicit-feedback selection)" : "");
        out += line;
        out += ": " + StatusText(f.select.status) + "\n";
        // Derived sizes are printed only after a successful selection; on failure each traced
        // reason is listed instead, with no placeholder line when there are none, unlike StepText.
        if (f.select.Ok()) {
            std::snprintf(line, sizeof(line),
                          "  alternate setting %u, %u channels, container %u bits\n"
                          "  bytesPerFrame %u, bytesPerPacket %u, slots per packet %u, "
                          "ratesEven %s\n"
                          "  maximum bytes per URB %u\n",
                          f.alternate, f.channels, f.containerBits, f.bytesPerFrame,
                          f.bytesPerPacket, f.slotsPerPacket, f.ratesEven ? "yes" : "no",
                          f.maxBytesPerUrb);
            out += line;
            if (f.implicitForm) {
                std::snprintf(line, sizeof(line),
                              "  urbBytesNominal %u, framesBelow %ld, framesAbove %ld\n",
                              f.urbBytesNominal, f.framesBelow, f.framesAbove);
                out += line;
            }
        } else {
            for (const std::string& reason : f.select.Reason())
                out += "  reason: " + reason + "\n";
        }
        // "none" stays on the heading line; otherwise each request's text gets its own line.
        out += "  control requests:";
        out += f.requests.empty() ? " none\n" : "\n";
        for (const ControlRequestInfo& q : f.requests)
            out += "    " + q.text + "\n";
    }
    return out;
}

// Runs the inspection and prints one report form; returns 1 when Inspect fails, otherwise whatever
// InspectExitStatus derives from the report.
int RunInspect(const Options& options) {
    if (options.verbose) {
        // Trace lines go to stderr; keep the report in step with them.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        EnableTracePrinting();
    }
    InspectReport report;
    std::string error;
    // On failure only the error goes to stderr and nothing is printed to stdout.
    if (!Inspect(options, report, error)) {
        std::fprintf(stderr, "tasim: %s\n", error.c_str());
        return 1;
    }
    if (options.json) {
        std::fputs(InspectJson(report).Render().c_str(), stdout);
        // In JSON mode the refusal is also written to stderr in readable form; the failing step is
        // Configure when Start succeeded and Start otherwise.
        if (report.refused) {
            const StepResult& step = report.start.Ok() ? report.configure : report.start;
            std::fprintf(stderr, "tasim: device refused: %s\n", StatusText(step.status).c_str());
            for (const std::string& reason : step.Reason())
                std::fprintf(stderr, "  %s\n", reason.c_str());
        }
    } else {
        // The text report already contains refusal reasons, so nothing extra goes to stderr.
        std::fputs(InspectText(report).c_str(), stdout);
    }
    return InspectExitStatus(report);
}

} // namespace tasim
