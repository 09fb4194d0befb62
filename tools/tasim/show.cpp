// tasim show: start and configure the device through the USB core layer and
// print what the driver found.
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "common/byteorder.h"
#include "tasim/commands.h"
#include "tasim/host.h"
#include "tasim/inspect.h"
#include "tasim/usbtext.h"

namespace tasim {
namespace {

// Prints the show report. RunShow loads the device from the options and starts it, then prints the
// speed and the device descriptor. It then configures the device and prints the raw configuration
// descriptor walk, the pipes the core layer selected, and the strings. One StringTable is shared
// by every printer, so each string index is read from the device at most once, and its found and
// missing sets feed the final list. A failed Start prints the traced step and returns 2; a failed
// Configure first prints the configuration walk, then its step, and also returns 2.
std::string Bcd(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x.%02x", value >> 8, value & 0xFF);
    return text;
}

// Names the class code, and for audio (0x01) and vendor-specific (0xFF) also the subclass. Any
// other code prints as "class " plus its hex value.
std::string ClassName(unsigned cls, unsigned subclass) {
    switch (cls) {
    case 0x00:
        return "per interface";
    case 0x01:
        if (subclass == 1)
            return "audio control";
        if (subclass == 2)
            return "audio streaming";
        if (subclass == 3)
            return "MIDI streaming";
        return "audio";
    case 0x02:
        return "communications";
    case 0x03:
        return "HID";
    case 0x08:
        return "mass storage";
    case 0x09:
        return "hub";
    case 0xEF:
        return "miscellaneous";
    case 0xFE:
        return "application specific";
    case 0xFF:
        if (subclass == 1)
            return "vendor specific (audio control layout)";
        if (subclass == 2)
            return "vendor specific (audio streaming layout)";
        return "vendor specific";
    default:
        return "class " + Hex(cls, 2);
    }
}

// Caches string reads by index for a single language. found holds the texts that were read, and
// missing holds the indexes whose read failed.
struct StringTable {
    CUSBCL& core;
    USHORT language;
    std::map<unsigned, std::string> found;
    std::set<unsigned> missing;

