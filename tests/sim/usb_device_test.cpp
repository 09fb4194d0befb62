// The simulated device answering URBs: descriptors, configuration and
// interface selection, class requests of both versions, the control log,
// fault injection and the host-controller checks.
#include "sim/usb/usb_device.h"
#include "test_devices.h"
#include "urb_helpers.h"

#include <gtest/gtest.h>
#include <wdm.h>

#include <string>

using namespace simtest;

namespace {

// Configures the device with alternate setting 0 of every interface, the way
// the driver does, and returns the configuration handle.
USBD_CONFIGURATION_HANDLE Configure(sim::UsbDevice& device) {
    // Parsing works on a copy of the configuration descriptor, so the device's own spec is never
    // touched.
    std::vector<uint8_t> config = device.Spec().configuration;
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    // Walks interface numbers 0 up to bNumInterfaces - 1 at alternate setting 0. A number with no
    // descriptor is skipped, not added as a gap.
    for (LONG n = 0; n < cd->bNumInterfaces; ++n) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cd, cd, n, 0, -1, -1, -1);
        if (d)
            list.push_back({d, nullptr});
    }
    // USBD_CreateConfigurationRequestEx needs the list to end in a null entry.
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
    EXPECT_NE(urb, nullptr);
    if (!urb)
        return nullptr;
    // With a null callback SubmitUrb is used synchronously. Select-configuration completes at once
    // with STATUS_SUCCESS.
    EXPECT_EQ(device.SubmitUrb(urb, nullptr), STATUS_SUCCESS);
    // The handle lives in the URB, so it is copied out before ExFreePool releases it.
    USBD_CONFIGURATION_HANDLE handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(urb);
    return handle;
}

struct Selected {
    NTSTATUS status;
    std::vector<USBD_PIPE_INFORMATION> pipes;
};

// The default room of 4 pipes is more than any setting here declares. Callers pass 0 to test the
// no-room refusal.
Selected Select(sim::UsbDevice& device, USBD_CONFIGURATION_HANDLE handle, UCHAR number, UCHAR alt,
                ULONG room = 4) {
    UrbBuffer urb = SelectInterfaceUrb(handle, number, alt, room);
    Selected s;
    s.status = device.SubmitUrb(urb.get(), nullptr);
    const USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
    // Pipes are copied only on success. NumberOfPipes is not relied on after a refusal.
    if (NT_SUCCESS(s.status))
        s.pipes.assign(info.Pipes, info.Pipes + info.NumberOfPipes);
    return s;
}

struct Reply {
    NTSTATUS status;
    USBD_STATUS usbd;
    std::vector<uint8_t> data;
};

// Builds a class or vendor request through ClassUrb and submits it synchronously. It returns the
// NT status, the URB status and the data.
Reply Request(sim::UsbDevice& device, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue,
              USHORT wIndex, std::vector<uint8_t> data) {
    UrbBuffer urb = ClassUrb(bmRequestType, bRequest, wValue, wIndex, (USHORT)data.size(),
                             data.empty() ? nullptr : data.data());
    Reply r;
    r.status = device.SubmitUrb(urb.get(), nullptr);
    r.usbd = urb->UrbHeader.Status;
    // For IN requests the reply is cut to the TransferBufferLength the device reported, so a short
    // answer shows up as a shorter vector. OUT requests keep the data as sent.
    if (bmRequestType & 0x80)
        data.resize(urb->UrbControlVendorClassRequest.TransferBufferLength);
    r.data = data;
    return r;
}

// The buffer is filled with 0xEE so that any byte the device did not write stays visible.
Reply Get(sim::UsbDevice& device, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
          USHORT wLength) {
    return Request(device, bmRequestType, bRequest, wValue, wIndex,
                   std::vector<uint8_t>(wLength, 0xEE));
}

// Reads bytes little-endian from at: {0x44, 0xAC, 0x00} with bytes 3 gives 0xAC44, which is 44100.
// at() throws if the reply is shorter than asked.
uint32_t Le(const std::vector<uint8_t>& d, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint32_t(d.at(at + i)) << (8 * i);
    return v;
}

} // namespace

// ---- descriptors ------------------------------------------------------------------------

struct DescriptorCase {
    const char* name;
    UCHAR type;
    UCHAR index;
    ULONG requested;
    NTSTATUS status;
    ULONG delivered; // 0xFFFFFFFF: the whole descriptor
};

class DescriptorReads : public ::testing::TestWithParam<DescriptorCase> {};

// The expected bytes come from the spec for device and configuration descriptors. String index 2,
// "Test DAC", is 2 header bytes plus 8 UTF-16 characters, which makes 18.
TEST_P(DescriptorReads, DeliverMinOfRequestedAndActual) {
    const DescriptorCase& c = GetParam();
    sim::UsbDevice device(Uac2Spec());
    std::vector<uint8_t> expected;
    if (c.type == 1)
        expected = device.Spec().deviceDescriptor;
    else if (c.type == 2)
        expected = device.Spec().configuration;
    else if (c.index == 0)
        expected = {4, 3, 0x09, 0x04};
    else
        expected = {18, 3, 'T', 0, 'e', 0, 's', 0, 't', 0, ' ', 0, 'D', 0, 'A', 0, 'C', 0};

    // The buffer is 8 bytes longer than requested and filled with 0xEE, to catch any write beyond
    // the delivered length.
    std::vector<uint8_t> buffer(c.requested + 8, 0xEE);
    UrbBuffer urb = DescriptorUrb(c.type, c.index, c.type == 3 && c.index ? 0x0409 : 0,
                                  buffer.data(), c.requested);
    ASSERT_EQ(device.SubmitUrb(urb.get(), nullptr), c.status);
    // A stalled descriptor read must report USBD_STATUS_STALL_PID and deliver zero bytes.
    if (!NT_SUCCESS(c.status)) {
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
        EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 0u);
        return;
    }
    // For config_whole, 0xFFFFFFFF is replaced by the full configuration length, because 4096
    // requested exceeds it.
    ULONG delivered = c.delivered == 0xFFFFFFFF ? static_cast<ULONG>(expected.size()) : c.delivered;
    ASSERT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, delivered);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + delivered),
              std::vector<uint8_t>(expected.begin(), expected.begin() + delivered));
    // Nothing beyond the delivered bytes is touched.
    EXPECT_EQ(buffer[delivered], 0xEE);
}

