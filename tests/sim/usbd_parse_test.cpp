// The USB driver library's parsers and request builder, including descriptor
// sets a broken or hostile device could send. Every buffer is a heap block of
// exactly its size, so a read past it fails under AddressSanitizer.
#include <usbdlib.h>
#include <wdm.h>

#include "sim/usb/descriptor_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Exactly-sized heap copy of a descriptor set.
struct ExactBuffer {
    // An empty set still gets a one-byte block so that data is never a zero-length array, while
    // size stays 0 and bounds every loop over the set.
    explicit ExactBuffer(const std::vector<uint8_t>& bytes)
        : size(bytes.size()), data(new uint8_t[bytes.size() ? bytes.size() : 1]) {
        // The copy is skipped for an empty set because there are no bytes to copy and bytes.data()
        // may then be null.
        if (!bytes.empty())
            memcpy(data.get(), bytes.data(), bytes.size());
    }
    PUSB_CONFIGURATION_DESCRIPTOR config() {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data.get());
    }
    // Returns -1 for a null result, so each expectation can compare "not found" and a found offset
    // as the same integer type.
    ptrdiff_t OffsetOf(const void* p) const {
        return p ? static_cast<const uint8_t*>(p) - data.get() : -1;
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// Layout traced through the builder: 9-byte configuration header, interface 0 at 9, a 9-byte
// class-specific block at 18, interface 1 setting 0 at 27, setting 1 at 36, then two 7-byte
// endpoints at 45 and 52, 59 bytes in all. Judging by the matches below, the Interface arguments
// are number, setting, endpoint count, class and subclass.
std::vector<uint8_t> TwoInterfaces() {
    sim::ConfigBuilder c;
    c.Interface(0, 0, 0, 1, 1);
    c.Append(sim::desc::AcBlock2({}, 0x08));
    c.Interface(1, 0, 0, 1, 2);
    c.Interface(1, 1, 2, 1, 2);
    c.Endpoint(0x01, 0x05, 392, 1);
    c.Endpoint(0x81, 0x11, 4, 4);
    return c.Build();
}

} // namespace

TEST(UsbdParse, FindsInterfacesByEveryField) {
    ExactBuffer b(TwoInterfaces());
    PUSB_CONFIGURATION_DESCRIPTOR cd = b.config();
    // Offsets: config 0, if0 9, CS 18, if1/0 27, if1/1 36, ep 45, ep 52.
    EXPECT_EQ(b.OffsetOf(USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 1, -1, -1, -1)), 36);
    // Matching by class 1 and subclass 2 alone returns the first such interface in buffer order,
    // which is setting 0 at 27 rather than setting 1 at 36.
    EXPECT_EQ(b.OffsetOf(USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, 1, 2, -1)), 27);
    EXPECT_EQ(b.OffsetOf(USBD_ParseConfigurationDescriptorEx(cd, cd, -1, 1, -1, -1, -1)), 36);
    EXPECT_EQ(b.OffsetOf(USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, 1, 1, 0)), 9);
    // Every other field matches interface 0, but protocol 5 does not, so one mismatched field is
    // enough to return null.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, 1, 1, 5), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, 2, 0, -1, -1, -1), nullptr);
    // A start position after a match (its end) finds the next one.
    uint8_t* p = b.data.get();
    // Offset 18 is the class-specific block, not an interface, so the search moves past it and
    // stops at the next interface descriptor, at 27.
    EXPECT_EQ(b.OffsetOf(USBD_ParseConfigurationDescriptorEx(cd, p + 18, -1, -1, 1, 2, -1)), 27);
    // The start position is itself a candidate: starting at 36, the end of the match at 27,
    // returns 36 and not a later interface.
    EXPECT_EQ(b.OffsetOf(USBD_ParseConfigurationDescriptorEx(cd, p + 36, -1, -1, 1, 2, -1)), 36);
    // Only endpoints follow offset 45, so no interface remains and the result is null.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, p + 45, -1, -1, -1, -1, -1), nullptr);
    // The two-argument form matches by interface number and setting only.
    EXPECT_EQ(b.OffsetOf(USBD_ParseConfigurationDescriptor(cd, 1, 0)), 27);
}

