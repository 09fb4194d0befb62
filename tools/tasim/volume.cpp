// tasim volume: the volume and mute nodes of the wave filter read and set
// through Kernel Streaming, as an application does, with the control requests
// each step sent to the device.
#include "tasim/commands.h"
#include "tasim/host.h"
#include "tasim/inspect.h"

#include "sim/engine/audio_engine.h"
#include "sim/harness/stack.h"

#include <plat/trace.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace tasim {

namespace {

// Audio-control entity ID -> subtype, from the configuration's class-specific
// descriptors of audio-control interfaces (class 1, subclass 1).
std::map<unsigned, unsigned> EntitySubtypes(const sim::DeviceSpec& spec) {
    // Walks the descriptors by their length byte and stops at a length below 2 or one that runs
    // past the buffer. Each interface descriptor (type 4, at least 9 bytes) decides from its class
    // and subclass bytes (5 and 6) whether the class-specific (0x24) descriptors after it count.
    // Subtypes 2 and above are kept, keyed by the entity ID in byte 3, which leaves out subtype 1.
    // On a duplicate ID, emplace keeps the first entry.
    std::map<unsigned, unsigned> out;
    const std::vector<uint8_t>& c = spec.configuration;
    bool audioControl = false;
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2 && at + c[at] <= c.size(); at += c[at]) {
        if (c[at + 1] == 0x04 && c[at] >= 9)
            audioControl = c[at + 5] == 0x01 && c[at + 6] == 0x01;
        else if (audioControl && c[at + 1] == 0x24 && c[at] >= 4 && c[at + 2] >= 0x02)
            out.emplace(c[at + 3], c[at + 2]);
    }
    return out;
}

// The value is read as 16.16 fixed-point decibels: -655360 prints "-10.00 dB" and 32768 prints
// "0.50 dB".
std::string Db(LONG ks) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f dB", ks / 65536.0);
    return text;
}

// Holds what Describe learned about one node; stepping ranges are collected only for volume nodes.
struct VolumeNode {
    uint32_t id = 0;
    bool volume = false;
    uint32_t channels = 0; // from basic support; 0 when it failed
    std::vector<KSPROPERTY_STEPPING_LONG> ranges;
};

class VolumeTool {
public:
    // The entity subtypes are computed once from the spec. uac2_ (audio class 2.0 or later) is
    // passed to DescribeControlRequest whenever requests are printed.
    VolumeTool(sim::EngineFilter& filter, sim::UsbDevice& device, const sim::DeviceSpec& spec)
        : filter_(filter), device_(device), subtypes_(EntitySubtypes(spec)),
          uac2_(device.AudioClassVersion() >= 0x0200) {}

    // Prints and forgets the control requests logged since the last call.
    void PrintRequests() {
        // The log is copied and then cleared, so each call prints only the requests since the
        // previous call. The lambda gives subtype 0 for an entity ID that is not in the map.
        std::vector<sim::ControlRecord> log = device_.ControlLog();
        device_.ClearControlLog();
        for (const sim::ControlRecord& r : log)
            std::printf("    -> %s\n",
                        DescribeControlRequest(r, uac2_, [&](unsigned id) -> unsigned {
                            auto it = subtypes_.find(id);
                            return it == subtypes_.end() ? 0 : it->second;
                        }).c_str());
    }

