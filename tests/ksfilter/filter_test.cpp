// The filter description built from audio-class entity graphs: whole pin, node
// and connection tables for the typical topologies, the choices for paths the
// simple chain cannot describe, data ranges, allocation failures and leaks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "filter.h"
#include "streaming.h"
#include "usbaudiocl.h"
#include "pc/pctest.h"
#include <plat/kernel.h>

#include "tests/support/descriptors.h"

namespace {

using namespace ta_test;

// In the expected connections, F as FromNode or ToNode stands for a filter pin rather than a node,
// and the pin index then goes in the node-pin field.
const ULONG F = PCFILTER_NODE;

// Mute and volume are the first two controls: two bits each in the class 2 masks and one bit each
// in the class 1 masks.
const uint32_t MuteVolume2 = 0x0000000F;            // mute and volume, read and write
const uint8_t MuteVolume1 = 0x03;                   // mute and volume
const uint32_t BassTreble2 = (3u << 4) | (3u << 8); // controls 2 and 4

// A model built straight from entity descriptors, without a bus.
class Graph {
public:
    // The class flag is set before any entity is added.
    explicit Graph(bool uac2) { usb.isUac2 = uac2; }
    // This frees whatever Build left in the descriptor. FilterTest destroys the Graph before
    // comparing pool counts, so anything not released here shows up as a leak.
    ~Graph() { FreeFilterDescriptor(&descriptor); }

    // Each descriptor is kept in storage for the life of the Graph. The unique_ptr keeps every
    // buffer at a fixed address when storage grows, so the pointer given to AppendEntity stays
    // valid.
    void Add(Bytes bytes) {
        storage.push_back(std::make_unique<Bytes>(std::move(bytes)));
        ASSERT_EQ(usb.AppendEntity(storage.back()->data()), STATUS_SUCCESS);
    }

    // A streaming interface whose settings 1.. carry the given channel counts;
    // a count of 0 leaves that setting's range all zero.
    StreamingInterface* Streaming(bool isInput, std::vector<ULONG> channels) {
        StreamingInterface* si = AllocateStreamingInterface();
        EXPECT_NE(si, nullptr);
        ULONG count = ULONG(channels.size() + 1);
        // One block holds count pointers followed by count ranges. Entry 0 stays a null pointer
        // with a zero range, so array indexes match setting numbers. For channels {2, 2}, count is
        // 3 and entries 1 and 2 are filled.
        size_t bytes = count * (sizeof(PKSDATARANGE_AUDIO) + sizeof(KSDATARANGE_AUDIO));
        auto* block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, bytes, USBCL_POOL_TAG);
        memset(block, 0, bytes);
        auto** pointers = (PKSDATARANGE_AUDIO*)block;
        auto* ranges = (PKSDATARANGE_AUDIO)(block + count * sizeof(PKSDATARANGE_AUDIO));
        for (ULONG i = 1; i < count; ++i) {
            pointers[i] = &ranges[i];
            // A 0 still sets the pointer, so the zero range stays in the array for the builder to
            // skip.
            if (channels[i - 1] == 0)
                continue;
            ranges[i].DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
            ranges[i].DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            ranges[i].DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            ranges[i].DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            ranges[i].MaximumChannels = channels[i - 1];
        }
        si->isInput = isInput;
        si->dataRangeCount = count;
        si->dataRanges = pointers;
        // The interface is pushed onto the front of the list and also stored as the render or
        // capture interface. A second call in the same direction replaces that slot but stays in
        // the list.
        si->next = usb.streamingInterfaces;
        usb.streamingInterfaces = si;
        (isInput ? usb.capture : usb.render) = si;
        return si;
    }

    NTSTATUS Build() { return BuildFilter(&usb, &descriptor); }

    // One expected pin. The instance count is checked as both the global and the per-filter
    // maximum, and the minimum is always 0.
    struct PinRow {
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        const GUID* category;
        ULONG instances; // max global = max per filter
        const PCAUTOMATION_TABLE* automation;
        LONG entityId;
    };
    struct NodeRow {
        const GUID* type;
        const PCAUTOMATION_TABLE* automation;
        LONG entityId; // -1: none
    };