TEST(UsbdParse, DescriptorsByTypeFromAStartPosition) {
    ExactBuffer b(TwoInterfaces());
    uint8_t* p = b.data.get();
    const ULONG n = static_cast<ULONG>(b.size);
    EXPECT_EQ(b.OffsetOf(USBD_ParseDescriptors(p, n, p, USB_ENDPOINT_DESCRIPTOR_TYPE)), 45);
    EXPECT_EQ(b.OffsetOf(USBD_ParseDescriptors(p, n, p + 46, USB_ENDPOINT_DESCRIPTOR_TYPE)), -1)
        << "a start inside a descriptor is not a descriptor boundary: 46 reads bLength 5";
    EXPECT_EQ(b.OffsetOf(USBD_ParseDescriptors(p, n, p + 52, USB_ENDPOINT_DESCRIPTOR_TYPE)), 52);
    EXPECT_EQ(b.OffsetOf(USBD_ParseDescriptors(p, n, p + 9, -1)), 9);
    // Offset 19 lies inside the block that begins at 18, so no descriptor of type 0x24 is found
    // from there.
    EXPECT_EQ(b.OffsetOf(USBD_ParseDescriptors(p, n, p + 19, 0x24)), -1);
    // A start at or past TotalLength, or before the buffer, returns null without reading.
    EXPECT_EQ(USBD_ParseDescriptors(p, n, p + n, -1), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(p, n, p - 1, -1), nullptr);
    // TotalLength bounds the walk even when the buffer goes on.
    EXPECT_EQ(USBD_ParseDescriptors(p, 50, p, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
    // The first endpoint spans 45 to 52, so a total of 50 cuts it off, while a total of exactly 52
    // just covers it.
    EXPECT_EQ(b.OffsetOf(USBD_ParseDescriptors(p, 52, p, USB_ENDPOINT_DESCRIPTOR_TYPE)), 45);
}

TEST(UsbdParse, InterfaceLengthCoversItsEndpoints) {
    ExactBuffer b(TwoInterfaces());
    auto* alt1 = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(b.data.get() + 36);
    // The length runs from the interface descriptor up to the next interface descriptor or the
    // end: 9 + 7 + 7 = 23 for setting 1, reaching byte 59.
    EXPECT_EQ(USBD_GetInterfaceLength(alt1, b.data.get() + b.size), 9u + 7 + 7);
    auto* if0 = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(b.data.get() + 9);
    // Interface 0 stops at the next interface at 27, so its length is its own 9 bytes plus the
    // 9-byte class block, 18.
    EXPECT_EQ(USBD_GetInterfaceLength(if0, b.data.get() + b.size), 18u);
    // An end at 40 falls inside the 9-byte descriptor at 36, so the descriptor is not whole and
    // the length is 0.
    EXPECT_EQ(USBD_GetInterfaceLength(alt1, b.data.get() + 40), 0u);
}

TEST(UsbdConfigurationRequest, OneInterfaceInformationPerEntry) {
    ExactBuffer b(TwoInterfaces());
    PUSB_CONFIGURATION_DESCRIPTOR cd = b.config();
    USBD_INTERFACE_LIST_ENTRY list[3] = {
        {USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1), nullptr},
        {USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 1, -1, -1, -1), nullptr},
        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    // Pipes is a trailing array, so each interface record's fixed part is measured with
    // FIELD_OFFSET rather than sizeof.
    const size_t infoHead = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
    // Expected URB size: the select-configuration header up to its first Interface, plus a bare
    // record for interface 0, which has no endpoints, plus a record with two pipes for interface
    // 1, setting 1.
    const size_t expected = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface) + infoHead +
                            infoHead + 2 * sizeof(USBD_PIPE_INFORMATION);
    EXPECT_EQ(urb->UrbHeader.Length, expected);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, cd);

    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->Length, infoHead);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
    // Records are packed back to back, so the second record starts right after the first record's
    // infoHead bytes.
    auto* second = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(
        reinterpret_cast<uint8_t*>(list[0].Interface) + infoHead);
    ASSERT_EQ(list[1].Interface, second);
    EXPECT_EQ(second->InterfaceNumber, 1);
    EXPECT_EQ(second->AlternateSetting, 1);
    EXPECT_EQ(second->NumberOfPipes, 2u);
    EXPECT_EQ(second->Length, infoHead + 2 * sizeof(USBD_PIPE_INFORMATION));
    // Each pipe receives the default maximum transfer size.
    EXPECT_EQ(second->Pipes[1].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    ExFreePool(urb);

    USBD_INTERFACE_LIST_ENTRY empty[1] = {{nullptr, nullptr}};
    // An empty interface list yields no request.
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, empty), nullptr);
    // A valid interface descriptor that lies outside the configuration buffer is rejected.
    uint8_t elsewhere[9] = {9, 4, 0, 0, 0, 1, 1, 0, 0};
    USBD_INTERFACE_LIST_ENTRY outside[2] = {
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(elsewhere), nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, outside), nullptr);
}

// ---- malformed descriptor sets ------------------------------------------------------------

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // The field comments give offsets from the start of the whole set, including the 9-byte
    // configuration header.
    int interfaceAt; // offset of the first interface descriptor found, -1 none
    int endpointAt;  // offset of the first endpoint descriptor found, -1 none
};

class MalformedSets : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedSets, NoReadOutsideTheSetAndOnlyWholeDescriptors) {
    const MalformedCase& c = GetParam();
    ExactBuffer b(c.bytes);
    PUSB_CONFIGURATION_DESCRIPTOR cd = b.config();
    uint8_t* begin = b.data.get();
    // The parsers trust wTotalLength to describe the buffer, as the driver's copy
    // does; every case keeps wTotalLength within the bytes it has.
    const size_t total = std::min<size_t>(b.size, cd->wTotalLength);

