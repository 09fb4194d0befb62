// The device list against the simulated driver: which devices it lists, the
// format ranges it reads from their pins, selection by instance id, and what
// a device removed between listing and opening leaves.
#include "leak_check.h"

#include "kslib/cdevinfo.h"

#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Lowers only ASCII A to Z by adding 32; every other character, digits and separators included, is
// kept.
std::u16string Lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z')
            c = (char16_t)(c + 32);
    return s;
}

// The pin's audio ranges as the filter reports them, read with raw requests
// (not through the layer under test).
std::vector<KSDATARANGE_AUDIO> RawRanges(HANDLE filter, ULONG pin) {
    KSP_PIN request = {};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = KSPROPERTY_PIN_DATARANGES;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pin;
    // The reply is a KSMULTIPLE_ITEM header followed by the ranges. It stays zero-filled if the
    // request fails, which makes Count 0 and the result empty.
    std::vector<BYTE> reply(4096);
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), reply.data(),
                                (DWORD)reply.size(), &got, nullptr));
    std::vector<KSDATARANGE_AUDIO> out;
    KSMULTIPLE_ITEM item;
    memcpy(&item, reply.data(), sizeof(item));
    size_t at = sizeof(item);
    for (ULONG i = 0; i < item.Count; ++i) {
        KSDATARANGE_AUDIO r;
        // Each entry is read as a full audio range, whatever its own FormatSize says.
        memcpy(&r, reply.data() + at, sizeof(r));
        out.push_back(r);
        // Entries sit on 8-byte boundaries: a range of 64 + 5 * 4 = 84 bytes advances 88.
        at += (r.DataRange.FormatSize + 7) & ~7u;
    }
    return out;
}

// The range summary the list must show for one direction of a filter,
// computed from the raw ranges of the pins that direction opens.
FormatRange Expected(LPCWSTR path, bool capture) {
    HANDLE filter = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(filter, INVALID_HANDLE_VALUE);
    // Channels and both maxima start at 0 and both minima at 0xFFFFFFFF, so the first matching
    // range sets every bound.
    FormatRange r = {0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0};
    KSP_PIN request = {};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = KSPROPERTY_PIN_CTYPES;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    ULONG pins = 0;
    DWORD got = 0;
    // On failure pins stays 0, no pin is visited, and the result is all zero.
    DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &pins, 4, &got, nullptr);
    bool any = false;
    for (ULONG p = 0; p < pins; ++p) {
        ULONG flow = 0, comm = 0;
        request.PinId = p;
        request.Property.Id = KSPROPERTY_PIN_DATAFLOW;
        DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &flow, 4, &got,
                        nullptr);
        request.Property.Id = KSPROPERTY_PIN_COMMUNICATION;
        DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &comm, 4, &got,
                        nullptr);
        // Only pins a client can connect to count. Capture means data leaves the filter (OUT),
        // render means it enters (IN).
        if ((comm != KSPIN_COMMUNICATION_SINK && comm != KSPIN_COMMUNICATION_BOTH) ||
            flow != (capture ? (ULONG)KSPIN_DATAFLOW_OUT : (ULONG)KSPIN_DATAFLOW_IN))
            continue;
        for (const KSDATARANGE_AUDIO& a : RawRanges(filter, p)) {
            any = true;
            r.channels = std::max<ULONG>(r.channels, a.MaximumChannels);
            r.minBits = std::min<ULONG>(r.minBits, a.MinimumBitsPerSample);
            r.maxBits = std::max<ULONG>(r.maxBits, a.MaximumBitsPerSample);
            r.minRate = std::min<ULONG>(r.minRate, a.MinimumSampleFrequency);
            r.maxRate = std::max<ULONG>(r.maxRate, a.MaximumSampleFrequency);
        }
    }
    CloseHandle(filter);
    // A direction with no matching range shows all zero, not the starting sentinels.
    return any ? r : FormatRange{0, 0, 0, 0, 0};
}