    // Sends two basic-support queries: the first reads just the description to learn the full
    // answer's size, and the second fetches that many bytes.
    VolumeNode Describe(uint32_t id, bool volume) {
        VolumeNode node;
        node.id = id;
        node.volume = volume;
        const ULONG property = volume ? KSPROPERTY_AUDIO_VOLUMELEVEL : KSPROPERTY_AUDIO_MUTE;
        // The description first (its size is the whole answer's), then all of it.
        sim::PropertyResult r = filter_.NodeProperty(property, KSPROPERTY_TYPE_BASICSUPPORT, id, 0,
                                                     sizeof(KSPROPERTY_DESCRIPTION));
        ULONG size = 0;
        if (NT_SUCCESS(r.status) && r.returned >= sizeof(KSPROPERTY_DESCRIPTION)) {
            KSPROPERTY_DESCRIPTION description;
            std::memcpy(&description, r.value.data(), sizeof(description));
            size = description.DescriptionSize;
        }
        // The size must hold the description plus the members header and be at most 4096.
        // Otherwise the node comes back with 0 channels and no ranges.
        if (size < sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) || size > 4096)
            return node;
        r = filter_.NodeProperty(property, KSPROPERTY_TYPE_BASICSUPPORT, id, 0, size);
        if (!NT_SUCCESS(r.status) || r.returned < size)
            return node;
        KSPROPERTY_MEMBERSHEADER members;
        std::memcpy(&members, r.value.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof(members));
        // The member count is taken as the node's channel count.
        node.channels = members.MembersCount;
        const size_t base = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(members);
        // The loop stops at the member count or at the last range that fits in the returned bytes,
        // whichever comes first. If the reply holds two ranges but claims six members, only two
        // are kept.
        for (ULONG i = 0; volume && i < members.MembersCount &&
                          base + (i + 1) * sizeof(KSPROPERTY_STEPPING_LONG) <= r.returned;
             ++i) {
            KSPROPERTY_STEPPING_LONG step;
            std::memcpy(&step, r.value.data() + base + i * sizeof(step), sizeof(step));
            node.ranges.push_back(step);
        }
        return node;
    }

    // GET of one channel; prints it and the requests it sent.
    void Read(const VolumeNode& node, LONG channel) {
        const ULONG property = node.volume ? KSPROPERTY_AUDIO_VOLUMELEVEL : KSPROPERTY_AUDIO_MUTE;
        sim::PropertyResult r =
            filter_.NodeProperty(property, KSPROPERTY_TYPE_GET, node.id, channel, sizeof(LONG));
        LONG value = 0;
        // The value stays 0 when fewer than four bytes come back.
        if (r.returned >= sizeof(value))
            std::memcpy(&value, r.value.data(), sizeof(value));
        std::printf("  node %u %s channel %s: ", node.id, node.volume ? "volume" : "mute",
                    ChannelText(channel).c_str());
        if (!NT_SUCCESS(r.status))
            std::printf("%s\n", StatusText(r.status).c_str());
        else if (node.volume)
            std::printf("%s\n", Db(value).c_str());
        else
            std::printf("%s\n", value ? "on" : "off");
        PrintRequests();
    }

    // For volume, `value` is 16.16 dB; for mute, any nonzero value means on. The status is
    // returned so the caller can set the exit status.
    NTSTATUS Set(const VolumeNode& node, LONG channel, LONG value) {
        const ULONG property = node.volume ? KSPROPERTY_AUDIO_VOLUMELEVEL : KSPROPERTY_AUDIO_MUTE;
        sim::PropertyResult r = filter_.NodeProperty(property, KSPROPERTY_TYPE_SET, node.id,
                                                     channel, sizeof(value), &value);
        std::printf("  set node %u %s channel %s to %s: %s\n", node.id,
                    node.volume ? "volume" : "mute", ChannelText(channel).c_str(),
                    node.volume ? Db(value).c_str()
                    : value     ? "on"
                                : "off",
                    StatusText(r.status).c_str());
        PrintRequests();
        return r.status;
    }

    static std::string ChannelText(LONG channel) {
        return channel < 0 ? "master" : std::to_string(channel);
    }

private:
    sim::EngineFilter& filter_;
    sim::UsbDevice& device_;
    std::map<unsigned, unsigned> subtypes_;
    bool uac2_;
};

} // namespace