    // Checks each pin against its row, including that link carries the pin index with isPin set,
    // which Ring relies on. Bridge pins, those with communication NONE, must carry exactly one
    // analog data range with no specifier.
    void ExpectPins(const std::vector<PinRow>& rows) {
        ASSERT_EQ(descriptor.PinCount, rows.size());
        ASSERT_EQ(descriptor.PinSize, sizeof(FilterPinEntry));
        for (ULONG i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("pin " + std::to_string(i));
            FilterPinEntry* pin = GetFilterPin(&descriptor, i);
            const KSPIN_DESCRIPTOR& ks = pin->descriptor.KsPinDescriptor;
            EXPECT_EQ(ks.DataFlow, rows[i].flow);
            EXPECT_EQ(ks.Communication, rows[i].communication);
            ASSERT_NE(ks.Category, nullptr);
            EXPECT_EQ(*ks.Category, *rows[i].category);
            EXPECT_EQ(ks.Name, nullptr);
            EXPECT_EQ(pin->descriptor.MaxGlobalInstanceCount, rows[i].instances);
            EXPECT_EQ(pin->descriptor.MaxFilterInstanceCount, rows[i].instances);
            EXPECT_EQ(pin->descriptor.MinFilterInstanceCount, 0u);
            EXPECT_EQ(pin->descriptor.AutomationTable, rows[i].automation);
            ASSERT_NE(pin->entity, nullptr);
            EXPECT_EQ(pin->entity->GetId(), rows[i].entityId);
            EXPECT_EQ(pin->link.id, i);
            EXPECT_EQ(pin->link.isPin, 1);
            if (rows[i].communication == KSPIN_COMMUNICATION_NONE) {
                ASSERT_EQ(ks.DataRangesCount, 1u);
                EXPECT_EQ(ks.DataRanges[0]->FormatSize, sizeof(KSDATARANGE));
                EXPECT_EQ(ks.DataRanges[0]->MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
                EXPECT_EQ(ks.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
                EXPECT_EQ(ks.DataRanges[0]->Specifier, KSDATAFORMAT_SPECIFIER_NONE);
            }
        }
    }

    // An empty row list requires a null node array. A node without an entity, such as the DAC or
    // ADC, is matched against entityId -1.
    void ExpectNodes(const std::vector<NodeRow>& rows) {
        ASSERT_EQ(descriptor.NodeCount, rows.size());
        if (rows.empty()) {
            EXPECT_EQ(descriptor.Nodes, nullptr);
            return;
        }
        ASSERT_EQ(descriptor.NodeSize, sizeof(FilterNodeEntry));
        for (ULONG i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("node " + std::to_string(i));
            FilterNodeEntry* node = GetFilterNode(&descriptor, i);
            EXPECT_EQ(*node->descriptor.Type, *rows[i].type);
            EXPECT_EQ(node->descriptor.AutomationTable, rows[i].automation);
            EXPECT_EQ(node->descriptor.Flags, 0u);
            EXPECT_EQ(node->descriptor.Name, nullptr);
            EXPECT_EQ(node->entity ? node->entity->GetId() : -1, rows[i].entityId);
            EXPECT_EQ(node->link.id, i);
            EXPECT_EQ(node->link.isPin, 0);
        }
    }

    // Whatever the shape, the finished descriptor also has to pass the port's own validation.
    void ExpectConnections(const std::vector<PCCONNECTION_DESCRIPTOR>& rows) {
        ASSERT_EQ(descriptor.ConnectionCount, rows.size());
        for (ULONG i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            const PCCONNECTION_DESCRIPTOR& c = descriptor.Connections[i];
            EXPECT_EQ(c.FromNode, rows[i].FromNode);
            EXPECT_EQ(c.FromNodePin, rows[i].FromNodePin);
            EXPECT_EQ(c.ToNode, rows[i].ToNode);
            EXPECT_EQ(c.ToNodePin, rows[i].ToNodePin);
        }
        // Whatever the shape, the port must accept the description.
        EXPECT_EQ(pc::ValidateFilterDescriptor(&descriptor), STATUS_SUCCESS);
    }

    // The ring through a pin, as "p0 n2 n1 n0 p1": walked along next until it
    // closes; also checks that prev mirrors next.
    std::string Ring(ULONG pinIndex) {
        // Each element's next must point back through prev. The guard caps the walk at 64
        // elements, so a broken ring ends with " (not closed)" instead of looping forever.
        FilterElement* start = &GetFilterPin(&descriptor, pinIndex)->link;
        std::string out;
        FilterElement* e = start;
        for (int guard = 0; guard < 64; ++guard) {
            EXPECT_EQ(e->next->prev, e);
            out += (out.empty() ? "" : " ") + std::string(e->isPin ? "p" : "n") +
                   std::to_string(e->id);
            e = e->next;
            if (e == start)
                return out;
        }
        return out + " (not closed)";
    }

    CUSBAudioCL usb;
    PCFILTER_DESCRIPTOR descriptor{};
    std::vector<std::unique_ptr<Bytes>> storage;
};

using Pin = Graph::PinRow;
using Node = Graph::NodeRow;

// Fixture that counts live pool blocks with the tag USBA before each test and compares the count
// afterwards.
class FilterTest : public ::testing::Test {
protected:
    void SetUp() override { poolBefore = plat_pool_live_count(plat_tag("USBA")); }
    void TearDown() override {
        // The graph is destroyed first, so its descriptor is freed before the pool count is
        // compared.
        graph.reset();
        EXPECT_EQ(plat_pool_live_count(plat_tag("USBA")), poolBefore);
    }
    // Replacing the graph destroys the previous one, so a loop can build a fresh graph each pass.
    Graph& Make(bool uac2) {
        graph = std::make_unique<Graph>(uac2);
        return *graph;
    }
    SIZE_T poolBefore = 0;
    std::unique_ptr<Graph> graph;
};

// Nodes are created as DAC, mute, volume (indexes 0 to 2), but the chain runs streaming pin →
// volume → mute → DAC → speaker, so the ring lists them in reverse creation order.
TEST_F(FilterTest, TypicalClass2Playback) {
    Graph& g = Make(true);
    g.Add(ClockSource2(10));
    g.Add(InputTerminal2(1, 0x0101, 10));
    g.Add(FeatureUnit2(2, 1, {MuteVolume2, 0, 0}));
    g.Add(OutputTerminal2(3, 0x0301, 2, 10));
    StreamingInterface* render = g.Streaming(false, {2, 2});
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);

    EXPECT_EQ(g.descriptor.Version, 0u);
    EXPECT_EQ(g.descriptor.AutomationTable, &FilterAutomationTable);
    EXPECT_EQ(g.descriptor.CategoryCount, 0u);
    // Only the streaming pin can be opened, once. The speaker bridge pin allows 0 instances.
    g.ExpectPins({
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, 1,
         &RenderPinAutomationTable, 1},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER, 0, nullptr, 3},
    });
    g.ExpectNodes({
        {&KSNODETYPE_DAC, nullptr, -1},
        {&KSNODETYPE_MUTE, &MuteNodeAutomationTable, 2},
        {&KSNODETYPE_VOLUME, &VolumeNodeAutomationTable, 2},
    });
    g.ExpectConnections({{F, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, F, 1}});
    EXPECT_EQ(g.Ring(0), "p0 n2 n1 n0 p1");

    // The streaming pin offers settings 1 and 2 of the render interface.
    const KSPIN_DESCRIPTOR& ks = GetFilterPin(&g.descriptor, 0)->descriptor.KsPinDescriptor;
    ASSERT_EQ(ks.DataRangesCount, 2u);
    EXPECT_EQ(ks.DataRanges[0], &render->dataRanges[1]->DataRange);
    EXPECT_EQ(ks.DataRanges[1], &render->dataRanges[2]->DataRange);
}