void ExpectRange(const FormatRange& got, const FormatRange& want) {
    // Fields are compared one at a time so a mismatch names the field.
    EXPECT_EQ(got.channels, want.channels);
    EXPECT_EQ(got.minBits, want.minBits);
    EXPECT_EQ(got.maxBits, want.maxBits);
    EXPECT_EQ(got.minRate, want.minRate);
    EXPECT_EQ(got.maxRate, want.maxRate);
}

class DeviceList : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        // Each test sees only the debug lines it causes itself.
        plat_user_debug_clear();
    }
    void TearDown() override {
        // Unplugs every device by destroying it before the leak check runs.
        devices.clear();
        LeakCheckedTest::TearDown();
    }
    world::Device* Plug(world::DeviceOptions options) {
        std::string error;
        auto d = world::Device::Plug(options, &error);
        // The reason a plug failed is printed with the failure.
        EXPECT_NE(d, nullptr) << error;
        devices.push_back(std::move(d));
        // The pointer stays valid until TearDown clears the vector.
        return devices.back().get();
    }
    // Two supported devices (the second at full speed, so its rates differ),
    // one of another vendor, one the driver refuses.
    void PlugFour() {
        world::DeviceOptions a;
        a.description = u"Talvo DAC A";
        first = Plug(a);
        world::DeviceOptions b;
        // The second supported product id.
        b.pid = 0x0202;
        // Full speed gives this device lower rates than the first, which lets the test tell the
        // two apart by range.
        b.highSpeed = false;
        b.explicitFeedback = false;
        b.description = u"Talvo DAC B";
        second = Plug(b);
        world::DeviceOptions other;
        // A vendor that is not in the supported list.
        other.vid = 0x1234;
        other.pid = 0x0201;
        other.description = u"Another maker's DAC";
        foreign = Plug(other);
        world::DeviceOptions refused;
        // Started() must report false for this one, so the driver does not start it.
        refused.refuseStart = true;
        refused.description = u"Refused";
        refusedDevice = Plug(refused);
        // ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
        // stop the test.
        ASSERT_TRUE(first->Started());
        ASSERT_TRUE(second->Started());
        ASSERT_TRUE(foreign->Started());
        ASSERT_FALSE(refusedDevice->Started());
    }
    std::vector<std::unique_ptr<world::Device>> devices;
    world::Device *first = nullptr, *second = nullptr, *foreign = nullptr, *refusedDevice = nullptr;
};

TEST_F(DeviceList, ListsExactlyTheSupportedDevicesWithTheirPinsRanges) {
    // The build's default: the two products of the simulated maker.
    ASSERT_EQ(std::u16string(supportedHardwareIds[0]), u"USB\\VID_2E5A&PID_0201&MI_00");
    ASSERT_EQ(std::u16string(supportedHardwareIds[1]), u"USB\\VID_2E5A&PID_0202&MI_00");
    // The list of supported ids ends with a null entry.
    ASSERT_EQ(supportedHardwareIds[2], nullptr);
    ASSERT_NO_FATAL_FAILURE(PlugFour());
    CDevInfo list;
    ASSERT_TRUE(list.makeActiveDeviceList());
    // The debug output goes with the failure so a skipped device can be traced.
    ASSERT_EQ(list.RecordCount(), 2u) << plat_user_debug_output();
    // The other-vendor and the refused devices add no filter and no record.
    ASSERT_EQ(list.FilterCount(), 2u);
    const world::Device* expected[] = {first, second};
    const char16_t* names[] = {u"Talvo DAC A", u"Talvo DAC B"};
    for (LONG i = 0; i < 2; ++i) {
        DeviceRecord* r = list.getDeviceRecord(i);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::u16string(r->hwid), expected[i]->InstanceId());
        EXPECT_EQ(std::u16string(r->devName), names[i]);
        EXPECT_FALSE(r->CurrentSelect);
        // Filter i corresponds to record i.
        CKsAudFilter2* filter = list.filters.At(i);
        SCOPED_TRACE(plat_user_narrow(filter->devicePath));
        // Expected reads the same filter with raw requests, so the list's summary is checked
        // against the driver directly.
        ExpectRange(r->renderRange, Expected(filter->devicePath, false));
        ExpectRange(r->captureRange, Expected(filter->devicePath, true));
    }
    // The high-speed device offers 192 kHz, the full-speed one 96 kHz.
    EXPECT_EQ(list.getDeviceRecord(0)->renderRange.maxRate, 192000u);
    EXPECT_EQ(list.getDeviceRecord(1)->renderRange.maxRate, 96000u);
    EXPECT_EQ(list.getDeviceRecord(0)->renderRange.channels, 2u);
    // Indexes outside 0 to 1 yield null rather than a record.
    EXPECT_EQ(list.getDeviceRecord(2), nullptr);
    EXPECT_EQ(list.getDeviceRecord(-1), nullptr);
    // Nothing but the entry lines is written with the shipped mask.
    EXPECT_EQ(plat_user_debug_output(), "");
}