    // Returns a suffix, starting with two spaces, to append after an index number. Index 0 means
    // no string, so it returns an empty text without a read. A failed read is kept in missing and
    // never retried.
    std::string Quote(unsigned index) {
        if (index == 0)
            return "";
        if (!found.count(index) && !missing.count(index)) {
            std::string text;
            if (ReadString(core, (UCHAR)index, language, text))
                found[index] = text;
            else
                missing.insert(index);
        }
        // count is checked first because found[index] would insert an empty entry for an unread
        // index.
        if (found.count(index))
            return "  \"" + found[index] + "\"";
        return "  (string " + std::to_string(index) + " unavailable)";
    }
};

// True if the core layer's current interface list holds this interface number at this alternate
// setting; null entries are skipped.
bool Selected(CUSBCL& core, unsigned interfaceNumber, unsigned alternate) {
    for (LONG i = 0; i < core.GetInterfaceCount(); ++i) {
        PUSBD_INTERFACE_INFORMATION info = core.GetInterfaceInfo(i);
        if (info && info->InterfaceNumber == interfaceNumber && info->AlternateSetting == alternate)
            return true;
    }
    return false;
}

void PrintDevice(Host& host, StringTable& strings) {
    CUSBCL& core = host.Core();
    const USB_DEVICE_DESCRIPTOR& d = *core.GetDeviceDescriptor();
    std::printf("Device descriptor\n");
    std::printf("  bcdUSB              %s\n", Bcd(d.bcdUSB).c_str());
    std::printf("  bDeviceClass        %s (%s), subclass %s, protocol %s\n",
                Hex(d.bDeviceClass, 2).c_str(),
                ClassName(d.bDeviceClass, d.bDeviceSubClass).c_str(),
                Hex(d.bDeviceSubClass, 2).c_str(), Hex(d.bDeviceProtocol, 2).c_str());
    std::printf("  bMaxPacketSize0     %u\n", d.bMaxPacketSize0);
    std::printf("  idVendor            %s\n", Hex(d.idVendor, 4).c_str());
    std::printf("  idProduct           %s\n", Hex(d.idProduct, 4).c_str());
    std::printf("  bcdDevice           %s\n", Bcd(d.bcdDevice).c_str());
    std::printf("  iManufacturer       %u%s\n", d.iManufacturer,
                strings.Quote(d.iManufacturer).c_str());
    std::printf("  iProduct            %u%s\n", d.iProduct, strings.Quote(d.iProduct).c_str());
    std::printf("  iSerialNumber       %u%s\n", d.iSerialNumber,
                strings.Quote(d.iSerialNumber).c_str());
    std::printf("  bNumConfigurations  %u\n", d.bNumConfigurations);
}

void PrintConfiguration(Host& host, StringTable& strings) {
    CUSBCL& core = host.Core();
    bool highSpeed = core.IsHighSpeed() != FALSE;
    const UCHAR* bytes = (const UCHAR*)core.GetConfigurationDescriptor();
    ULONG length = core.GetConfigurationLength();
    const USB_CONFIGURATION_DESCRIPTOR* c = core.GetConfigurationDescriptor();
    // MaxPower counts 2 mA units, so a value of 50 prints as 100 mA.
    std::printf("\nConfiguration %u: %u bytes, %u interfaces, attributes %s, max power %u mA%s\n",
                c->bConfigurationValue, c->wTotalLength, c->bNumInterfaces,
                Hex(c->bmAttributes, 2).c_str(), c->MaxPower * 2u,
                strings.Quote(c->iConfiguration).c_str());
    // The core layer validated every descriptor length; the walk still stops at
    // anything that would leave the buffer.
    bool inInterface = false;
    // offset + 2 <= length keeps the two header bytes readable. A bLength below 2 would never
    // advance offset and is treated as the end, and one past the buffer's end also stops the walk.
    for (ULONG offset = 0; offset + 2 <= length;) {
        unsigned bLength = bytes[offset];
        unsigned type = bytes[offset + 1];
        if (bLength < 2 || bLength > length - offset)
            break;
        const UCHAR* p = bytes + offset;
        // In a standard interface descriptor, bytes 2 to 8 are the number, alternate setting,
        // endpoint count, class, subclass, protocol and string index.
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && bLength >= 9) {
            inInterface = true;
            bool selected = Selected(core, p[2], p[3]);
            std::printf("  Interface %u, alternate %u: %s, protocol %s, %u endpoint%s%s%s\n", p[2],
                        p[3], ClassName(p[5], p[6]).c_str(), Hex(p[7], 2).c_str(), p[4],
                        p[4] == 1 ? "" : "s", strings.Quote(p[8]).c_str(),
                        selected ? "  [selected]" : "");
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && bLength >= 7 && inInterface) {
            unsigned address = p[2];
            unsigned attributes = p[3];
            unsigned wMaxPacketSize = ReadLe16(&p[4]);
            std::string kind = TransferType(attributes);
            // Attribute bits 0-1 equal to 1 mean isochronous, and only then are the sync and usage
            // types added.
            if ((attributes & 3) == 1)
                kind += std::string(", ") + SyncType(attributes) + ", " + UsageType(attributes);
            std::printf("    Endpoint %s %-3s %s; max packet %s, interval %s\n",
                        Hex(address, 2).c_str(), (address & 0x80) ? "IN" : "OUT", kind.c_str(),
                        PacketSizeText(wMaxPacketSize, highSpeed).c_str(),
                        IntervalText(p[6], attributes, highSpeed).c_str());
        }
        offset += bLength;
    }
}

void PrintPipes(Host& host) {
    CUSBCL& core = host.Core();
    std::printf("\nSelected interfaces and their pipes\n");
    for (LONG i = 0; i < core.GetInterfaceCount(); ++i) {
        PUSBD_INTERFACE_INFORMATION info = core.GetInterfaceInfo(i);
        if (!info)
            continue;
        std::printf("  Interface %u, alternate %u: %lu pipe%s\n", info->InterfaceNumber,
                    info->AlternateSetting, (unsigned long)info->NumberOfPipes,
                    info->NumberOfPipes == 1 ? "" : "s");
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            const USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
            // Indexed by the PipeType value; any value above 3 prints "?".
            static const char* const types[] = {"control", "isochronous", "bulk", "interrupt"};
            std::printf("    Pipe %s %s, max packet %u, interval %u\n",
                        Hex(pipe.EndpointAddress, 2).c_str(),
                        (unsigned)pipe.PipeType < 4 ? types[pipe.PipeType] : "?",
                        pipe.MaximumPacketSize, pipe.Interval);
        }
    }
}

