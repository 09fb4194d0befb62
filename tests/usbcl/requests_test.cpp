// Control, string and pipe requests of the USB core layer, checked on the URBs
// that reach a lower device.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_lower.h"
#include "usbcl.h"

namespace {

using ta_test::FakeLower;

// Setting lowerDevice directly skips Initialize, so no start-up reads run and every URB sent goes
// straight to FakeLower.
class RequestCore : public CUSBCL {
public:
    explicit RequestCore(PDEVICE_OBJECT lower) { lowerDevice = lower; }
    void OnUrbComplete(NTSTATUS, PURB, UrbContext*) override {}
};

class RequestTest : public ::testing::Test {
protected:
    FakeLower lower;
    RequestCore core{lower.Device()};
};

struct FunctionCase {
    UCHAR bmRequestType;
    USHORT function;
    ULONG flags;
};

// Type bits 0x60 and recipient bits 0x1F choose the URB function; bit 7 the direction.
const FunctionCase kFunctions[] = {
    {0x20, URB_FUNCTION_CLASS_DEVICE, 0},
    {0x21, URB_FUNCTION_CLASS_INTERFACE, 0},
    {0x22, URB_FUNCTION_CLASS_ENDPOINT, 0},
    {0x23, URB_FUNCTION_CLASS_OTHER, 0},
    {0x40, URB_FUNCTION_VENDOR_DEVICE, 0},
    {0x41, URB_FUNCTION_VENDOR_INTERFACE, 0},
    {0x42, URB_FUNCTION_VENDOR_ENDPOINT, 0},
    {0x43, URB_FUNCTION_VENDOR_OTHER, 0},
    {0xA1, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN},
    {0xA2, URB_FUNCTION_CLASS_ENDPOINT, USBD_TRANSFER_DIRECTION_IN},
    {0xC0, URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN},
    {0xC3, URB_FUNCTION_VENDOR_OTHER, USBD_TRANSFER_DIRECTION_IN},
};

// Each bmRequestType must pick its URB function and direction flag. The caller's buffer is passed
// by pointer with no MDL, and the request fields are copied unchanged.
TEST_F(RequestTest, ControlRequestUrbFunctionAndFields) {
    for (const FunctionCase& c : kFunctions) {
        SCOPED_TRACE("bmRequestType " + std::to_string(c.bmRequestType));
        lower.seen.clear();
        UCHAR data[4] = {1, 2, 3, 4};
        ASSERT_EQ(core.ControlRequest(c.bmRequestType, 0x01, 0x0100, 0x2900, sizeof(data), data),
                  STATUS_SUCCESS);
        ASSERT_EQ(lower.seen.size(), 1u);
        const struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r =
            lower.seen[0].UrbControlVendorClassRequest;
        EXPECT_EQ(r.Hdr.Function, c.function);
        // Equality with the flags from the table rules out any other transfer flag.
        EXPECT_EQ(r.TransferFlags, c.flags); // no short-transfer flag
        EXPECT_EQ(r.TransferBufferLength, 4u);
        EXPECT_EQ(r.TransferBuffer, (PVOID)data);
        EXPECT_EQ(r.TransferBufferMDL, nullptr);
        EXPECT_EQ(r.RequestTypeReservedBits, 0);
        EXPECT_EQ(r.Request, 0x01);
        EXPECT_EQ(r.Value, 0x0100);
        EXPECT_EQ(r.Index, 0x2900);
    }
}

struct RejectCase {
    const char* name;
    UCHAR bmRequestType;
    USHORT wLength;
    bool buffer;
};

// Rejected: standard requests and the reserved type 0x60, recipients 4 and 31, and a data length
// with no buffer; the standard IN case is refused even with a buffer.
const RejectCase kRejects[] = {
    {"standard type", 0x00, 0, false}, {"standard type IN", 0x80, 2, true},
    {"reserved type", 0x60, 0, false}, {"recipient 4", 0x24, 0, false},
    {"recipient 31", 0x5F, 0, false},  {"length without buffer", 0xA1, 2, false},
};

TEST_F(RequestTest, ControlRequestArgumentChecksSendNothing) {
    UCHAR data[2] = {};
    for (const RejectCase& c : kRejects) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core.ControlRequest(c.bmRequestType, 1, 0, 0, c.wLength, c.buffer ? data : NULL),
                  STATUS_INVALID_PARAMETER);
    }
    // Every rejection happens before any URB reaches the lower device.
    EXPECT_TRUE(lower.seen.empty());
    // A request without data needs no buffer.
    EXPECT_EQ(core.ControlRequest(0x21, 0x01, 0, 0, 0, NULL), STATUS_SUCCESS);
    ASSERT_EQ(lower.seen.size(), 1u);
    EXPECT_EQ(lower.seen[0].UrbControlVendorClassRequest.TransferBufferLength, 0u);
}