// Clock sources and the selector are referenced by the terminals but add nothing to the pin or
// node tables.
TEST_F(FilterTest, ClockSelectorAndClocksMakeNoPinsOrNodes) {
    Graph& g = Make(true);
    g.Add(ClockSource2(10));
    g.Add(ClockSource2(11));
    g.Add(ClockSelector2(12, {10, 11}));
    g.Add(InputTerminal2(1, 0x0101, 12));
    g.Add(FeatureUnit2(2, 1, {MuteVolume2, 0, 0}));
    g.Add(OutputTerminal2(3, 0x0302, 2, 12));
    g.Streaming(false, {2});
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    g.ExpectPins({
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, 1,
         &RenderPinAutomationTable, 1},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_HEADPHONES, 0, nullptr, 3},
    });
    g.ExpectNodes({
        {&KSNODETYPE_DAC, nullptr, -1},
        {&KSNODETYPE_MUTE, &MuteNodeAutomationTable, 2},
        {&KSNODETYPE_VOLUME, &VolumeNodeAutomationTable, 2},
    });
    g.ExpectConnections({{F, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, F, 1}});
}

TEST_F(FilterTest, CaptureOnlyDevice) {
    Graph& g = Make(true);
    g.Add(ClockSource2(10));
    g.Add(InputTerminal2(1, 0x0201, 10));
    g.Add(FeatureUnit2(2, 1, {MuteVolume2, 0}));
    g.Add(OutputTerminal2(3, 0x0101, 2, 10));
    g.Streaming(true, {1, 2});
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    // Pins follow terminal order, so the microphone bridge pin is p0 and the streaming output pin
    // is p1.
    g.ExpectPins({
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_MICROPHONE, 0, nullptr, 1},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, 1,
         &CapturePinAutomationTable, 3},
    });
    g.ExpectNodes({
        {&KSNODETYPE_ADC, nullptr, -1},
        {&KSNODETYPE_MUTE, &MuteNodeAutomationTable, 2},
        {&KSNODETYPE_VOLUME, &VolumeNodeAutomationTable, 2},
    });
    // microphone -> ADC -> volume -> mute -> streaming pin
    g.ExpectConnections({{F, 0, 0, 1}, {0, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, F, 1}});
    EXPECT_EQ(g.Ring(0), "p0 n0 n2 n1 p1");
}

