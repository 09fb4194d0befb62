// Streaming descriptors that do not hold together. None may be read past its end
// (the sanitizer build checks that); each is skipped or refused clearly.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "devices.h"
#include "tests/support/fixtures.h"

namespace formats_test {
namespace {

// One descriptor set and what it must produce: Start must return start exactly, and check, when
// set, then inspects the parsed model. Cases that expect a failing Start carry a null check
// because there is nothing parsed to inspect.
struct MalformedCase {
    const char* name;
    sim::DeviceSpec spec;
    NTSTATUS start;
    std::function<void(Harness&)> check; // runs after a successful Start and Configure
};

// Reports whether every byte of the data range is zero. A setting that parsing skips is expected
// to leave its KSDATARANGE_AUDIO slot untouched at zero, so this tells a dropped setting from a
// filled one without naming fields.
bool AllZero(const KSDATARANGE_AUDIO* r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
    for (size_t i = 0; i < sizeof(*r); i++) {
        if (p[i]) {
            return false;
        }
    }
    return true;
}

// A class 1.0 render interface: setting 1 carries `broken` as its FORMAT_TYPE,
// setting 2 is a sound 24-bit 48 kHz format.
sim::DeviceSpec Uac1WithBrokenFormat(const Bytes& broken) {
    // Setting 2 gives ExpectFirstSettingSkipped something that must still parse. A case fails if
    // the broken setting 1 takes the whole interface down rather than being skipped alone.
    return Uac1Device(
        false,
        Cat({Interface(1, 0, 0),
             Setting1(1, 1, kRenderTerminal, 1, broken, {Endpoint1(0x01, 0x09, 192, 1)}),
             Setting1(1, 2, kRenderTerminal, 1, FormatType1(2, 3, 24, {48000}),
                      {Endpoint1(0x01, 0x09, 288, 1)})}),
        2);
}

// Setting 1 is assembled by hand from an interface, the given AS_GENERAL and format descriptors,
// an endpoint and its EP_GENERAL. A case can therefore break either class descriptor while the
// rest of the setting stays well formed; setting 2 comes whole from Setting2.
sim::DeviceSpec Uac2WithBrokenFormat(const Bytes& general, const Bytes& format) {
    return Uac2Device(
        false,
        Cat({Interface(1, 0, 0), Interface(1, 1, 1), general, format, Endpoint(0x01, 0x05, 196, 1),
             EpGeneral2(),
             Setting2(1, 2, kRenderTerminal, 2, 4, 24, {Endpoint(0x01, 0x05, 392, 1)})}),
        2);
}

// Setting 1 is skipped everywhere; setting 2 still works.
void ExpectFirstSettingSkipped(Harness& h) {
    CUSBAudioCL& m = h.Model();
    StreamingInterface* si = m.render;
    ASSERT_NE(si, nullptr);
    // Three settings are counted: 0, 1 and 2. A skipped setting keeps its number and its slot, so
    // setting 2 stays at index 2.
    ASSERT_EQ(si->altCount, 3u);
    // Setting 1's slot stays all zero because parsing gave up on it, while setting 2's slot is
    // filled.
    EXPECT_TRUE(AllZero(si->dataRanges[1]));
    EXPECT_FALSE(AllZero(si->dataRanges[2]));
    ULONG alt = 0, channels = 0, bits = 0;
    // No usable setting offers 16 bits once setting 1 is gone, so the match falls back to setting
    // 2. An alt of 1 here would mean the broken setting was used.
    EXPECT_EQ(m.FindAlternate(si, 2, 16, 48000, &alt, &channels, &bits), STATUS_SUCCESS);
    EXPECT_EQ(alt, 2u);
    ULONG maxChannels, minBits, maxBits, minRate, maxRate;
    m.GetStreamCapabilities(false, &maxChannels, &minBits, &maxBits, &minRate, &maxRate);
    // Had setting 1 been counted, its 16 bits would pull minBits down to 16 while maxBits stayed
    // at 24. Equal bounds show that only setting 2's 24 bits went into the capabilities.
    EXPECT_EQ(minBits, maxBits) << "only setting 2 counts";
}

// Returns a copy with one byte replaced. at() throws on an index past the end, so a wrong index in
// a case aborts the test instead of writing outside the vector.
Bytes WithByte(Bytes b, size_t index, uint8_t value) {
    b.at(index) = value;
    return b;
}

// Each case holds a complete device spec, so every run in SkippedOrRefused starts from its own
// descriptors with nothing carried over between cases.
std::vector<MalformedCase> Cases() {
    std::vector<MalformedCase> cases;
    // Rate tables that do not fit their descriptor.
    cases.push_back({"bSamFreqType beyond the descriptor",
                     Uac1WithBrokenFormat(WithByte(FormatType1(2, 2, 16, {48000, 44100}), 7, 5)),
                     STATUS_SUCCESS, ExpectFirstSettingSkipped});
    // Byte 7 of FormatType1's output is the rate count named in these cases. 255 discrete rates
    // would need hundreds of bytes where the descriptor holds one, so reading the whole table
    // would run past bLength; the case passes only if setting 1 is skipped instead.
    cases.push_back({"bSamFreqType 255",
                     Uac1WithBrokenFormat(WithByte(FormatType1(2, 2, 16, {48000}), 7, 255)),
                     STATUS_SUCCESS, ExpectFirstSettingSkipped});
    // The trailing true asks for a continuous range, which needs a lower and an upper bound. Only
    // 48000 is given, so the upper bound lies outside the descriptor.
    cases.push_back({"continuous range with one bound",
                     Uac1WithBrokenFormat(FormatType1(2, 2, 16, {48000}, true)), STATUS_SUCCESS,
                     ExpectFirstSettingSkipped});
    // The bytes given stop after channels, subframe size and bit resolution, so bSamFreqType lies
    // past the descriptor's end.
    cases.push_back({"format type cut before bSamFreqType",
                     Uac1WithBrokenFormat(Desc({0x24, 0x02, 0x01, 2, 2, 16})), STATUS_SUCCESS,
                     ExpectFirstSettingSkipped});
    // Zero channels here and zero subframe size in the next case would each make a frame of zero
    // bytes. Both settings are skipped even though every field fits inside its descriptor.
    cases.push_back({"class 1.0 zero channels",
                     Uac1WithBrokenFormat(FormatType1(0, 2, 16, {48000})), STATUS_SUCCESS,
                     ExpectFirstSettingSkipped});
    cases.push_back({"class 1.0 zero subframe size",
                     Uac1WithBrokenFormat(FormatType1(2, 0, 16, {48000})), STATUS_SUCCESS,
                     ExpectFirstSettingSkipped});
    // In class 2.0 the channel count sits in AS_GENERAL and the subslot size in the format type,
    // so the two zero cases break different descriptors.
    cases.push_back({"class 2.0 zero channels",
                     Uac2WithBrokenFormat(AsGeneral2(kRenderTerminal, 0), FormatType2(2, 16)),
                     STATUS_SUCCESS, ExpectFirstSettingSkipped});
    cases.push_back({"class 2.0 zero subslot size",
                     Uac2WithBrokenFormat(AsGeneral2(kRenderTerminal, 2), FormatType2(0, 16)),
                     STATUS_SUCCESS, ExpectFirstSettingSkipped});
    // The format type ends before the fields FormatType2 would supply, so its remaining fields lie
    // past bLength.
    cases.push_back(
        {"class 2.0 format type cut short",
         Uac2WithBrokenFormat(AsGeneral2(kRenderTerminal, 2), Desc({0x24, 0x02, 0x01, 2})),
         STATUS_SUCCESS, ExpectFirstSettingSkipped});
    // The channel count lies beyond this AS_GENERAL's end, so setting 1 cannot be given a channel
    // count at all.
    cases.push_back({"class 2.0 AS_GENERAL cut before bNrChannels",
                     Uac2WithBrokenFormat(Desc({0x24, 0x01, kRenderTerminal, 0, 1, 1, 0, 0, 0}),
                                          FormatType2(2, 16)),
                     STATUS_SUCCESS, ExpectFirstSettingSkipped});

    // Endpoints missing or outside their setting.
    // The core layer refuses interfaces that lack declared endpoints.
    cases.push_back({"setting 1 declares an endpoint it lacks",
                     Uac2Device(false,
                                Cat({Interface(1, 0, 0), Interface(1, 1, 1),
                                     AsGeneral2(kRenderTerminal, 2), FormatType2(2, 16)}),
                                2),
                     STATUS_DEVICE_DATA_ERROR, nullptr});
    // Unlike the previous case, setting 1 declares no endpoint and has none, so the core layer
    // accepts it. The model then refuses the whole interface with NOT_SUPPORTED because setting 1
    // has no data endpoint, even though setting 2 has one.
    cases.push_back({"setting 1 without endpoints, setting 2 with one",
                     Uac2Device(false,
                                Cat({Interface(1, 0, 0), Interface(1, 1, 0),
                                     AsGeneral2(kRenderTerminal, 2), FormatType2(2, 16),
                                     Setting2(1, 2, kRenderTerminal, 2, 2, 16,
                                              {Endpoint(0x01, 0x05, 196, 1)})}),
                                2),
                     STATUS_NOT_SUPPORTED, nullptr});
    // An endpoint descriptor claiming 5 bytes is refused by the core layer before the model parses
    // anything.
    cases.push_back(
        {"endpoint descriptor shorter than 7 bytes",
         Uac2Device(false,
                    Cat({Interface(1, 0, 0), Interface(1, 1, 1), AsGeneral2(kRenderTerminal, 2),
                         FormatType2(2, 16), Desc({5, 0x01, 0x05, 0xC4})}),
                    2),
         STATUS_DEVICE_DATA_ERROR, nullptr});
    // Only settings 0 and 2 exist, and without a setting 1 the interface is refused.
    cases.push_back({"no setting 1",
                     Uac2Device(false, Cat({Interface(1, 0, 0), Interface(1, 2, 0)}), 2),
                     STATUS_NOT_SUPPORTED, nullptr});

    // Settings out of order or with gaps: found by number, counted while consecutive.
    cases.push_back(
        {"settings listed out of order",
         Uac2Device(
             false,
             Cat({Setting2(1, 2, kRenderTerminal, 2, 4, 24, {Endpoint(0x01, 0x05, 392, 1)}),
                  Interface(1, 0, 0),
                  Setting2(1, 1, kRenderTerminal, 2, 2, 16, {Endpoint(0x01, 0x05, 196, 1)})}),
             2),
         STATUS_SUCCESS, [](Harness& h) {
             // Setting 2 is listed first and setting 1 last, yet each lands at the index of its
             // own number.
             StreamingInterface* si = h.Model().render;
             ASSERT_EQ(si->altCount, 3u);
             EXPECT_EQ(si->dataRanges[1]->MaximumBitsPerSample, 16u);
             EXPECT_EQ(si->dataRanges[2]->MaximumBitsPerSample, 24u);
             ULONG channels = 0, bits = 0, urb = 0;
             // Asking for 24 bits must pick setting 2 by its number. The URB size of 392 is
             // setting 2's wMaxPacketSize for one frame per URB, not setting 1's 196.
             EXPECT_EQ(
                 h.Model().SelectStreamingFormat(false, 2, 24, 48000, 1, &channels, &bits, &urb),
                 STATUS_SUCCESS);
             EXPECT_EQ(h.Device().CurrentAlternate(1), 2);
             EXPECT_EQ(urb, 392u);
         }});
    // Setting 3 follows setting 1 with no setting 2 between them. Counting stops at the first
    // missing number, so altCount is 2 (settings 0 and 1) and setting 3 is never counted.
    cases.push_back(
        {"gap after setting 1",
         Uac2Device(
             false,
             Cat({Interface(1, 0, 0),
                  Setting2(1, 1, kRenderTerminal, 2, 2, 16, {Endpoint(0x01, 0x05, 196, 1)}),
                  Setting2(1, 3, kRenderTerminal, 2, 4, 24, {Endpoint(0x01, 0x05, 392, 1)})}),
             2),
         STATUS_SUCCESS, [](Harness& h) { EXPECT_EQ(h.Model().render->altCount, 2u); }});

    // Class 1.0 synch endpoints that cannot be tied to the data endpoint.
    cases.push_back(
        {"data endpoint without bSynchAddress",
         Uac1Device(false,
                    Cat({Interface(1, 0, 0),
                         Setting1(1, 1, kRenderTerminal, 1, FormatType1(2, 2, 16, {48000}),
                                  {Endpoint(0x01, 0x05, 196, 1), Endpoint1(0x81, 0x01, 3, 1)})}),
                    2),
         STATUS_SUCCESS, [](Harness& h) {
             // Endpoint, unlike Endpoint1, builds a descriptor without bSynchAddress. The 0x81
             // endpoint therefore cannot be tied to the data endpoint and is not taken as
             // feedback.
             const AltSetting& a = h.Model().render->alts[1];
             ASSERT_NE(a.dataEndpoint, nullptr);
             EXPECT_EQ(a.feedbackEndpoint, nullptr);
         }});
    // The data endpoint names 0x83, which this setting lacks, and the 0x81 endpoint that is
    // present is not taken in its place.
    cases.push_back(
        {"bSynchAddress names another endpoint",
         Uac1Device(
             false,
             Cat({Interface(1, 0, 0),
                  Setting1(1, 1, kRenderTerminal, 1, FormatType1(2, 2, 16, {48000}),
                           {Endpoint1(0x01, 0x05, 196, 1, 0x83), Endpoint1(0x81, 0x01, 3, 1)})}),
             2),
         STATUS_SUCCESS,
         [](Harness& h) { EXPECT_EQ(h.Model().render->alts[1].feedbackEndpoint, nullptr); }});
    // A data endpoint that names its own address is not accepted as its own feedback endpoint.
    cases.push_back(
        {"data endpoint naming itself as synch endpoint",
         Uac1Device(false,
                    Cat({Interface(1, 0, 0),
                         Setting1(1, 1, kRenderTerminal, 1, FormatType1(2, 2, 16, {48000}),
                                  {Endpoint1(0x01, 0x01, 196, 1, 0x01)})}),
                    2),
         STATUS_SUCCESS,
         [](Harness& h) { EXPECT_EQ(h.Model().render->alts[1].feedbackEndpoint, nullptr); }});

    // A data endpoint interval beyond anything USB allows: the geometry stays defined.
    cases.push_back(
        {"bInterval 255 on a class 1.0 data endpoint",
         Uac1Device(false,
                    Cat({Interface(1, 0, 0),
                         Setting1(1, 1, kRenderTerminal, 1, FormatType1(2, 2, 16, {48000}),
                                  {Endpoint1(0x01, 0x09, 192, 255)})}),
                    2),
         STATUS_SUCCESS, [](Harness& h) {
             ULONG channels = 0, bits = 0, urb = 0;
             EXPECT_EQ(
                 h.Model().SelectStreamingFormat(false, 2, 16, 48000, 1, &channels, &bits, &urb),
                 STATUS_SUCCESS);
             // Full speed: one packet per frame whatever bInterval says.
             EXPECT_EQ(h.Model().slotsPerPacket, 1u);
             // At 48 kHz a 1 ms frame holds 48 frames of 2 channels times 2 bytes, which is 192
             // bytes, whatever bInterval claims.
             EXPECT_EQ(h.Model().render->bytesPerPacket, 48u * 4);
         }});
    cases.push_back(
        {"bInterval 255 on a high-speed class 1.0 data endpoint",
         Uac1Device(true,
                    Cat({Interface(1, 0, 0),
                         Setting1(1, 1, kRenderTerminal, 1, FormatType1(2, 2, 16, {48000}),
                                  {Endpoint1(0x01, 0x09, 192, 255)})}),
                    2),
         STATUS_SUCCESS, [](Harness& h) {
             ULONG channels = 0, bits = 0, urb = 0;
             EXPECT_EQ(
                 h.Model().SelectStreamingFormat(false, 2, 16, 48000, 1, &channels, &bits, &urb),
                 STATUS_SUCCESS);
             // At high speed the interval does count: the packet spans 32768 microframe slots.
             // 32768 slots × 6 frames per slot × 4 bytes is 786432 bytes, which still fits a
             // ULONG.
             EXPECT_EQ(h.Model().slotsPerPacket, 32768u);
             EXPECT_EQ(h.Model().render->bytesPerPacket, 32768u * 6 * 4);
         }});
    // EP_GENERAL too short to hold bmAttributes is ignored.
    cases.push_back(
        {"EP_GENERAL of 3 bytes",
         Uac1Device(false,
                    Cat({Interface(1, 0, 0), Interface(1, 1, 1), AsGeneral1(kCaptureTerminal, 1),
                         FormatType1(1, 2, 16, {48000}), Endpoint1(0x82, 0x0D, 96, 1),
                         Desc({0x25, 0x01})}),
                    2),
         STATUS_SUCCESS,
         [](Harness& h) { EXPECT_EQ(h.Model().capture->alts[1].dataEndpointGeneral, nullptr); }});
    return cases;
}

// Each case gets its own Harness, so no state from one case reaches the next. SCOPED_TRACE tags
// any failure with the case name.
TEST(MalformedDescriptors, SkippedOrRefused) {
    for (MalformedCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        Harness h(c.spec);
        NTSTATUS status = h.Start();
        EXPECT_EQ(status, c.start);
        // Checks read the configured model, so Configure must succeed first. A case without a
        // check stops after the status compare.
        if (NT_SUCCESS(status) && c.check) {
            ASSERT_EQ(h.Model().Configure(), STATUS_SUCCESS);
            c.check(h);
        }
    }
}

// Offset of the nth (from 0) descriptor of a type (and subtype when >= 0).
size_t OffsetOf(const Bytes& config, uint8_t type, int subtype, int nth) {
    // Walks descriptors by their bLength. Requiring bLength >= 2 stops on a zero or one length
    // that would loop forever, and p + 2 <= size keeps the type byte inside the buffer.
    for (size_t p = 0; p + 2 <= config.size() && config[p] >= 2; p += config[p]) {
        // nth is counted down only when both type and subtype match, because && stops early. For
        // example, nth 2 returns the third match.
        if (config[p + 1] == type && (subtype < 0 || config[p + 2] == subtype) && nth-- == 0) {
            return p;
        }
    }
    // A missing descriptor fails the test, but the function still returns 0 so the caller has an
    // offset to work with.
    ADD_FAILURE() << "descriptor not found";
    return 0;
}

// The core layer refuses a configuration whose lengths do not add up, so these
// corrupt the model's own copy after a good start and parse the interface again.
TEST(MalformedDescriptors, ParseStaysInsideACorruptedBuffer) {
    // Settings 1 and 2 each carry one endpoint. Each corruption below is judged by whether setting
    // 1 keeps its endpoint and setting 2 its EP_GENERAL.
    const Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting2(1, 1, kRenderTerminal, 2, 2, 16, {Endpoint(0x01, 0x05, 196, 1)}),
        Setting2(1, 2, kRenderTerminal, 2, 4, 24, {Endpoint(0x01, 0x05, 392, 1)}),
    });
    const sim::DeviceSpec spec = Uac2Device(false, streaming, 2);
    const Bytes& config = spec.configuration;
    const size_t formatOfSetting1 = OffsetOf(config, 0x24, 0x02, 0);
    const size_t endpointOfSetting1 = OffsetOf(config, 0x05, -1, 0);
    // Interface descriptors are counted from the start of the whole configuration, so index 2 is
    // the third interface descriptor, taken as streaming setting 1.
    const size_t setting1 = OffsetOf(config, 0x04, -1, 2);
    // The second endpoint-general descriptor belongs to setting 2, and the next line asserts that
    // it ends exactly at the buffer's end.
    const size_t lastDescriptor = OffsetOf(config, 0x25, 0x01, 1);
    // Ensures the overrun case corrupts the final descriptor, so a length of 0xF0 there can only
    // point beyond the buffer.
    ASSERT_EQ(lastDescriptor + config[lastDescriptor], config.size());
    // Each case overwrites one byte and names the status ParseStreamingInterface must then return.
    // setting1 + 4 is bNumEndpoints in a standard interface descriptor.
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
        NTSTATUS expected;
    } cases[] = {
        // The walk stops at a zero length: setting 1 loses its endpoint.
        {"zero bLength before the endpoint", formatOfSetting1, 0, STATUS_NOT_SUPPORTED},
        // A short endpoint shifts the walk onto wMaxPacketSize's high byte (0).
        {"endpoint bLength 5", endpointOfSetting1, 5, STATUS_NOT_SUPPORTED},
        // The last descriptor reaching past the end is not taken.
        {"last descriptor overruns", lastDescriptor, 0xF0, STATUS_SUCCESS},
        // More endpoints declared than present: the one present is used.
        {"bNumEndpoints too large", setting1 + 4, 3, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(spec);
        ASSERT_EQ(h.Start(), STATUS_SUCCESS);
        // The model's own configuration copy is written directly after Start, so the core layer's
        // length checks have already passed.
        PUCHAR buffer = reinterpret_cast<PUCHAR>(h.Model().GetConfigurationDescriptor());
        // Ties the buffer to the spec's length, so every offset computed from the spec lies inside
        // it before the write.
        ASSERT_EQ(h.Model().GetConfigurationLength(), config.size());
        buffer[c.offset] = c.value;
        // A separately allocated interface is parsed, leaving the model's own render interface out
        // of it; it is freed at the end of each case.
        StreamingInterface* si = AllocateStreamingInterface();
        ASSERT_NE(si, nullptr);
        si->interfaceNumber = 1;
        EXPECT_EQ(h.Model().ParseStreamingInterface(si), c.expected);
        if (NT_SUCCESS(c.expected)) {
            // Success cases still see all three settings, with setting 1's endpoint at address
            // 0x01.
            EXPECT_EQ(si->altCount, 3u);
            ASSERT_NE(si->alts, nullptr);
            ASSERT_NE(si->alts[1].dataEndpoint, nullptr);
            EXPECT_EQ(si->alts[1].dataEndpoint->bEndpointAddress, 0x01);
            EXPECT_NE(si->alts[2].dataEndpoint, nullptr);
            // Setting 2's EP_GENERAL is missing only when the last descriptor was the one
            // corrupted. In the bNumEndpoints case it is still found.
            EXPECT_EQ(si->alts[2].dataEndpointGeneral == nullptr, c.offset == lastDescriptor);
        } else {
            // A refused parse leaves no settings array behind.
            EXPECT_EQ(si->alts, nullptr);
        }
        FreeStreamingInterface(si);
    }
}

} // namespace
} // namespace formats_test