// The lower device's failure status is returned unchanged.
TEST_F(RequestTest, ControlRequestReturnsTheBusStatus) {
    lower.syncStatus = STATUS_UNSUCCESSFUL;
    UCHAR data[4];
    EXPECT_EQ(core.ControlRequest(0xA1, 0x01, 0x0100, 0x2900, 4, data), STATUS_UNSUCCESSFUL);
}

TEST_F(RequestTest, StringDescriptorRequest) {
    UCHAR buffer[64];
    // A null buffer is refused as STATUS_INSUFFICIENT_RESOURCES before any URB is sent.
    EXPECT_EQ(core.GetStringDescriptor(2, 0x0409, NULL, 64), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(lower.seen.empty());
    // The fourth argument may be left out here.
    ASSERT_EQ(core.GetStringDescriptor(2, 0x0409, buffer, sizeof(buffer)), STATUS_SUCCESS);
    ASSERT_EQ(lower.seen.size(), 1u);
    const struct _URB_CONTROL_DESCRIPTOR_REQUEST& r = lower.seen[0].UrbControlDescriptorRequest;
    EXPECT_EQ(r.Hdr.Function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(r.DescriptorType, USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(r.Index, 2);
    EXPECT_EQ(r.LanguageId, 0x0409);
    EXPECT_EQ(r.TransferBuffer, (PVOID)buffer);
    EXPECT_EQ(r.TransferBufferLength, sizeof(buffer));
}

// A null pipe or a pipe without a handle is refused without reaching the lower device. Reset is
// sent as a sync reset that also clears a stall.
TEST_F(RequestTest, PipeRequests) {
    USBD_PIPE_INFORMATION pipe;
    memset(&pipe, 0, sizeof(pipe));
    EXPECT_EQ(core.ResetPipe(NULL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(core.AbortPipe(&pipe), STATUS_INVALID_PARAMETER); // no handle
    EXPECT_TRUE(lower.seen.empty());

    // Any non-null handle passes the check; FakeLower only copies the URB and never uses the
    // handle.
    pipe.PipeHandle = (USBD_PIPE_HANDLE)0x5000;
    ASSERT_EQ(core.ResetPipe(&pipe), STATUS_SUCCESS);
    ASSERT_EQ(core.AbortPipe(&pipe), STATUS_SUCCESS);
    ASSERT_EQ(lower.seen.size(), 2u);
    EXPECT_EQ(lower.seen[0].UrbHeader.Function, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    EXPECT_EQ(lower.seen[0].UrbPipeRequest.PipeHandle, pipe.PipeHandle);
    EXPECT_EQ(lower.seen[1].UrbHeader.Function, URB_FUNCTION_ABORT_PIPE);

    // Above PASSIVE_LEVEL nothing is sent.
    lower.seen.clear();
    KIRQL old;
    // At DISPATCH_LEVEL both pipe requests return STATUS_UNSUCCESSFUL and send no URB.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS reset = core.ResetPipe(&pipe);
    NTSTATUS abort = core.AbortPipe(&pipe);
    KeLowerIrql(old);
    EXPECT_EQ(reset, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(abort, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(lower.seen.empty());
}

} // namespace