// Pins come in terminal order 1, 3, 4, 6. Converters come first, ADC then DAC, and then each
// feature unit's nodes.
TEST_F(FilterTest, Class1HeadsetBothDirections) {
    Graph& g = Make(false);
    g.Add(InputTerminal1(1, 0x0101));
    g.Add(FeatureUnit1(2, 1, 1, {MuteVolume1, 0, 0}));
    g.Add(OutputTerminal1(3, 0x0302, 2));
    g.Add(InputTerminal1(4, 0x0201));
    g.Add(FeatureUnit1(5, 4, 1, {MuteVolume1, 0}));
    g.Add(OutputTerminal1(6, 0x0101, 5));
    g.Streaming(false, {2});
    g.Streaming(true, {1});
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    g.ExpectPins({
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, 1,
         &RenderPinAutomationTable, 1},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_HEADPHONES, 0, nullptr, 3},
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_MICROPHONE, 0, nullptr, 4},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, 1,
         &CapturePinAutomationTable, 6},
    });
    g.ExpectNodes({
        {&KSNODETYPE_ADC, nullptr, -1},
        {&KSNODETYPE_DAC, nullptr, -1},
        {&KSNODETYPE_MUTE, &MuteNodeAutomationTable, 2},
        {&KSNODETYPE_VOLUME, &VolumeNodeAutomationTable, 2},
        {&KSNODETYPE_MUTE, &MuteNodeAutomationTable, 5},
        {&KSNODETYPE_VOLUME, &VolumeNodeAutomationTable, 5},
    });
    // Capture path first, then render.
    g.ExpectConnections({{F, 2, 0, 1},
                         {0, 0, 5, 1},
                         {5, 0, 4, 1},
                         {4, 0, F, 3},
                         {F, 0, 3, 1},
                         {3, 0, 2, 1},
                         {2, 0, 1, 1},
                         {1, 0, F, 1}});
    // The render ring starts at streaming pin 0, and the capture ring starts at microphone pin 2.
    EXPECT_EQ(g.Ring(0), "p0 n3 n2 n1 p1");
    EXPECT_EQ(g.Ring(2), "p2 n0 n5 n4 p3");
}