// Loads the device spec, starts the driver host, opens the wave filter and finds its volume and
// mute nodes. It prints each node's description and current values, applies any requested change,
// and then checks for leaks. Returns 1 when the spec does not load and 2 for a refused device, an
// unopened filter, a missing target node, a failed set or leaks.
int RunVolume(const Options& options) {
    if (options.verbose)
        EnableTracePrinting();
    sim::DeviceSpec spec;
    std::string source, error;
    if (!LoadDeviceSpec(options, spec, &source, nullptr, error)) {
        std::fprintf(stderr, "tasim: %s\n", error.c_str());
        return 1;
    }
    std::printf("Device: %s (%s)\n", spec.name.empty() ? "unnamed" : spec.name.c_str(),
                source.c_str());
    // The leak baseline is taken before the host starts, and the comparison runs only after the
    // scope below has destroyed the host and the filter.
    sim::LeakCheck leaks;
    int exitStatus = 0;
    {
        std::unique_ptr<sim::DriverHost> host = sim::DriverHost::Start(spec, &error);
        if (!host) {
            std::fprintf(stderr, "tasim: device refused: %s\n", error.c_str());
            // These early returns skip the leak comparison.
            return 2;
        }
        NTSTATUS status;
        std::unique_ptr<sim::EngineFilter> filter =
            sim::EngineFilter::Open(KSCATEGORY_AUDIO, &status);
        if (!filter) {
            std::fprintf(stderr, "tasim: the wave filter does not open: %s\n",
                         StatusText(status).c_str());
            return 2;
        }
        // Clears the requests logged while starting up, so the first PrintRequests shows only the
        // basic-support reads.
        host->Device().ClearControlLog();
        VolumeTool tool(*filter, host->Device(), spec);
        const std::vector<GUID> types = filter->NodeTypes();
        std::vector<VolumeNode> nodes;
        // A node's ID is its index in NodeTypes.
        for (uint32_t id = 0; id < types.size(); ++id) {
            const bool volume = IsEqualGUID(types[id], KSNODETYPE_VOLUME) != FALSE;
            const bool mute = IsEqualGUID(types[id], KSNODETYPE_MUTE) != FALSE;
            if (volume || mute)
                nodes.push_back(tool.Describe(id, volume));
        }
        std::printf("Nodes: %zu (%zu volume or mute)\n", types.size(), nodes.size());
        for (const VolumeNode& node : nodes) {
            std::printf("  node %u %s, %u channels", node.id, node.volume ? "volume" : "mute",
                        node.channels);
            if (!node.ranges.empty())
                std::printf(", range %s to %s in steps of %s",
                            Db(node.ranges[0].Bounds.SignedMinimum).c_str(),
                            Db(node.ranges[0].Bounds.SignedMaximum).c_str(),
                            Db((LONG)node.ranges[0].SteppingDelta).c_str());
            std::printf("\n");
        }
        tool.PrintRequests(); // the basic-support reads

        std::printf("Values:\n");
        for (const VolumeNode& node : nodes) {
            // A non-negative node option restricts the reads to that one ID.
            if (options.node >= 0 && node.id != (uint32_t)options.node)
                continue;
            // A given channel is read once. Otherwise every channel from 0 to channels-1 is read,
            // so a node whose description failed (0 channels) shows no values.
            if (options.channelGiven) {
                tool.Read(node, options.channel);
                continue;
            }
            for (uint32_t channel = 0; channel < node.channels; ++channel)
                tool.Read(node, (LONG)channel);
        }

        // The change asked for, on the node named or the first of its kind.
        for (int kind = 0; kind < 2; ++kind) {
            const bool volume = kind == 0;
            // Kind 0 (volume) runs only when a level was set; kind 1 (mute) runs only when the
            // mute option is 0 or more.
            if (volume ? !options.setGiven : options.mute < 0)
                continue;
            const VolumeNode* target = nullptr;
            // With no node ID, the target == nullptr test lets only the first node of the kind be
            // chosen. With an ID, the node of that kind with that ID is chosen.
            for (const VolumeNode& node : nodes)
                if (node.volume == volume &&
                    (options.node < 0 ? target == nullptr : node.id == (uint32_t)options.node))
                    target = &node;
            if (target == nullptr) {
                std::fprintf(
                    stderr, "tasim: no %s node%s\n", volume ? "volume" : "mute",
                    options.node >= 0 ? (" with id " + std::to_string(options.node)).c_str() : "");
                exitStatus = 2;
                continue;
            }
            const LONG channel = options.channelGiven ? options.channel : -1;
            // Decibels become 16.16 fixed point: -6.5 dB gives -425984.
            const LONG value = volume ? (LONG)std::lround(options.setDb * 65536.0) : options.mute;
            std::printf("Change:\n");
            if (!NT_SUCCESS(tool.Set(*target, channel, value)))
                exitStatus = 2;
            // The value is read back after the set whether or not the set succeeded.
            tool.Read(*target, channel);
        }
        // The filter is released before the host stops, and both are gone before the leak
        // comparison.
        filter.reset();
        host->Stop();
    }
    // Pending work is drained first, and Compare is told whether the drain finished.
    sim::LeakReport left = leaks.Compare(plat_drain_work(5000) != FALSE);
    if (!left.Clean()) {
        std::printf("Leaks: %s\n", left.Describe().c_str());
        exitStatus = 2;
    }
    return exitStatus;
}

} // namespace tasim
