// The private property set between the ASIO driver and the kernel driver: its
// identifier, property ids, the buffer request, the per-channel record the
// driver returns and the header at the start of the mapped block.
// The includer brings the Windows base types (windows.h, wdm.h or platform/).
#pragma once

// {DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}
DEFINE_GUID(KSPROPSETID_UsbAudioPrivate, 0xDF63878CL, 0xCBB4, 0x47E1, 0x94, 0xE6, 0x9B, 0xF5, 0x5F,
            0x7B, 0xD0, 0xF7);

enum : ULONG {
    // Pins: attach the ASIO double buffers (set) or read their records (get).
    KSPROPERTY_USBAUDIO_ASIO_BUFFERS = 0,
    // Pins: an event handle (pointer-sized instance data) to signal once per half.
    KSPROPERTY_USBAUDIO_ASIO_EVENT_REGISTER = 1,
    KSPROPERTY_USBAUDIO_ASIO_EVENT_UNREGISTER = 2,
    // Render pin: the client has filled the half it was given.
    KSPROPERTY_USBAUDIO_OUTPUT_READY = 3,
    // Render pin: the output delay in USB frames (32-bit instance data).
    KSPROPERTY_USBAUDIO_OUTPUT_DELAY = 4,
    // Filter: device mode, 0 PCM or 1 DSD (16-bit value buffer).
    KSPROPERTY_USBAUDIO_DEVICE_MODE = 256,
};

// ASIO sample type codes the kernel side converts (the published ASIO values).
enum : ULONG {
    ASIO_TYPE_INT16_MSB = 0,
    ASIO_TYPE_INT24_MSB = 1,
    ASIO_TYPE_INT32_MSB = 2,
    ASIO_TYPE_FLOAT32_MSB = 3,
    ASIO_TYPE_FLOAT64_MSB = 4,
    ASIO_TYPE_INT32_MSB16 = 8,
    ASIO_TYPE_INT32_MSB24 = 11,
    ASIO_TYPE_INT16_LSB = 16,
    ASIO_TYPE_INT24_LSB = 17,
    ASIO_TYPE_INT32_LSB = 18,
    ASIO_TYPE_FLOAT32_LSB = 19,
    ASIO_TYPE_FLOAT64_LSB = 20,
    ASIO_TYPE_INT32_LSB16 = 24,
    ASIO_TYPE_INT32_LSB24 = 27,
    ASIO_TYPE_DSD_INT8_LSB1 = 32,
    ASIO_TYPE_DSD_INT8_MSB1 = 33,
};

#pragma pack(push, 4)

struct AsioChannelRequest {
    ULONG sampleType;  // ASIO sample type code
    ULONG channelSlot; // position of the channel inside a frame of the stream
};

// Instance data of a set of KSPROPERTY_USBAUDIO_ASIO_BUFFERS: count entries
// follow the two words (at least one; the instance is at least 16 bytes).
struct AsioBufferRequest {
    ULONG count;       // channels
    ULONG totalFrames; // frames of both halves together
    AsioChannelRequest channels[1];
};

#define ASIO_BUFFER_REQUEST_BYTES(count) (8u + 8u * (ULONG)(count))
#define ASIO_BUFFER_REQUEST_MIN_BYTES 16u

// One per channel in the value of a get of KSPROPERTY_USBAUDIO_ASIO_BUFFERS,
// in request order, without gaps.
struct AsioChannelRecord {
    ULONG channelSlot;
    ULONG sampleType;
    ULONG halfFrames;
    ULONG_PTR reserved[2]; // always 0
    ULONG_PTR userHalf[2]; // the halves' addresses in the caller's process
};

// The first 16 bytes of the mapped block; the halves follow.
struct AsioSharedHeader {
    volatile LONG halfIndex;   // the half the driver has just taken or is filling
    volatile LONG toggleCount; // grows at each half switch; the client may reset it
    volatile LONG deviceError; // 0 or a device-loss status
    LONG zero;
};

#pragma pack(pop)

// The records as the kernel driver writes them. It is a 64-bit driver, so a
// 32-bit client (under WOW64) reads 44-byte records with 64-bit addresses too,
// not its own smaller AsioChannelRecord.
#define ASIO_CHANNEL_RECORD_BYTES 44u
#define ASIO_CHANNEL_RECORD_HALF0 28u
#define ASIO_CHANNEL_RECORD_HALF1 36u
#if defined(_WIN64) || defined(__LP64__)
static_assert(sizeof(AsioChannelRecord) == ASIO_CHANNEL_RECORD_BYTES, "64-bit record");
static_assert(__builtin_offsetof(AsioChannelRecord, userHalf) == ASIO_CHANNEL_RECORD_HALF0,
              "64-bit record");
#endif

#define ASIO_SHARED_HEADER_BYTES 16u