// The processing unit gets a device-specific node but sits on no path. Only the DAC connects pin 0
// to pin 1.
TEST_F(FilterTest, Class1ProcessingUnitStaysUnconnected) {
    Graph& g = Make(false);
    g.Add(InputTerminal1(1, 0x0101));
    g.Add(ProcessingUnit1(7, 1, 0x0001, {}));
    g.Add(OutputTerminal1(3, 0x0301, 1));
    g.Streaming(false, {2});
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    g.ExpectNodes({
        {&KSNODETYPE_DAC, nullptr, -1},
        {&KSNODETYPE_DEV_SPECIFIC, nullptr, 7},
    });
    g.ExpectConnections({{F, 0, 0, 1}, {0, 0, F, 1}});
    FilterNodeEntry* unit = GetFilterNode(&g.descriptor, 1);
    // A node left off every chain forms a ring of one, pointing to itself both ways.
    EXPECT_EQ(unit->link.next, &unit->link);
    EXPECT_EQ(unit->link.prev, &unit->link);
}

// Node rows by the controls a feature unit declares (on any channel).
TEST_F(FilterTest, FeatureUnitNodeTypesFollowTheControls) {
    // Each case lists the expected types of nodes 1 and up, in creation order. Node 0 is always
    // the DAC.
    struct Case {
        const char* name;
        std::vector<uint32_t> controls;
        std::vector<const GUID*> types;
    } cases[] = {
        {"bass and treble make one tone node", {0, BassTreble2, 0}, {&KSNODETYPE_TONE}},
        {"volume on a channel only", {0, 0x4, 0}, {&KSNODETYPE_VOLUME}},
        {"mute, equalizer, agc, delay, loudness",
         {0x3 | (1u << 10) | (1u << 12) | (1u << 14) | (1u << 18)},
         {&KSNODETYPE_MUTE, &KSNODETYPE_EQUALIZER, &KSNODETYPE_AGC, &KSNODETYPE_DELAY,
          &KSNODETYPE_LOUDNESS}},
        {"bass boost and controls 10 and 12",
         {(1u << 16) | (1u << 20) | (1u << 24)},
         {&KSNODETYPE_TONE, &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC}},
        {"no readable control", {0x2 | 0x8}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Graph& g = Make(true);
        g.Add(ClockSource2(10));
        g.Add(InputTerminal2(1, 0x0101, 10));
        g.Add(FeatureUnit2(2, 1, c.controls));
        g.Add(OutputTerminal2(3, 0x0301, 2, 10));
        ASSERT_EQ(g.Build(), STATUS_SUCCESS);
        // One more than the listed types, for the DAC.
        ASSERT_EQ(g.descriptor.NodeCount, c.types.size() + 1);
        std::string ring = "p0";
        for (size_t i = 0; i < c.types.size(); ++i) {
            EXPECT_EQ(*GetFilterNode(&g.descriptor, ULONG(i + 1))->descriptor.Type, *c.types[i]);
            // With five types the expected ring is p0 n5 n4 n3 n2 n1 n0 p1.
            ring += " n" + std::to_string(c.types.size() - i); // reverse creation order
        }
        EXPECT_EQ(g.Ring(0), ring + " n0 p1");
        // The graph is freed at the end of each pass so every case starts from an empty model.
        graph.reset();
    }
}

// Only two connections appear: pin 0 into node 3 and node 3 into node 2. The ring p0 n3 n2 then
// closes on pin 0 without passing a converter or a second pin.
TEST_F(FilterTest, UnitAfterTheLastElementOfAPathIsLinked) {
    // No bridge output: the streaming input terminal is the last element of
    // the render path, and the unit it feeds must still follow it.
    Graph& g = Make(true);
    g.Add(ClockSource2(10));
    g.Add(InputTerminal2(1, 0x0101, 10));
    g.Add(FeatureUnit2(2, 1, {MuteVolume2}));
    g.Add(OutputTerminal2(3, 0x0101, 2, 10));
    g.Streaming(false, {2});
    g.Streaming(true, {2});
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    g.ExpectNodes({
        {&KSNODETYPE_ADC, nullptr, -1},
        {&KSNODETYPE_DAC, nullptr, -1},
        {&KSNODETYPE_MUTE, &MuteNodeAutomationTable, 2},
        {&KSNODETYPE_VOLUME, &VolumeNodeAutomationTable, 2},
    });
    g.ExpectConnections({{F, 0, 3, 1}, {3, 0, 2, 1}});
    EXPECT_EQ(g.Ring(0), "p0 n3 n2");
}

TEST_F(FilterTest, SecondBridgeOutputSharesTheDac) {
    // Speaker and headphones both fed by the feature unit: one chain through
    // the speaker, and the DAC also feeds the headphones.
    Graph& g = Make(true);
    g.Add(ClockSource2(10));
    g.Add(InputTerminal2(1, 0x0101, 10));
    g.Add(FeatureUnit2(2, 1, {MuteVolume2}));
    g.Add(OutputTerminal2(3, 0x0301, 2, 10));
    g.Add(OutputTerminal2(4, 0x0302, 2, 10));
    g.Streaming(false, {2});
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    // The fifth connection has the DAC also feed pin 2, the headphones.
    g.ExpectConnections({{F, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, F, 1}, {0, 0, F, 2}});
    EXPECT_EQ(g.Ring(0), "p0 n2 n1 n0 p1");
    // The headphone pin is on no chain, so its ring holds only itself.
    EXPECT_EQ(g.Ring(2), "p2");
}

// The pins are p0 for the microphone, p1 for the line connector and p2 for the streaming output.
// The ring runs microphone → ADC → streaming pin, while the line pin only gains a connection into
// the ADC.
TEST_F(FilterTest, SecondBridgeInputSharesTheAdc) {
    Graph& g = Make(false);
    g.Add(InputTerminal1(1, 0x0201));
    g.Add(InputTerminal1(2, 0x0603));
    g.Add(OutputTerminal1(3, 0x0101, 1));
    g.Streaming(true, {2});
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    g.ExpectConnections({{F, 0, 0, 1}, {0, 0, F, 2}, {F, 1, 0, 1}});
    EXPECT_EQ(g.Ring(0), "p0 n0 p2");
}

// Both streaming input terminals get pins, but the second allows 0 instances and is not on the
// chain to the speaker, which is pin 2.
TEST_F(FilterTest, SecondStreamingTerminalCannotBeOpened) {
    Graph& g = Make(false);
    g.Add(InputTerminal1(1, 0x0101));
    g.Add(InputTerminal1(2, 0x0101));
    g.Add(OutputTerminal1(3, 0x0301, 1));
    g.Streaming(false, {2});
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    FilterPinEntry* second = GetFilterPin(&g.descriptor, 1);
    EXPECT_EQ(second->descriptor.MaxGlobalInstanceCount, 0u);
    EXPECT_EQ(second->descriptor.MaxFilterInstanceCount, 0u);
    g.ExpectConnections({{F, 0, 0, 1}, {0, 0, F, 2}});
}

TEST_F(FilterTest, OpenableStreamingPinIsTheTerminalTheInterfaceStreamsTo) {
    // The render interface links to the second streaming terminal: that one is
    // opened and carries the path to the speaker, whatever the entity order.
    Graph& g = Make(false);
    g.Add(InputTerminal1(1, 0x0101));
    g.Add(InputTerminal1(2, 0x0101));
    g.Add(FeatureUnit1(5, 2, 1, {MuteVolume1}));
    g.Add(OutputTerminal1(3, 0x0301, 5));
    // The render interface is tied to entity 2, so pin 1 is the one that opens. Pin 0 keeps the
    // render automation table but allows 0 instances.
    g.Streaming(false, {2})->terminal = g.usb.FindEntity(2);
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    g.ExpectPins({
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, 0,
         &RenderPinAutomationTable, 1},
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, 1,
         &RenderPinAutomationTable, 2},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER, 0, nullptr, 3},
    });
    // The chain starts at filter pin 1, through volume (node 2), mute (node 1) and DAC (node 0),
    // to speaker pin 2.
    g.ExpectConnections({{F, 1, 2, 1}, {2, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, F, 2}});
    EXPECT_EQ(g.Ring(1), "p1 n2 n1 n0 p2");
    EXPECT_EQ(g.Ring(0), "p0");
}

