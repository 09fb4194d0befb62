// The ASIO double buffers of one stream: one non-paged block mapped into the
// client's process, carved into the shared header and per-channel halves, and
// the converters between an ASIO half and the stream's interleaved frames.
#pragma once

#include <wdm.h>

#include "common/asio_protocol.h"

// A converter moves count samples; the ASIO side is contiguous, the device side
// (little-endian signed integers) advances by stride bytes per sample.
typedef void (*AsioConverter)(const UCHAR* source, UCHAR* destination, ULONG count, ULONG stride);

// Bytes of one ASIO sample of a type; 0 for a type the driver does not know.
ULONG AsioBytesPerSample(ULONG sampleType);
BOOLEAN AsioIsDsdType(ULONG sampleType);
// The converter for a direction, ASIO sample type and device sample width in
// bytes: a conversion, AsioConvertNothing (a silent no-op) or AsioConvertError.
AsioConverter AsioFromAsioConverter(ULONG sampleType, ULONG deviceBytes);
AsioConverter AsioToAsioConverter(ULONG sampleType, ULONG deviceBytes);
void AsioConvertNothing(const UCHAR* source, UCHAR* destination, ULONG count, ULONG stride);
void AsioConvertError(const UCHAR* source, UCHAR* destination, ULONG count, ULONG stride);

class CAsioDeviceBuffer;

class CAsioBuffer {
public:
    CAsioBuffer() { Reset(); }
    ~CAsioBuffer() { Reset(); }
    void Reset();
    // An odd totalFrames leaves the buffer unset (FALSE).
    BOOLEAN Init(CAsioDeviceBuffer* owner, ULONG channelSlot, ULONG sampleType, ULONG totalFrames,
                 PUCHAR kernelAddress, ULONG_PTR userAddress);
    // Both halves to the type's silence.
    void Clear();
    UCHAR SilenceByte() const { return AsioIsDsdType(sampleType) ? 0xAA : 0; }
    // Where the owner's current half continues.
    PUCHAR CurrentPosition() const;

    AsioConverter fromAsio[4];
    AsioConverter toAsio[4];
    ULONG channelSlot;
    ULONG sampleType;
    ULONG totalFrames;
    PUCHAR half[2];
    ULONG_PTR userHalf[2];
    CAsioDeviceBuffer* owner;
};

class CAsioDeviceBuffer {
public:
    CAsioDeviceBuffer();
    ~CAsioDeviceBuffer();

    // Block size of a request: 16 + every channel's two halves; 0 when it
    // would not fit in 32 bits. The request has count entries.
    static ULONG BlockBytes(const AsioBufferRequest* request);
    // Allocates, maps into the calling process (PASSIVE_LEVEL, that process's
    // context) and carves the block. The request must have been checked.
    NTSTATUS AllocateAndMapForUserSpace(const AsioBufferRequest* request);
    void Free();

    // Flips the half: framesDone 0, header words 0 and 1 updated; the new index.
    ULONG ToggleHalf();
    ULONG DeviceFramesPerHalf() const;
    BOOLEAN IsDsd() const;
    AsioSharedHeader* Header() const { return (AsioSharedHeader*)block; }
    // Device frames between the current half and the cyclic buffer at address.
    void ConvertFromAsio(PUCHAR address, ULONG frames, ULONG blockAlign, ULONG deviceBits);
    void ConvertToAsio(PUCHAR address, ULONG frames, ULONG blockAlign, ULONG deviceBits);

    ULONG channelCount;
    CAsioBuffer* channels;
    ULONG framesDone;
    ULONG halfFrames;
    PUCHAR block;
    PVOID userBlock;
    PMDL blockMdl;
    volatile LONG halfIndex;

private:
    ULONG blockBytes;
};