void PrintStrings(Host& host, StringTable& strings) {
    CUSBCL& core = host.Core();
    const USB_STRING_DESCRIPTOR* languages = core.GetLanguageIds();
    std::printf("\nLanguages:");
    if (languages) {
        const UCHAR* bytes = (const UCHAR*)languages;
        // Language IDs start at byte 2, two bytes each: a bLength of 6 gives the IDs at bytes 2-3
        // and 4-5.
        for (unsigned i = 2; i + 1 < languages->bLength; i += 2)
            std::printf(" %s", Hex(ReadLe16(&bytes[i]), 4).c_str());
    }
    std::printf("\nStrings\n");
    // Every index the descriptors name, plus the ones the device declares beyond them.
    for (const auto& entry : host.Spec().strings)
        strings.Quote(entry.first);
    // std::map and std::set iterate in ascending index, so the read strings are listed in order,
    // then the unavailable ones.
    for (const auto& entry : strings.found)
        std::printf("  %3u  \"%s\"\n", entry.first, entry.second.c_str());
    for (unsigned index : strings.missing)
        std::printf("  %3u  (unavailable)\n", index);
}

} // namespace

int RunShow(const Options& options) {
    if (options.verbose) {
        // Trace lines go to stderr; keep the report in step with them.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        EnableTracePrinting();
    }
    Host host;
    std::string error;
    if (!host.Load(options, error)) {
        std::fprintf(stderr, "tasim: %s\n", error.c_str());
        return 1;
    }
    std::printf("Device: %s (%s)\n",
                host.Spec().name.empty() ? "unnamed" : host.Spec().name.c_str(),
                host.Source().c_str());
    // A refusal reads as inspect prints it: the step, its status and the
    // driver's traced reasons, exit status 2.
    TraceCapture capture;
    StepResult start;
    capture.Finish(start, host.Start());
    if (!start.Ok()) {
        std::fputs(StepText("Start", start).c_str(), stdout);
        return 2;
    }
    CUSBCL& core = host.Core();
    std::printf("Speed: %s\n\n",
                core.IsHighSpeed() ? "high speed (480 Mbit/s)" : "full speed (12 Mbit/s)");
    const USB_STRING_DESCRIPTOR* languages = core.GetLanguageIds();
    // 0x0409 (English, US) is used when there is no language list or it holds no ID; otherwise the
    // first listed ID is used.
    USHORT language = 0x0409;
    if (languages && languages->bLength >= 4)
        language = languages->bString[0];
    StringTable strings{core, language, {}, {}};
    PrintDevice(host, strings);

    StepResult configure;
    capture.Finish(configure, host.Configure());
    if (!configure.Ok()) {
        // The configuration walk is still printed before the failed step, so the report shows
        // which descriptors the driver refused.
        PrintConfiguration(host, strings);
        std::fputs(StepText("Configure", configure).c_str(), stdout);
        return 2;
    }
    PrintConfiguration(host, strings);
    PrintPipes(host);
    PrintStrings(host, strings);
    return 0;
}

} // namespace tasim