TEST_F(DeviceList, SelectsByInstanceIdInAnyLetterCaseAndOnlyExactlyWhenListed) {
    ASSERT_NO_FATAL_FAILURE(PlugFour());
    CDevInfo list;
    list.makeActiveDeviceList();
    ASSERT_EQ(list.RecordCount(), 2u);
    EXPECT_EQ(list.getCurrentSelected(), nullptr);
    std::u16string id = second->InstanceId();
    // Makes sure the lowered id really differs, so the next call tests case-insensitive matching.
    ASSERT_NE(Lower(id), id); // the bus reports upper case
    EXPECT_TRUE(list.setCurrentSelectedByDeviceInstanceId(Lower(id).c_str()));
    EXPECT_EQ(list.getCurrentSelected(), list.filters.At(1));
    EXPECT_FALSE(list.getDeviceRecord(0)->CurrentSelect);
    EXPECT_TRUE(list.getDeviceRecord(1)->CurrentSelect);
    // Preset to -5 so a write by the getter can be seen; it is checked again after the failing
    // call below.
    LONG index = -5;
    EXPECT_TRUE(list.getCurrentSelectedIndex(&index));
    EXPECT_EQ(index, 1);
    WCHAR buffer[128] = {};
    // Copies the selected device's instance id into the buffer, in its original upper case.
    list.getCurrentSelectedInstanceId(buffer);
    EXPECT_EQ(std::u16string(buffer), id);

    // Listed-only selection compares exactly.
    EXPECT_FALSE(list.setCurrentSelectedIfListed(Lower(first->InstanceId()).c_str()));
    // The failed exact match left the earlier selection in place.
    EXPECT_EQ(list.getCurrentSelected(), list.filters.At(1));
    EXPECT_TRUE(list.setCurrentSelectedIfListed(first->InstanceId().c_str()));
    EXPECT_EQ(list.getCurrentSelected(), list.filters.At(0));

    // -1 and 2 fall just outside a list of two.
    for (LONG bad : {-1L, 2L})
        EXPECT_FALSE(list.setCurrentSelectedByIndex(bad)) << bad;
    EXPECT_TRUE(list.setCurrentSelectedByIndex(1));
    EXPECT_EQ(list.getCurrentSelected(), list.filters.At(1));

    // An id that is not present clears every flag.
    EXPECT_FALSE(list.setCurrentSelectedByDeviceInstanceId(foreign->InstanceId().c_str()));
    // After failing, the call left no record flagged, as the getter below confirms.
    EXPECT_FALSE(list.getDeviceRecord(0)->CurrentSelect);
    EXPECT_FALSE(list.getDeviceRecord(1)->CurrentSelect);
    index = -5;
    EXPECT_FALSE(list.getCurrentSelectedIndex(&index));
    // A false return leaves the index untouched.
    EXPECT_EQ(index, -5);
    EXPECT_FALSE(list.setCurrentSelectedByDeviceInstanceId(nullptr));
    // The null id is refused and leaves this line in the debug output.
    EXPECT_NE(plat_user_debug_output().find(
                  "CDevInfo::setCurrentSelectedByDeviceInstanceId() / bad parameter\n"),
              std::string::npos);

    // A new pass forgets the selection.
    list.makeActiveDeviceList();
    // The selection from before the new pass is gone.
    EXPECT_EQ(list.getCurrentSelected(), nullptr);
}