// With channels {2, 0, 8}, setting 2 is all zero and skipped, so the pin offers settings 1 and 3
// as its two ranges.
TEST_F(FilterTest, AllZeroDataRangesAreNotOffered) {
    Graph& g = Make(true);
    g.Add(ClockSource2(10));
    g.Add(InputTerminal2(1, 0x0101, 10));
    g.Add(OutputTerminal2(3, 0x0301, 1, 10));
    StreamingInterface* render = g.Streaming(false, {2, 0, 8});
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    const KSPIN_DESCRIPTOR& ks = GetFilterPin(&g.descriptor, 0)->descriptor.KsPinDescriptor;
    ASSERT_EQ(ks.DataRangesCount, 2u);
    EXPECT_EQ(ks.DataRanges[0], &render->dataRanges[1]->DataRange);
    EXPECT_EQ(ks.DataRanges[1], &render->dataRanges[3]->DataRange);
}

// With no terminals there are no pins, no nodes and no connections, and the pin array stays null
// rather than being allocated empty.
TEST_F(FilterTest, NoTerminalsGiveAnEmptyDescription) {
    Graph& g = Make(true);
    g.Add(ClockSource2(10));
    ASSERT_EQ(g.Build(), STATUS_SUCCESS);
    EXPECT_EQ(g.descriptor.PinCount, 0u);
    EXPECT_EQ(g.descriptor.Pins, nullptr);
    EXPECT_EQ(g.descriptor.NodeCount, 0u);
    EXPECT_EQ(g.descriptor.ConnectionCount, 0u);
}

