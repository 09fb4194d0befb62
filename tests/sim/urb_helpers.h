// URB builders for the simulator tests, shaped the way the driver builds them.
#pragma once

#include <usbdlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace simtest {

// A zeroed URB buffer of any size with 8-byte alignment.
class UrbBuffer {
public:
    // Room for a whole URB union at least: the buffer is reached through PURB,
    // whatever the request's own (shorter) length.
    explicit UrbBuffer(size_t size)
        : words_((std::max(size, sizeof(URB)) + 7) / 8 + 1, 0), size_(size) {}
    // The storage is a vector of uint64_t, so the PURB handed out is always 8-byte aligned. It
    // points into memory this object owns and is valid only while the object lives, so a URB must
    // not outlive its UrbBuffer.
    PURB get() { return reinterpret_cast<PURB>(words_.data()); }
    PURB operator->() { return get(); }
    // Returns the size that was asked for, not the allocated size. The allocation is rounded up to
    // whole words plus one spare word and is never less than sizeof(URB): a request for 1000 bytes
    // gets (1000 + 7) / 8 + 1 = 126 words, or 1008 bytes.
    size_t size() const { return size_; }

private:
    // Zero-filled on construction, so every URB field the builders below leave alone starts at
    // zero.
    std::vector<uint64_t> words_;
    size_t size_;
};

inline UrbBuffer DescriptorUrb(UCHAR type, UCHAR index, USHORT language, void* buffer,
                               ULONG length) {
    // The language argument travels as the request's wIndex, and length is the number of bytes
    // asked for. The device then reports how many it delivered in TransferBufferLength.
    UrbBuffer urb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type,
                                 index, language, buffer, NULL, length, NULL);
    return urb;
}

// A class or vendor request as CUSBCL::ControlRequest forms it.
inline UrbBuffer ClassUrb(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                          USHORT wLength, void* buffer) {
    // The row is chosen by whether the type bits of bmRequestType equal vendor, and the column by
    // its recipient bits. Any type other than vendor therefore lands in the class row. For
    // example, 0xA1 gives row 0, column 1 (URB_FUNCTION_CLASS_INTERFACE), and 0x41 gives row 1,
    // column 1 (URB_FUNCTION_VENDOR_INTERFACE).
    static const USHORT kFunctions[2][4] = {
        {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT,
         URB_FUNCTION_CLASS_OTHER},
        {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT,
         URB_FUNCTION_VENDOR_OTHER}};
    UrbBuffer urb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    USHORT function = kFunctions[(bmRequestType & 0x60) == 0x40][bmRequestType & 0x03];
    // Bit 7 of bmRequestType picks the data direction. An IN request sets
    // USBD_TRANSFER_DIRECTION_IN so the device writes into buffer.
    UsbBuildVendorRequest(urb.get(), function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          (bmRequestType & 0x80) ? USBD_TRANSFER_DIRECTION_IN : 0, 0, bRequest,
                          wValue, wIndex, buffer, NULL, wLength, NULL);
    return urb;
}

inline UrbBuffer SelectInterfaceUrb(USBD_CONFIGURATION_HANDLE handle, UCHAR number, UCHAR alt,
                                    ULONG pipeRoom) {
    // pipeRoom is the number of pipe entries the caller has room for. With 2 it adds two
    // USBD_PIPE_INFORMATION entries after the fixed part of the interface information; with 0 it
    // adds none.
    size_t infoSize =
        FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + pipeRoom * sizeof(USBD_PIPE_INFORMATION);
    size_t size = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface) + infoSize;
    // The computed size can be smaller than the structure itself, because _URB_SELECT_INTERFACE
    // already embeds one pipe entry. The buffer is then allocated at full structure size, but the
    // header still carries the smaller size, so the request truly declares no room for pipes.
    UrbBuffer urb(size < sizeof(struct _URB_SELECT_INTERFACE) ? sizeof(struct _URB_SELECT_INTERFACE)
                                                              : size);
    UsbBuildSelectInterfaceRequest(urb.get(), (USHORT)size, handle, number, alt);
    return urb;
}

// An isochronous URB with `packets` packets of `packetSize` bytes at cumulative offsets.
inline UrbBuffer IsoUrb(USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG packets,
                        ULONG packetSize, ULONG flags = USBD_START_ISO_TRANSFER_ASAP) {
    // A packet count of zero still reserves room for one packet, while NumberOfPackets and
    // TransferBufferLength stay zero.
    UrbBuffer urb(GET_ISO_URB_SIZE(packets ? packets : 1));
    struct _URB_ISOCH_TRANSFER& r = urb->UrbIsochronousTransfer;
    r.Hdr.Length = (USHORT)GET_ISO_URB_SIZE(packets ? packets : 1);
    r.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    r.PipeHandle = pipe;
    r.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN : 0) | flags;
    r.TransferBuffer = buffer;
    // The total length is packets * packetSize: 8 packets of 784 bytes give 6272 bytes.
    r.TransferBufferLength = packets * packetSize;
    r.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) {
        r.IsoPacket[i].Offset = i * packetSize;
        // OUT packets carry their full length. IN packets start at zero, and whoever completes the
        // URB fills in the received length.
        r.IsoPacket[i].Length = in ? 0 : packetSize;
    }
    return urb;
}

// Builds a bare pipe request such as abort or reset. Only the header and the pipe handle are set;
// the remaining fields stay zero.
inline UrbBuffer PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe) {
    UrbBuffer urb(sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbPipeRequest.Hdr.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe;
    return urb;
}

} // namespace simtest