TEST_F(DeviceList, SelectedDeviceUnpluggedBeforeItsPinOpensIsGoneFromTheNextPass) {
    ASSERT_NO_FATAL_FAILURE(PlugFour());
    CDevInfo list;
    list.makeActiveDeviceList();
    ASSERT_TRUE(list.setCurrentSelectedByDeviceInstanceId(first->InstanceId().c_str()));
    CKsAudFilter2* selected = list.getCurrentSelected();
    // Unplugged after listing, so the filter the list still holds points at a device that is gone.
    first->Unplug();
    // PCM, 2 channels at 48000 Hz, 16 bits: block align 2 * 2 = 4 bytes, and 48000 * 4 = 192000
    // bytes per second.
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
    // Opening a pin on the vanished device gives null.
    EXPECT_EQ(selected->OpenRenderPinForFormat(&format), nullptr);
    list.makeActiveDeviceList();
    ASSERT_EQ(list.RecordCount(), 1u);
    EXPECT_EQ(std::u16string(list.getDeviceRecord(0)->hwid), second->InstanceId());
    // The new pass cleared the selection of the removed device.
    EXPECT_EQ(list.getCurrentSelected(), nullptr);
    EXPECT_FALSE(list.setCurrentSelectedByDeviceInstanceId(first->InstanceId().c_str()));
    EXPECT_TRUE(list.setCurrentSelectedByDeviceInstanceId(second->InstanceId().c_str()));
}

TEST_F(DeviceList, NoSupportedDeviceGivesAnEmptyListAndTheSelectionError) {
    world::DeviceOptions other;
    other.vid = 0x1234;
    Plug(other);
    CDevInfo list;
    // No supported device means EnumFilters finds no filter.
    EXPECT_FALSE(list.EnumFilters());
    list.makeActiveDeviceList();
    EXPECT_EQ(list.RecordCount(), 0u);
    EXPECT_FALSE(list.setCurrentSelectedByDeviceInstanceId(u"USB\\VID_2E5A&PID_0201&MI_00\\X"));
    // The failed selection on the empty list writes exactly this one line.
    EXPECT_EQ(plat_user_debug_output(), ".\\cdevinfo(424):error\n");
}

TEST_F(DeviceList, DeviceWithoutDescriptionIsSkippedWithItsErrorLine) {
    world::DeviceOptions a;
    a.description = u"";
    Plug(a);
    world::DeviceOptions b;
    b.pid = 0x0202;
    Plug(b);
    CDevInfo list;
    list.makeActiveDeviceList();
    // The device without a description is left out and the other one is listed.
    EXPECT_EQ(list.RecordCount(), 1u);
    EXPECT_EQ(plat_user_debug_output(), "error.\\cdevinfo(281):error\n");
}

TEST_F(DeviceList, LongDescriptionIsCutInTheRecordButKeptInTheFilter) {
    world::DeviceOptions a;
    a.description = std::u16string(300, u'x');
    Plug(a);
    CDevInfo list;
    list.makeActiveDeviceList();
    ASSERT_EQ(list.RecordCount(), 1u);
    // The record keeps 127 of the 300 characters.
    EXPECT_EQ(std::u16string(list.getDeviceRecord(0)->devName), std::u16string(127, u'x'));
    // The filter keeps 259, more than the record does.
    EXPECT_EQ(std::u16string(list.filters.At(0)->friendlyName), std::u16string(259, u'x'));
}

} // namespace