    EXPECT_EQ(b.OffsetOf(USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1)),
              c.interfaceAt);
    EXPECT_EQ(
        b.OffsetOf(USBD_ParseDescriptors(begin, (ULONG)total, begin, USB_ENDPOINT_DESCRIPTOR_TYPE)),
        c.endpointAt);

    // Every start position and every type: results lie wholly inside the set.
    for (size_t start = 0; start < b.size; ++start) {
        for (LONG type : {-1, 1, 2, 4, 5, 0x24}) {
            PUSB_COMMON_DESCRIPTOR d =
                USBD_ParseDescriptors(begin, (ULONG)total, begin + start, type);
            if (d) {
                ptrdiff_t at = b.OffsetOf(d);
                // A length below 2 can never be a descriptor, and a zero length would stop the
                // walk from advancing.
                EXPECT_GE(d->bLength, 2);
                EXPECT_LE(at + d->bLength, (ptrdiff_t)total) << "start " << start;
            }
        }
        PUSB_INTERFACE_DESCRIPTOR i =
            USBD_ParseConfigurationDescriptorEx(cd, begin + start, -1, -1, -1, -1, -1);
        if (i) {
            EXPECT_GE(i->bLength, sizeof(USB_INTERFACE_DESCRIPTOR));
            EXPECT_LE(b.OffsetOf(i) + i->bLength, (ptrdiff_t)total);
            USBD_INTERFACE_LIST_ENTRY list[2] = {{i, nullptr}, {nullptr, nullptr}};
            PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
            ASSERT_NE(urb, nullptr);
            // The pipe count follows bNumEndpoints even when fewer endpoints follow, as in the
            // case with 255 declared.
            EXPECT_EQ(list[0].Interface->NumberOfPipes, i->bNumEndpoints);
            ExFreePool(urb);
            // The result is not checked; the call is there so that AddressSanitizer catches any
            // read past the set.
            USBD_GetInterfaceLength(i, begin + total);
        }
    }
}

namespace {

// Prepends a 9-byte configuration header and writes wTotalLength little-endian into bytes 2 and 3.
// Example: a 16-byte body gives a total of 25, so out[2] is 25 and out[3] is 0, unless
// totalOverride replaces that total.
std::vector<uint8_t> Config(std::vector<uint8_t> body, int totalOverride = -1) {
    static const uint8_t kHeader[9] = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    std::vector<uint8_t> out(sizeof(kHeader) + body.size());
    std::copy(kHeader, kHeader + sizeof(kHeader), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + sizeof(kHeader));
    size_t total = totalOverride >= 0 ? (size_t)totalOverride : out.size();
    out[2] = (uint8_t)total;
    out[3] = (uint8_t)(total >> 8);
    return out;
}

} // namespace

// A bLength of 0 or 1 ends the walk, so the valid interface after the 1-byte descriptor is never
// reached. A 4-byte interface is skipped and the full one at 13 is found. A total of 14 cuts the
// interface at 9, which needs bytes up to 18.
INSTANTIATE_TEST_SUITE_P(
    All, MalformedSets,
    ::testing::Values(
        MalformedCase{"well_formed", Config({9, 4, 0, 0, 1, 1, 1, 0, 0, 7, 5, 1, 5, 8, 0, 1}), 9,
                      18},
        MalformedCase{"zero_length_before_interface",
                      Config({0, 4, 0, 0, 1, 1, 1, 0, 0, 7, 5, 1, 5, 8, 0, 1}), -1, -1},
        MalformedCase{"length_one", Config({1, 4, 9, 4, 0, 0, 0, 1, 1, 0, 0}), -1, -1},
        MalformedCase{"interface_past_the_end", Config({9, 4, 0, 0, 1, 1, 1, 0}), -1, -1},
        MalformedCase{"endpoint_past_the_end", Config({9, 4, 0, 0, 1, 1, 1, 0, 0, 7, 5, 1, 5}), 9,
                      -1},
        MalformedCase{"endpoint_length_255",
                      Config({9, 4, 0, 0, 1, 1, 1, 0, 0, 255, 5, 1, 5, 8, 0, 1}), 9, -1},
        MalformedCase{"truncated_interface_skipped",
                      Config({4, 4, 0, 0, 9, 4, 1, 0, 0, 1, 2, 0, 0}), 13, -1},
        MalformedCase{"total_length_cuts_interface",
                      Config({9, 4, 0, 0, 1, 1, 1, 0, 0, 7, 5, 1, 5, 8, 0, 1}, 14), -1, -1},
        MalformedCase{"total_length_below_header", Config({9, 4, 0, 0, 0, 1, 1, 0, 0}, 2), -1, -1},
        MalformedCase{"odd_trailing_byte", Config({9, 4, 0, 0, 0, 1, 1, 0, 0, 7}), 9, -1},
        MalformedCase{"many_endpoints_declared",
                      Config({9, 4, 0, 0, 255, 1, 1, 0, 0, 7, 5, 1, 5, 8, 0, 1}), 9, 18}),
    [](const auto& info) { return std::string(info.param.name); });