// Whichever allocation fails, Build must leave every count at 0 and every array null, and give
// back all the pool it took.
TEST_F(FilterTest, AllocationFailuresReleaseEverything) {
    // The pin, node and connection arrays are the first, second and third allocation.
    for (ULONG skip = 0; skip < 3; ++skip) {
        SCOPED_TRACE("failing allocation " + std::to_string(skip));
        Graph& g = Make(true);
        g.Add(ClockSource2(10));
        g.Add(InputTerminal2(1, 0x0101, 10));
        g.Add(FeatureUnit2(2, 1, {MuteVolume2}));
        g.Add(OutputTerminal2(3, 0x0301, 2, 10));
        // Counted after the entities are added, so the comparison covers Build alone.
        SIZE_T live = plat_pool_live_count(plat_tag("USBA"));
        plat_fail_allocations(skip, 1);
        EXPECT_EQ(g.Build(), STATUS_INSUFFICIENT_RESOURCES);
        plat_fail_allocations(0, 0);
        EXPECT_EQ(g.descriptor.PinCount, 0u);
        EXPECT_EQ(g.descriptor.Pins, nullptr);
        EXPECT_EQ(g.descriptor.NodeCount, 0u);
        EXPECT_EQ(g.descriptor.Nodes, nullptr);
        EXPECT_EQ(g.descriptor.ConnectionCount, 0u);
        EXPECT_EQ(plat_pool_live_count(plat_tag("USBA")), live);
        graph.reset();
    }
}

// Each known range is bracketed by its last mapped type and the next type, which must map to null.
// Several base types of a range are also checked as null.
TEST(UsbTerminalCategoryTest, KnownTypesOnly) {
    struct Case {
        USHORT type;
        const GUID* expected;
    } cases[] = {
        {0x0100, nullptr},
        {0x0101, nullptr},
        {0x0200, nullptr},
        {0x0201, &KSNODETYPE_MICROPHONE},
        {0x0206, &KSNODETYPE_PROCESSING_MICROPHONE_ARRAY},
        {0x0207, nullptr},
        {0x0301, &KSNODETYPE_SPEAKER},
        {0x0307, &KSNODETYPE_LOW_FREQUENCY_EFFECTS_SPEAKER},
        {0x0308, nullptr},
        {0x0405, &KSNODETYPE_ECHO_CANCELING_SPEAKERPHONE},
        {0x0406, nullptr},
        {0x0503, &KSNODETYPE_DOWN_LINE_PHONE},
        {0x0504, nullptr},
        {0x0603, &KSNODETYPE_LINE_CONNECTOR},
        {0x0605, &KSNODETYPE_SPDIF_INTERFACE},
        {0x0607, &KSNODETYPE_1394_DV_STREAM_SOUNDTRACK},
        {0x0608, nullptr},
        {0x0700, nullptr},
        {0x0714, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const GUID* got = UsbTerminalCategory(c.type);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(*got, *c.expected);
        }
    }
    // Embedded-function types have no named constant: base plus the type.
    const GUID* last = UsbTerminalCategory(0x0713);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->Data1, 0xDFF220F3u);
    EXPECT_EQ(last->Data2, 0xF70Fu);
}

} // namespace
