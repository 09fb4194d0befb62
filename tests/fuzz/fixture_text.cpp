/*
 * Renders a FuzzCase as fixture text: speed, language list, strings and the device descriptor
 * become keys and hex lines, and the configuration is split by SplitDescriptors so each descriptor
 * gets its own line. Clock, selector and volume behaviour follow as keys. Faults, scripted replies
 * and the endpoint-rate flags become comment lines. HexLine and Quoted do all byte and string
 * formatting, and FixtureText builds the text in one pass with no state kept between calls.
 */
#include "fixture_text.h"

#include <algorithm>
#include <cstdio>

namespace fuzz {
namespace {

// Returns bytes [from, to) as upper-case hex with a trailing newline, indented by two spaces, e.g.
// {0x09, 0x02} gives "  09 02\n"; b holds one " XX" plus its terminator.
std::string HexLine(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    std::string line = " ";
    char b[4];
    for (size_t i = from; i < to; ++i) {
        std::snprintf(b, sizeof(b), " %02X", bytes[i]);
        line += b;
    }
    return line + "\n";
}

// Quote and backslash get a backslash, other printable ASCII is copied, control bytes and 0x7F
// become \xNN, and higher units are written as two- or three-byte UTF-8, e.g. U+00E9 becomes C3
// A9. Surrogate pairs are not combined, so each half turns into "?".
std::string Quoted(const std::u16string& text) {
    std::string out = "\"";
    for (char16_t ch : text) {
        char b[8];
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch >= 0x20 && ch < 0x7F) {
            out += static_cast<char>(ch);
        } else if (ch < 0x80) {
            std::snprintf(b, sizeof(b), "\\x%02X", ch);
            out += b;
        } else if (ch < 0x800) {
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        } else if (ch >= 0xD800 && ch <= 0xDFFF) {
            out += "?"; // a lone surrogate has no UTF-8 form
        } else {
            out += static_cast<char>(0xE0 | (ch >> 12));
            out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out + "\"";
}

const char* ActionName(sim::FaultAction a) {
    switch (a) {
    case sim::FaultAction::Stall:
        return "stall";
    case sim::FaultAction::ShortTransfer:
        return "short transfer";
    case sim::FaultAction::Fail:
        return "failure";
    case sim::FaultAction::RemoveDevice:
        return "device removal";
    }
    // Reached only for a value outside the four named actions.
    return "?";
}

} // namespace

std::string FixtureText(const FuzzCase& c, const std::string& title) {
    const sim::DeviceSpec& spec = c.spec;
    // The title is used both as the heading comment and as the name key.
    std::string out = "# " + title + "\n";
    out += "name = \"" + title + "\"\n";
    out += std::string("speed = ") + (spec.highSpeed ? "high" : "full") + "\n";
    if (!spec.languageIds.empty()) {
        out += "langids =";
        char b[8];
        for (uint16_t id : spec.languageIds) {
            std::snprintf(b, sizeof(b), " %04X", id);
            out += b;
        }
        out += "\n";
    }
    for (const auto& [index, text] : spec.strings)
        out += "string " + std::to_string(index) + " = " + Quoted(text) + "\n";
    out += "device =\n";
    // An empty device descriptor leaves the "device =" key with no hex lines after it.
    out += spec.deviceDescriptor.empty()
               ? ""
               : HexLine(spec.deviceDescriptor, 0, spec.deviceDescriptor.size());
    out += "configuration =\n";
    for (const std::vector<uint8_t>& d : SplitDescriptors(spec.configuration)) {
        // One descriptor a line; long ones wrap at 16 bytes.
        for (size_t at = 0; at < d.size(); at += 16)
            out += HexLine(d, at, std::min(d.size(), at + 16));
    }
    for (const sim::ClockBehaviour& clock : spec.behaviour.clocks) {
        std::string id = std::to_string(clock.id);
        for (const sim::RangeTriple& r : clock.ranges)
            out += "clock " + id + " range = " + std::to_string(r.min) + " " +
                   std::to_string(r.max) + " " + std::to_string(r.res) + "\n";
        // A current rate of zero is left out rather than written as 0.
        if (clock.current)
            out += "clock " + id + " current = " + std::to_string(clock.current) + "\n";
        out += "clock " + id + " valid = " + (clock.valid ? "yes" : "no") + "\n";
    }
    // The selector pin is written only when it differs from 1.
    if (spec.behaviour.selectorPin != 1)
        out += "selector-pin = " + std::to_string(spec.behaviour.selectorPin) + "\n";
    for (const sim::VolumeBehaviour& v : spec.behaviour.volumes)
        out += "volume " + std::to_string(v.unitId) + " = " + std::to_string(v.min) + " " +
               std::to_string(v.max) + " " + std::to_string(v.res) + " " +
               std::to_string(v.current) + "\n";
    // Faults live in the case rather than the spec and have no fixture key, so they appear only as
    // comments.
    for (const sim::FaultRule& f : c.faults)
        out += "# fault: control request " + std::to_string(f.nth) + ": " + ActionName(f.action) +
               (f.action == sim::FaultAction::ShortTransfer
                    ? " to " + std::to_string(f.shortLength) + " bytes"
                    : "") +
               "\n";
    for (const sim::ScriptedReply& r : spec.behaviour.replies) {
        char head[96];
        // Unset match fields print as zero, so a wildcard and an explicit zero look the same here;
        // 96 bytes hold the fixed text plus four hex fields.
        std::snprintf(
            head, sizeof(head),
            "# reply: type %02X request %02X wValue %04X wIndex %04X:", r.bmRequestType.value_or(0),
            r.bRequest.value_or(0), r.wValue.value_or(0), r.wIndex.value_or(0));
        out += head;
        out += r.data.empty() ? "\n" : HexLine(r.data, 0, r.data.size());
    }
    // One line covers both flags, so the read-back rate prints as 0 when only the without-control
    // flag is set.
    if (spec.behaviour.endpointRateWithoutControl || spec.behaviour.endpointRateReadBack)
        out += "# endpoint rate answered without a control, read back " +
               std::to_string(spec.behaviour.endpointRateReadBack) + "\n";
    return out;
}

} // namespace fuzz