// device_oversized asks for 64 bytes and gets 18. config_index1 fails because there is only one
// configuration. string_missing asks for index 7, which the spec does not define. A type 6 request
// is stalled by this device.
INSTANTIATE_TEST_SUITE_P(
    All, DescriptorReads,
    ::testing::Values(DescriptorCase{"device_full", 1, 0, 18, STATUS_SUCCESS, 18},
                      DescriptorCase{"device_first8", 1, 0, 8, STATUS_SUCCESS, 8},
                      DescriptorCase{"device_oversized", 1, 0, 64, STATUS_SUCCESS, 18},
                      DescriptorCase{"config_header", 2, 0, 9, STATUS_SUCCESS, 9},
                      DescriptorCase{"config_whole", 2, 0, 4096, STATUS_SUCCESS, 0xFFFFFFFF},
                      DescriptorCase{"config_index1", 2, 1, 9, STATUS_UNSUCCESSFUL, 0},
                      DescriptorCase{"langids", 3, 0, 4, STATUS_SUCCESS, 4},
                      DescriptorCase{"string_whole", 3, 2, 255, STATUS_SUCCESS, 18},
                      DescriptorCase{"string_header", 3, 2, 2, STATUS_SUCCESS, 2},
                      DescriptorCase{"string_missing", 3, 7, 255, STATUS_UNSUCCESSFUL, 0},
                      DescriptorCase{"qualifier", 6, 0, 10, STATUS_UNSUCCESSFUL, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule matches GET_DESCRIPTOR with wValue 0x0200 (configuration descriptor, index 0) and
// truncates the transfer to 5 bytes. The expectations show it fires on the first match only; the
// second identical read gets the whole descriptor.
TEST(DeviceFaults, ShortReadThenFullReadAndLog) {
    sim::UsbDevice device(Uac2Spec());
    sim::FaultRule rule;
    rule.bRequest = USB_REQUEST_GET_DESCRIPTOR;
    rule.wValue = 0x0200;
    rule.action = sim::FaultAction::ShortTransfer;
    rule.shortLength = 5;
    device.AddFault(rule);
    const size_t total = device.Spec().configuration.size();
    std::vector<uint8_t> buffer(total);

    UrbBuffer first = DescriptorUrb(2, 0, 0, buffer.data(), (ULONG)total);
    EXPECT_EQ(device.SubmitUrb(first.get(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(first->UrbControlDescriptorRequest.TransferBufferLength, 5u);
    UrbBuffer second = DescriptorUrb(2, 0, 0, buffer.data(), (ULONG)total);
    EXPECT_EQ(device.SubmitUrb(second.get(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(second->UrbControlDescriptorRequest.TransferBufferLength, total);

    // The log keeps the request's wLength, the full size asked for, separately from dataIn, the
    // bytes actually returned: 5 for the faulted read.
    auto log = device.ControlLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bmRequestType, 0x80);
    EXPECT_EQ(log[0].wValue, 0x0200);
    EXPECT_EQ(log[0].wLength, total);
    EXPECT_EQ(log[0].dataIn.size(), 5u);
    EXPECT_EQ(log[1].dataIn.size(), total);
}

// With only nth set, the rule stalls the second control request and nothing else. Its log entry
// records USBD_STATUS_STALL_PID.
TEST(DeviceFaults, NthRequestStallsOnlyThatOne) {
    sim::UsbDevice device(Uac2Spec());
    sim::FaultRule rule;
    rule.nth = 2;
    device.AddFault(rule);
    uint8_t b[18];
    NTSTATUS results[3];
    for (NTSTATUS& r : results) {
        UrbBuffer urb = DescriptorUrb(1, 0, 0, b, 18);
        r = device.SubmitUrb(urb.get(), nullptr);
    }
    EXPECT_EQ(results[0], STATUS_SUCCESS);
    EXPECT_EQ(results[1], STATUS_UNSUCCESSFUL);
    EXPECT_EQ(results[2], STATUS_SUCCESS);
    EXPECT_EQ(device.ControlLog()[1].status, USBD_STATUS_STALL_PID);
}

TEST(DeviceFaults, RemovalByRequestFailsItAndEverythingAfter) {
    sim::UsbDevice device(Uac2Spec());
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    Selected s = Select(device, handle, 1, 1);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    std::vector<uint8_t> data(784 * 8);
    UrbBuffer iso = IsoUrb(s.pipes[0].PipeHandle, false, data.data(), 8, 784);
    NTSTATUS completed = STATUS_PENDING;
    // The isochronous URB stays pending so the test can see how removal completes it through the
    // callback.
    ASSERT_EQ(device.SubmitUrb(iso.get(), [&](NTSTATUS st) { completed = st; }), STATUS_PENDING);

    sim::FaultRule rule;
    // The rule matches bmRequestType 0x41, a vendor request to an interface, and removes the
    // device when it arrives.
    rule.bmRequestType = 0x41;
    rule.action = sim::FaultAction::RemoveDevice;
    device.AddFault(rule);
    Reply vendor = Request(device, 0x41, 0, 0, 1, {});
    EXPECT_EQ(vendor.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(vendor.usbd, USBD_STATUS_DEVICE_GONE);
    // The removal fails the triggering request and also completes the queued isochronous URB with
    // STATUS_DEVICE_NOT_CONNECTED.
    EXPECT_EQ(completed, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(iso->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

    uint8_t b[18];
    UrbBuffer later = DescriptorUrb(1, 0, 0, b, 18);
    // Once removed, even a plain descriptor read is refused with USBD_STATUS_DEVICE_GONE.
    EXPECT_EQ(device.SubmitUrb(later.get(), nullptr), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(later->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
}

// ---- configuration and interfaces ----------------------------------------------------------

class PipeInformation : public ::testing::TestWithParam<bool> {};

// Runs once with a high-speed device and once with a full-speed one. Pipe details must come from
// the endpoint descriptors of alternate setting 1 of interface 1.
TEST_P(PipeInformation, FilledFromTheDescriptorsOfTheChosenSetting) {
    const bool highSpeed = GetParam();
    sim::UsbDevice device(Uac2Spec(highSpeed));
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(device.CurrentAlternate(0), 0);
    EXPECT_EQ(device.CurrentAlternate(1), 0);

    Selected s = Select(device, handle, 1, 1);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_EQ(s.pipes.size(), 2u);
    const USBD_PIPE_INFORMATION& out = s.pipes[0];
    EXPECT_EQ(out.EndpointAddress, 0x01);
    EXPECT_EQ(out.PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(out.Interval, 1);
    // wMaxPacketSize 0x0800 | 392: one additional transaction per microframe at high speed.
    EXPECT_EQ(out.MaximumPacketSize, highSpeed ? 784 : 392);
    const USBD_PIPE_INFORMATION& fb = s.pipes[1];
    EXPECT_EQ(fb.EndpointAddress, 0x81);
    EXPECT_EQ(fb.MaximumPacketSize, 4);
    // The feedback endpoint keeps its descriptor's packet size of 4 and interval of 4 at both
    // speeds.
    EXPECT_EQ(fb.Interval, 4);
    EXPECT_NE(out.PipeHandle, nullptr);
    EXPECT_NE(out.PipeHandle, fb.PipeHandle);
    EXPECT_EQ(device.CurrentAlternate(1), 1);

    // Selecting an interface also logs a standard SET_INTERFACE request to interface recipient
    // 0x01, with wValue set to the alternate setting and wIndex to the interface number.
    auto log = device.ControlLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().bmRequestType, 0x01);
    EXPECT_EQ(log.back().bRequest, USB_REQUEST_SET_INTERFACE);
    EXPECT_EQ(log.back().wValue, 1);
    EXPECT_EQ(log.back().wIndex, 1);
}

INSTANTIATE_TEST_SUITE_P(Speeds, PipeInformation, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "high" : "full"; });

TEST(SelectInterface, RefusalsKeepTheCurrentSetting) {
    sim::UsbDevice device(Uac2Spec());
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    Selected one = Select(device, handle, 1, 1);
    ASSERT_EQ(one.status, STATUS_SUCCESS);

    EXPECT_EQ(Select(device, handle, 1, 5).status, STATUS_INVALID_PARAMETER); // no such setting
    EXPECT_EQ(Select(device, handle, 4, 0).status, STATUS_INVALID_PARAMETER); // no such interface
    // Alternate setting 2 has one endpoint, so a request with room for zero pipes fails.
    EXPECT_FALSE(NT_SUCCESS(Select(device, handle, 1, 2, 0).status));         // no room for pipes
    int stale = 0;
    // The address of a local int is a configuration handle the device never issued.
    EXPECT_EQ(Select(device, &stale, 1, 2).status, STATUS_INVALID_PARAMETER);
    // None of the four refusals may change the current setting, which stays at 1.
    EXPECT_EQ(device.CurrentAlternate(1), 1);

    // The pipes of setting 1 still work.
    std::vector<uint8_t> data(784 * 8);
    UrbBuffer iso = IsoUrb(one.pipes[0].PipeHandle, false, data.data(), 8, 784);
    // Submitting to the first pipe of setting 1 still pends, so the refusals left its pipes open.
    EXPECT_EQ(device.SubmitUrb(iso.get(), nullptr), STATUS_PENDING);
}

TEST(SelectInterface, ReselectionClosesOldPipesAndCancelsTheirUrbs) {
    sim::UsbDevice device(Uac2Spec());
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    Selected one = Select(device, handle, 1, 1);
    std::vector<uint8_t> data(784 * 8);
    UrbBuffer pending = IsoUrb(one.pipes[0].PipeHandle, false, data.data(), 8, 784);
    NTSTATUS completed = STATUS_PENDING;
    ASSERT_EQ(device.SubmitUrb(pending.get(), [&](NTSTATUS st) { completed = st; }),
              STATUS_PENDING);

    // Moving interface 1 to setting 2 completes the URB queued on setting 1's pipe with
    // STATUS_CANCELLED.
    Selected two = Select(device, handle, 1, 2);
    ASSERT_EQ(two.status, STATUS_SUCCESS);
    EXPECT_EQ(completed, STATUS_CANCELLED);

    // The old pipe handle no longer belongs to the current setting. It is refused with
    // USBD_STATUS_INVALID_PIPE_HANDLE and recorded as exactly one PipeNotInCurrentSetting
    // violation on endpoint 0x01.
    UrbBuffer stale = IsoUrb(one.pipes[0].PipeHandle, false, data.data(), 8, 200);
    EXPECT_EQ(device.SubmitUrb(stale.get(), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    auto v = device.Violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, sim::Violation::PipeNotInCurrentSetting);
    EXPECT_EQ(v[0].endpoint, 0x01);
}

// ---- host-controller checks -----------------------------------------------------------------

struct IsoCase {
    const char* name;
    bool useFeedbackPipe;
    bool in;
    ULONG packets;
    ULONG packetSize;
    bool garbageHandle;
    NTSTATUS status;
    int violation; // -1: none
};

class IsoChecks : public ::testing::TestWithParam<IsoCase> {};

// Every case runs on a high-speed device with interface 1 at setting 1, whose OUT packets may be
// up to 784 bytes. A refused URB records exactly one violation of the expected kind and carries a
// failing URB status.
TEST_P(IsoChecks, RefusedAsTheHostControllerWould) {
    const IsoCase& c = GetParam();
    sim::UsbDevice device(Uac2Spec(true));
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    Selected s = Select(device, handle, 1, 1);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    int garbage = 0;
    USBD_PIPE_HANDLE pipe = c.garbageHandle     ? &garbage
                            : c.useFeedbackPipe ? s.pipes[1].PipeHandle
                                                : s.pipes[0].PipeHandle;
    // One byte more than the transfer needs, so the buffer is never empty.
    std::vector<uint8_t> data(c.packets * c.packetSize + 1);
    UrbBuffer urb = IsoUrb(pipe, c.in, data.data(), c.packets, c.packetSize);
    EXPECT_EQ(device.SubmitUrb(urb.get(), nullptr), c.status);
    auto v = device.Violations();
    if (c.violation < 0) {
        EXPECT_TRUE(v.empty());
        // An accepted URB pends and sits in the queue of the endpoint it was sent to.
        EXPECT_EQ(device.PendingCount(c.useFeedbackPipe ? 0x81 : 0x01), 1u);
    } else {
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(static_cast<int>(v[0].kind), c.violation) << v[0].detail;
        EXPECT_FALSE(USBD_SUCCESS(urb->UrbHeader.Status));
    }
}

// 785 bytes is one more than 784. 48 packets is a multiple of 8, so only the packet limit is
// broken. 5 packets is not a whole number of frames. The IN flag on the OUT pipe contradicts its
// direction. The unknown handle is the address of a local int.
INSTANTIATE_TEST_SUITE_P(
    All, IsoChecks,
    ::testing::Values(IsoCase{"out_ok", false, false, 8, 784, false, STATUS_PENDING, -1},
                      IsoCase{"feedback_ok", true, true, 1, 4, false, STATUS_PENDING, -1},
                      IsoCase{"out_packet_too_long", false, false, 8, 785, false,
                              STATUS_INVALID_PARAMETER, int(sim::Violation::OutPacketTooLong)},
                      IsoCase{"beyond_40_packets", false, false, 48, 100, false,
                              STATUS_INVALID_PARAMETER, int(sim::Violation::TooManyPackets)},
                      IsoCase{"not_whole_frames", false, false, 5, 100, false,
                              STATUS_INVALID_PARAMETER, int(sim::Violation::BadPacketCount)},
                      IsoCase{"direction_flag_wrong", false, true, 8, 100, false,
                              STATUS_INVALID_PARAMETER, int(sim::Violation::DirectionMismatch)},
                      IsoCase{"unknown_handle", false, false, 8, 100, true,
                              STATUS_INVALID_PARAMETER, int(sim::Violation::UnknownPipe)}),
    [](const auto& info) { return std::string(info.param.name); });

// At full speed endpoint 0x01 allows 392 bytes. Packet sizes come from consecutive offsets 0, 100
// and 600 and the total of 700, which gives 100, 500 and 100. The 500-byte packet is too long even
// though every Length field says 100.
TEST(IsoChecks, OutPacketSizesComeFromOffsets) {
    sim::UsbDevice device(Uac2Spec(false));
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    Selected s = Select(device, handle, 1, 1);
    std::vector<uint8_t> data(2000);
    // Lengths claim 100 bytes each but the second packet spans 500 bytes of the buffer.
    UrbBuffer urb = IsoUrb(s.pipes[0].PipeHandle, false, data.data(), 3, 100);
    urb->UrbIsochronousTransfer.IsoPacket[2].Offset = 600;
    urb->UrbIsochronousTransfer.TransferBufferLength = 700;
    EXPECT_EQ(device.SubmitUrb(urb.get(), nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(device.Violations().size(), 1u);
    EXPECT_EQ(device.Violations()[0].kind, sim::Violation::OutPacketTooLong);
}

// The device frame is set to 5000, and flags 0 leave out the ASAP flag, so StartFrame is used as
// given.
TEST(IsoChecks, ExplicitStartFrameOutsideTheWindowFails) {
    sim::UsbDevice device(Uac2Spec(false));
    device.SetFrame(5000);
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    Selected s = Select(device, handle, 1, 1);
    std::vector<uint8_t> data(400);
    UrbBuffer late = IsoUrb(s.pipes[0].PipeHandle, false, data.data(), 2, 200, 0);
    // Frame 3000 is 2000 frames behind the current frame, so the start is rejected with
    // USBD_STATUS_BAD_START_FRAME.
    late->UrbIsochronousTransfer.StartFrame = 5000 - 2000;
    EXPECT_EQ(device.SubmitUrb(late.get(), nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(late->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);

    UrbBuffer good = IsoUrb(s.pipes[0].PipeHandle, false, data.data(), 2, 200, 0);
    good->UrbIsochronousTransfer.StartFrame = 5010;
    EXPECT_EQ(device.SubmitUrb(good.get(), nullptr), STATUS_PENDING);
    // ASAP continues right after the queued URB.
    UrbBuffer asap = IsoUrb(s.pipes[0].PipeHandle, false, data.data(), 2, 200);
    EXPECT_EQ(device.SubmitUrb(asap.get(), nullptr), STATUS_PENDING);
    // The URB queued at 5010 takes two packets, one per full-speed frame, covering 5010 and 5011,
    // so the ASAP URB is scheduled at 5012.
    EXPECT_EQ(asap->UrbIsochronousTransfer.StartFrame, 5012u);
}

TEST(Pipes, AbortCancelsPendingAndResetClearsStall) {
    sim::UsbDevice device(Uac2Spec());
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    Selected s = Select(device, handle, 1, 1);
    std::vector<uint8_t> data(784 * 8);
    int calls = 0;
    NTSTATUS completed = STATUS_PENDING;
    UrbBuffer a = IsoUrb(s.pipes[0].PipeHandle, false, data.data(), 8, 784);
    UrbBuffer b = IsoUrb(s.pipes[0].PipeHandle, false, data.data(), 8, 784);
    auto done = [&](NTSTATUS st) {
        ++calls;
        completed = st;
    };
    // Both URBs share the callback, so calls counts the completions and completed keeps the last
    // status.
    ASSERT_EQ(device.SubmitUrb(a.get(), done), STATUS_PENDING);
    ASSERT_EQ(device.SubmitUrb(b.get(), done), STATUS_PENDING);
    UrbBuffer abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, s.pipes[0].PipeHandle);
    // Aborting the pipe cancels both queued URBs with USBD_STATUS_CANCELED and leaves the
    // endpoint's queue empty.
    EXPECT_EQ(device.SubmitUrb(abort.get(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(completed, STATUS_CANCELLED);
    EXPECT_EQ(a->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(device.PendingCount(0x01), 0u);

    // Resetting the feedback pipe sends a CLEAR_FEATURE to the endpoint recipient (0x02), with
    // wIndex set to that endpoint's address, 0x81.
    UrbBuffer reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, s.pipes[1].PipeHandle);
    EXPECT_EQ(device.SubmitUrb(reset.get(), nullptr), STATUS_SUCCESS);
    auto log = device.ControlLog();
    EXPECT_EQ(log.back().bmRequestType, 0x02);
    EXPECT_EQ(log.back().bRequest, USB_REQUEST_CLEAR_FEATURE);
    EXPECT_EQ(log.back().wIndex, 0x81);

    int garbage = 0;
    UrbBuffer bad = PipeUrb(URB_FUNCTION_ABORT_PIPE, &garbage);
    // A pipe request on an unknown handle fails with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(device.SubmitUrb(bad.get(), nullptr), STATUS_INVALID_PARAMETER);
}

TEST(Pipes, CompletePendingHandsTheUrbToTheTest) {
    sim::UsbDevice device(Uac2Spec());
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    Selected s = Select(device, handle, 1, 1);
    uint8_t fb[4] = {};
    UrbBuffer urb = IsoUrb(s.pipes[1].PipeHandle, true, fb, 1, 4);
    NTSTATUS completed = STATUS_PENDING;
    ASSERT_EQ(device.SubmitUrb(urb.get(), [&](NTSTATUS st) { completed = st; }), STATUS_PENDING);
    // The lambda receives the pending URB itself and writes the received length. IsoUrb set that
    // length to 0 for an IN packet, so the 4 read back proves the write reached the caller's URB.
    EXPECT_TRUE(device.CompletePending(0x81, [](URB& u) {
        u.UrbIsochronousTransfer.IsoPacket[0].Length = 4;
        return USBD_STATUS_SUCCESS;
    }));
    EXPECT_EQ(completed, STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[0].Length, 4u);
    // With nothing left pending on 0x81, CompletePending returns false.
    EXPECT_FALSE(device.CompletePending(0x81, nullptr));
}

TEST(Frames, CurrentFrameNumberUrb) {
    sim::UsbDevice device(Uac2Spec());
    device.SetFrame(0xFFFFFFF0u);
    UrbBuffer urb(sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER));
    urb->UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    EXPECT_EQ(device.SubmitUrb(urb.get(), nullptr), STATUS_SUCCESS);
    // The frame number comes back exactly as set, right up to the top of the 32-bit range.
    EXPECT_EQ(urb->UrbGetCurrentFrameNumber.FrameNumber, 0xFFFFFFF0u);
}

// ---- class 2.0 requests ------------------------------------------------------------------------

class Uac2Requests : public ::testing::Test {
protected:
    // Each test gets a fresh class 2.0 device that is not configured; control-interface requests
    // need no configuration.
    sim::UsbDevice device{Uac2Spec()};
};

// wValue carries the control selector in its high byte and the channel in its low byte; 0x0100 is
// the sampling-frequency control. wIndex carries the entity ID in its high byte and interface 0 in
// its low byte. bRequest 0x01 is CUR and 0x02 is RANGE.
TEST_F(Uac2Requests, ClockSourceRateRangeAndValidity) {
    Reply cur = Get(device, 0xA1, 0x01, 0x0100, 10 << 8, 4);
    ASSERT_EQ(cur.status, STATUS_SUCCESS);
    EXPECT_EQ(Le(cur.data, 0, 4), 44100u); // CUR 0 in the table: the first range's minimum

    // A RANGE reply is a 2-byte subrange count, 3 here, followed by 12-byte subranges of min, max
    // and resolution, 4 bytes each.
    Reply head = Get(device, 0xA1, 0x02, 0x0100, 10 << 8, 16);
    ASSERT_EQ(head.status, STATUS_SUCCESS);
    ASSERT_EQ(head.data.size(), 16u); // truncated to wLength like a device does
    EXPECT_EQ(Le(head.data, 0, 2), 3u);
    // 2 + 12 * 3 = 38 bytes hold all three subranges. The third starts at offset 2 + 24, with max
    // 4 bytes later and resolution 8 bytes later.
    Reply whole = Get(device, 0xA1, 0x02, 0x0100, 10 << 8, 2 + 12 * 3);
    ASSERT_EQ(whole.data.size(), 38u);
    EXPECT_EQ(Le(whole.data, 2 + 24, 4), 88200u);
    EXPECT_EQ(Le(whole.data, 2 + 24 + 4, 4), 192000u);
    EXPECT_EQ(Le(whole.data, 2 + 24 + 8, 4), 3900u);

    // Little-endian {0x80, 0xBB, 0, 0} is 0xBB80, which is 48000, the minimum of the second range,
    // so it is accepted.
    EXPECT_EQ(Request(device, 0x21, 0x01, 0x0100, 10 << 8, {0x80, 0xBB, 0, 0}).status,
              STATUS_SUCCESS);
    EXPECT_EQ(device.ClockRate(10), 48000u);
    // 100000 is not on the 3900 grid from 88200; 96000 is.
    Reply off = Request(device, 0x21, 0x01, 0x0100, 10 << 8, {0xA0, 0x86, 0x01, 0});
    // 100000 - 88200 = 11800, which is not a multiple of 3900, so the rate is stalled. 96000 -
    // 88200 = 7800 = 2 x 3900, so the next request, 0x017700 (96000), is accepted.
    EXPECT_EQ(off.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(off.usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Request(device, 0x21, 0x01, 0x0100, 10 << 8, {0x00, 0x77, 0x01, 0}).status,
              STATUS_SUCCESS);
    EXPECT_EQ(device.ClockRate(10), 96000u);

    // Control selector 2 reads validity as one byte. It follows SetClockValid.
    EXPECT_EQ(Get(device, 0xA1, 0x01, 0x0200, 10 << 8, 1).data, std::vector<uint8_t>{1});
    device.SetClockValid(10, false);
    EXPECT_EQ(Get(device, 0xA1, 0x01, 0x0200, 10 << 8, 1).data, std::vector<uint8_t>{0});
}

// Clock 12 has no ClockBehaviour entry. The expected answer is six subranges starting at 44100,
// with a current rate of 44100.
TEST_F(Uac2Requests, DefaultsForAClockWithoutBehaviour) {
    Reply range = Get(device, 0xA1, 0x02, 0x0100, 12 << 8, 2 + 12 * 6);
    ASSERT_EQ(range.status, STATUS_SUCCESS);
    EXPECT_EQ(Le(range.data, 0, 2), 6u);
    EXPECT_EQ(Le(range.data, 2, 4), 44100u);
    EXPECT_EQ(Le(Get(device, 0xA1, 0x01, 0x0100, 12 << 8, 4).data, 0, 4), 44100u);
}

TEST_F(Uac2Requests, SelectorAndFeatureUnit) {
    // Selector 11 reads pin 1 at first. Setting pin 2, its second input, is accepted.
    EXPECT_EQ(Get(device, 0xA1, 0x01, 0x0100, 11 << 8, 1).data, std::vector<uint8_t>{1});
    EXPECT_EQ(Request(device, 0x21, 0x01, 0x0100, 11 << 8, {2}).status, STATUS_SUCCESS);
    EXPECT_EQ(device.SelectorPin(11), 2);

    // Entity 2 is the feature unit: selector 1 on channel 0 is master mute, which starts unmuted
    // and is then set.
    EXPECT_EQ(Get(device, 0xA1, 0x01, 0x0100, 2 << 8, 1).data, std::vector<uint8_t>{0});
    EXPECT_EQ(Request(device, 0x21, 0x01, 0x0100, 2 << 8, {1}).status, STATUS_SUCCESS);
    EXPECT_EQ(device.Mute(2, 0), 1);

    // 0x0201 is volume on channel 1. It starts at the VolumeBehaviour's current value of -0x0100.
    Reply vol = Get(device, 0xA1, 0x01, 0x0201, 2 << 8, 2);
    EXPECT_EQ(int16_t(Le(vol.data, 0, 2)), -0x0100);
    // The volume RANGE is one subrange of 2-byte min, max and resolution after the 2-byte count: 8
    // bytes matching VolumeBehaviour.
    Reply range = Get(device, 0xA1, 0x02, 0x0201, 2 << 8, 8);
    ASSERT_EQ(range.data.size(), 8u);
    EXPECT_EQ(Le(range.data, 0, 2), 1u);
    EXPECT_EQ(int16_t(Le(range.data, 2, 2)), -0x6000);
    EXPECT_EQ(int16_t(Le(range.data, 4, 2)), 0x0600);
    EXPECT_EQ(int16_t(Le(range.data, 6, 2)), 0x0080);
    // Channel 2 volume is set to the little-endian value 0xF000, within the declared minimum of
    // -0x6000.
    EXPECT_EQ(Request(device, 0x21, 0x01, 0x0202, 2 << 8, {0x00, 0xF0}).status, STATUS_SUCCESS);
    EXPECT_EQ(device.Volume(2, 2), int16_t(0xF000));
}

struct StallCase {
    const char* name;
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    std::vector<uint8_t> data;
};

class Uac2Stalls : public ::testing::TestWithParam<StallCase> {};

// Every case must stall once, be logged once with the stall status, and return no data.
TEST_P(Uac2Stalls, RequestTheDescriptorsDoNotAllowStalls) {
    const StallCase& c = GetParam();
    sim::UsbDevice device(Uac2Spec());
    Reply r = Request(device, c.bmRequestType, c.bRequest, c.wValue, c.wIndex, c.data);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.usbd, USBD_STATUS_STALL_PID);
    auto log = device.ControlLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(log[0].dataIn.empty());
}

// Entity 9 does not exist. wIndex low byte 1 addresses the streaming interface. Clock 12 is
// fixed-rate and has no validity control. Selector 11 has pins 1 and 2 only. Channel 1 of unit 2
// has volume but no mute, and channel 3 is beyond the unit. 0x81 is a class 1.0 request code.
INSTANTIATE_TEST_SUITE_P(
    All, Uac2Stalls,
    ::testing::Values(StallCase{"unknown_entity", 0xA1, 0x01, 0x0100, 9 << 8, {0, 0, 0, 0}},
                      StallCase{"wrong_interface", 0xA1, 0x01, 0x0100, (10 << 8) | 1, {0, 0, 0, 0}},
                      StallCase{"fixed_clock_set", 0x21, 0x01, 0x0100, 12 << 8, {0x44, 0xAC, 0, 0}},
                      StallCase{"no_validity_control", 0xA1, 0x01, 0x0200, 12 << 8, {0}},
                      StallCase{"unknown_clock_selector", 0xA1, 0x01, 0x0300, 10 << 8, {0}},
                      StallCase{"selector_pin_out_of_range", 0x21, 0x01, 0x0100, 11 << 8, {3}},
                      StallCase{"selector_pin_zero", 0x21, 0x01, 0x0100, 11 << 8, {0}},
                      StallCase{"mute_on_channel_without_it", 0xA1, 0x01, 0x0101, 2 << 8, {0}},
                      StallCase{"channel_beyond_unit", 0xA1, 0x01, 0x0203, 2 << 8, {0, 0}},
                      StallCase{"bass_not_declared", 0xA1, 0x01, 0x0300, 2 << 8, {0}},
                      StallCase{"mute_range", 0xA1, 0x02, 0x0100, 2 << 8, {0, 0, 0, 0, 0, 0, 0, 0}},
                      StallCase{"range_set", 0x21, 0x02, 0x0100, 10 << 8, {0, 0}},
                      StallCase{"terminal_request", 0xA1, 0x01, 0x0100, 3 << 8, {0}},
                      StallCase{"vendor_to_device", 0x40, 0x00, 0, 0, {}},
                      StallCase{"class10_request_code", 0xA1, 0x81, 0x0201, 2 << 8, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Vendor requests to an interface are accepted, whatever their code, value or index. The log
// records the URB function ClassUrb chose and any OUT data.
TEST(VendorRequests, AcceptedAndLoggedForAnyInterface) {
    sim::UsbDevice device(Uac2Spec());
    EXPECT_EQ(Request(device, 0x41, 0x00, 0x0001, 0x0001, {}).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(device, 0x41, 0x07, 0x1234, 0x0002, {9, 8}).status, STATUS_SUCCESS);
    auto log = device.ControlLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].urbFunction, URB_FUNCTION_VENDOR_INTERFACE);
    EXPECT_EQ(log[0].wValue, 1);
    EXPECT_EQ(log[0].wIndex, 1);
    EXPECT_EQ(log[1].bRequest, 0x07);
    EXPECT_EQ(log[1].dataOut, (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(log[1].status, USBD_STATUS_SUCCESS);
}

// ---- class 1.0 requests ------------------------------------------------------------------------

TEST(Uac1Requests, FeatureUnitVolumeAndMute) {
    // The class 1.0 spec reports audio class version 0x0100.
    sim::UsbDevice device(Uac1Spec());
    EXPECT_EQ(device.AudioClassVersion(), 0x0100);
    struct {
        UCHAR request;
        int16_t value;
    } gets[] = {{0x81, 0}, {0x82, -0x7F00}, {0x83, 0}, {0x84, 0x0100}};
    for (auto& g : gets) {
        Reply r = Get(device, 0xA1, g.request, 0x0201, 2 << 8, 2);
        ASSERT_EQ(r.status, STATUS_SUCCESS) << int(g.request);
        EXPECT_EQ(int16_t(Le(r.data, 0, 2)), g.value) << int(g.request);
    }
    // Class 1.0 SET_CUR (0x01) sets channel 1 volume to little-endian 0xF600.
    EXPECT_EQ(Request(device, 0x21, 0x01, 0x0201, 2 << 8, {0x00, 0xF6}).status, STATUS_SUCCESS);
    EXPECT_EQ(device.Volume(2, 1), int16_t(0xF600));
    EXPECT_EQ(Request(device, 0x21, 0x01, 0x0100, 2 << 8, {1}).status, STATUS_SUCCESS);
    EXPECT_EQ(Get(device, 0xA1, 0x81, 0x0100, 2 << 8, 1).data, std::vector<uint8_t>{1});

    // Channel 1 has no mute; SET_MIN is not a request a feature unit takes; a
    // GET code with an OUT request type contradicts itself.
    EXPECT_EQ(Get(device, 0xA1, 0x81, 0x0101, 2 << 8, 1).usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Request(device, 0x21, 0x02, 0x0201, 2 << 8, {0, 0}).usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Request(device, 0x21, 0x81, 0x0201, 2 << 8, {0, 0}).usbd, USBD_STATUS_STALL_PID);
    // Entity 3 is the output terminal, which takes no feature-unit requests.
    EXPECT_EQ(Get(device, 0xA1, 0x81, 0x0201, 3 << 8, 2).usbd, USBD_STATUS_STALL_PID);
}

TEST(Uac1Requests, EndpointSamplingFrequency) {
    sim::UsbDevice device(Uac1Spec());
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    // At alternate setting 0 the streaming endpoints are not there to answer.
    EXPECT_EQ(Get(device, 0xA2, 0x81, 0x0100, 0x01, 3).usbd, USBD_STATUS_STALL_PID);
    ASSERT_EQ(Select(device, handle, 1, 1).status, STATUS_SUCCESS);
    ASSERT_EQ(Select(device, handle, 2, 1).status, STATUS_SUCCESS);
    Reply cur = Get(device, 0xA2, 0x81, 0x0100, 0x01, 3);
    ASSERT_EQ(cur.status, STATUS_SUCCESS);
    // The current rate starts at the first rate in the format descriptor, bytes 0x44, 0xAC, 0x00,
    // which is 44100.
    EXPECT_EQ(Le(cur.data, 0, 3), 44100u);
    EXPECT_EQ(Request(device, 0x22, 0x01, 0x0100, 0x01, {0x80, 0xBB, 0x00}).status, STATUS_SUCCESS);
    EXPECT_EQ(Le(Get(device, 0xA2, 0x81, 0x0100, 0x01, 3).data, 0, 3), 48000u);
    // The set rate is visible both through the GET request and through EndpointRate.
    EXPECT_EQ(device.EndpointRate(0x01), 48000u);
    // Endpoint 0x82's EP_GENERAL does not declare the control.
    EXPECT_EQ(Get(device, 0xA2, 0x81, 0x0100, 0x82, 3).usbd, USBD_STATUS_STALL_PID);
    // Only the sampling-frequency selector is answered; 0x0200 stalls, as does endpoint 0x05,
    // which no setting has.
    EXPECT_EQ(Get(device, 0xA2, 0x81, 0x0200, 0x01, 3).usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Get(device, 0xA2, 0x81, 0x0100, 0x05, 3).usbd, USBD_STATUS_STALL_PID);
}

TEST(SelectInterface, SettingWithMissingEndpointDescriptorsCannotBeOpened) {
    sim::ConfigBuilder c;
    c.Interface(0, 0, 0, 0x01, 0x01);
    c.Class({0x24, 0x01, 0x00, 0x01, 9, 0, 0, 0});
    c.Interface(1, 0, 0, 0x01, 0x02);
    c.Interface(1, 1, 2, 0x01, 0x02); // declares two, describes one
    c.Endpoint(0x01, 0x09, 192, 1);
    c.Interface(1, 2, 1, 0x01, 0x02); // declares one, describes two: the second is ignored
    c.Endpoint(0x02, 0x09, 100, 1);
    c.Endpoint(0x83, 0x05, 100, 1);
    sim::DeviceSpec spec;
    spec.highSpeed = false;
    spec.deviceDescriptor = sim::MakeDeviceDescriptor(1, 2);
    spec.configuration = c.Build();
    sim::UsbDevice device(spec);
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    // Setting 1 promises two endpoints but describes one, so it cannot be selected.
    EXPECT_FALSE(NT_SUCCESS(Select(device, handle, 1, 1).status));
    Selected two = Select(device, handle, 1, 2);
    // Setting 2 declares one endpoint and gets exactly one pipe, for the first described endpoint,
    // 0x02; the extra 0x83 is ignored.
    ASSERT_EQ(two.status, STATUS_SUCCESS);
    ASSERT_EQ(two.pipes.size(), 1u);
    EXPECT_EQ(two.pipes[0].EndpointAddress, 0x02);
}

namespace {

// A class 1.0 capture interface whose setting 1 and setting 2 both use endpoint
// 0x81; only setting 2's EP_GENERAL declares the sampling-frequency control.
sim::DeviceSpec ReusedEndpointSpec() {
    // Both streaming settings reuse endpoint 0x81 with different packet sizes. Only setting 2's
    // EP_GENERAL declares the sampling-frequency control, so the answer depends on which setting
    // is current.
    sim::ConfigBuilder c;
    c.Interface(0, 0, 0, 0x01, 0x01, 0x00);
    c.Append(sim::desc::AcBlock1(sim::desc::Cat({sim::desc::InputTerminal1(1, 0x0201),
                                                 sim::desc::OutputTerminal1(2, 0x0101, 1)}),
                                 {1}));
    c.Interface(1, 0, 0, 0x01, 0x02);
    c.Interface(1, 1, 1, 0x01, 0x02);
    c.Class({0x24, 0x01, 2, 1, 0x01, 0x20});
    c.Class({0x24, 0x02, 0x03, 2, 2, 16, 1, 0x80, 0xBB, 0x00});
    c.Endpoint(0x81, 0x05, 192, 1, true);
    c.Class({0x25, 0x01, 0x00, 0, 0, 0});
    c.Interface(1, 2, 1, 0x01, 0x02);
    c.Class({0x24, 0x01, 2, 1, 0x01, 0x00});
    c.Class({0x24, 0x02, 0x01, 2, 3, 24, 2, 0x80, 0xBB, 0x00, 0x00, 0x77, 0x01});
    c.Endpoint(0x81, 0x05, 582, 1, true);
    c.Class({0x25, 0x01, 0x01, 0, 0, 0});
    sim::DeviceSpec spec;
    spec.highSpeed = false;
    spec.deviceDescriptor = sim::MakeDeviceDescriptor(0x2E5A, 0x0108, 0x0110);
    spec.configuration = c.Build();
    return spec;
}

} // namespace

// The rate request goes to the endpoint of the setting selected now, not to the
// first endpoint with that address in the configuration.
TEST(Uac1Requests, EndpointRequestsFollowTheCurrentSetting) {
    sim::UsbDevice device(ReusedEndpointSpec());
    USBD_CONFIGURATION_HANDLE handle = Configure(device);
    const std::vector<uint8_t> rate96k = {0x00, 0x77, 0x01};
    ASSERT_EQ(Select(device, handle, 1, 2).status, STATUS_SUCCESS);
    // 0x017700 is 96000, one of setting 2's two rates.
    EXPECT_EQ(Request(device, 0x22, 0x01, 0x0100, 0x81, rate96k).status, STATUS_SUCCESS);
    Reply cur = Get(device, 0xA2, 0x81, 0x0100, 0x81, 3);
    ASSERT_EQ(cur.status, STATUS_SUCCESS);
    EXPECT_EQ(Le(cur.data, 0, 3), 96000u);
    ASSERT_EQ(Select(device, handle, 1, 1).status, STATUS_SUCCESS);
    // After switching to setting 1, the same endpoint address resolves to setting 1's endpoint,
    // which lacks the control, so both SET and GET stall.
    EXPECT_EQ(Request(device, 0x22, 0x01, 0x0100, 0x81, rate96k).usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Get(device, 0xA2, 0x81, 0x0100, 0x81, 3).usbd, USBD_STATUS_STALL_PID);
    ASSERT_EQ(Select(device, handle, 1, 0).status, STATUS_SUCCESS);
    // Setting 0 has no endpoints, so the request stalls again.
    EXPECT_EQ(Get(device, 0xA2, 0x81, 0x0100, 0x81, 3).usbd, USBD_STATUS_STALL_PID);
}

// A scripted reply replaces the model's answer to the IN requests it matches,
// whatever it holds, and leaves every other request to the model.
TEST(ScriptedReplies, ReplaceTheAnswerOfMatchingInRequests) {
    sim::DeviceSpec spec = Uac2Spec();
    sim::ScriptedReply reply;
    reply.bRequest = 0x02;
    // The reply matches RANGE requests to entity 10. It holds 4 bytes, a count of five and part of
    // one subrange, and is returned as it is, without checks.
    reply.wIndex = uint16_t(10 << 8);
    reply.data = {0x05, 0x00, 0x44, 0xAC}; // five subranges announced, a part of one sent
    spec.behaviour.replies.push_back(reply);
    sim::UsbDevice device(spec);
    // With wLength 64 only the scripted 4 bytes come back. With wLength 2 the reply is cut to the
    // first two.
    Reply range = Get(device, 0xA1, 0x02, 0x0100, 10 << 8, 64);
    ASSERT_EQ(range.status, STATUS_SUCCESS);
    EXPECT_EQ(range.data, reply.data);
    EXPECT_EQ(Get(device, 0xA1, 0x02, 0x0100, 10 << 8, 2).data, (std::vector<uint8_t>{0x05, 0x00}));
    // SET requests and other entities still reach the model.
    EXPECT_EQ(Request(device, 0x21, 0x01, 0x0100, 10 << 8, {0x80, 0xBB, 0, 0}).status,
              STATUS_SUCCESS);
    // A SET and a CUR GET do not match the scripted RANGE reply, so the model handles both and
    // reports the new rate, 48000.
    EXPECT_EQ(device.ClockRate(10), 48000u);
    EXPECT_EQ(Le(Get(device, 0xA1, 0x01, 0x0100, 10 << 8, 4).data, 0, 4), 48000u);
}
