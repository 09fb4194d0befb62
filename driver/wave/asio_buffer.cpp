// ASIO double buffers and the sample converters between them and the stream.
#include "asio_buffer.h"
#include "driver/guarded_call.h"
#include "driver/sample_move.h"
#include "driver/trace.h"
#include "streamengine.h"

// ---- converters ------------------------------------------------------------------------
// Every conversion keeps the most significant bytes: narrowing drops low-order
// bytes, widening puts the source in the high-order bytes and zeroes below.

// ASIO (contiguous, A bytes) to device (stride, D bytes). The device side holds
// other channels between the samples, so only the sample's own bytes are
// written there; whole words are read while another sample follows.
template <ULONG A, ULONG D>
static void FromAsio(const UCHAR* source, UCHAR* destination, ULONG count, ULONG stride) {
    using namespace samplemove;
    // With no samples there is no last sample for the exact-width step below, so that step must
    // not run.
    if (count == 0)
        return;
    // Every sample but the last moves here. The last takes the exact-width read after the loop, so
    // no read reaches past the channel's final ASIO sample.
    for (ULONG i = 0; i + 1 < count; ++i, source += A, destination += stride)
        Write<D>(destination, ReadWide<A>(source));
    Write<D>(destination, Read<A>(source));
}

// Device (stride, D bytes) to ASIO (contiguous, A bytes).
template <ULONG D, ULONG A>
static void ToAsio(const UCHAR* source, UCHAR* destination, ULONG count, ULONG stride) {
    using namespace samplemove;
    if (count == 0)
        return;
    // Wide writes into the contiguous ASIO side happen only while a later sample follows, and that
    // sample's own write comes next. The last sample uses exact-width moves on both sides, so
    // nothing past it is touched in either buffer.
    for (ULONG i = 0; i + 1 < count; ++i, source += stride, destination += A)
        WriteWide<A>(destination, ReadWide<D>(source));
    Write<A>(destination, Read<D>(source));
}

// Four DSD bytes of the channel, in memory order, make one 32-bit device word.
static void FromAsioDsd(const UCHAR* source, UCHAR* destination, ULONG count, ULONG stride) {
    // count is in device frames, and each frame takes the channel's next four bytes in one 32-bit
    // store. For example, 10 frames consume 40 source bytes.
    for (ULONG i = 0; i < count; ++i, source += 4, destination += stride)
        samplemove::Store32(destination, samplemove::Load32(source));
}

// A grouped converter moves n channels at once: one source pointer per channel, in slot order,
// into the interleaved device frames, which lie stride bytes apart.
typedef void (*AsioGroupFrom)(const UCHAR* const* source, UCHAR* destination, ULONG count,
                              ULONG stride);
typedef void (*AsioGroupTo)(const UCHAR* source, UCHAR* const* destination, ULONG count,
                            ULONG stride);

// ASIO sample bytes of the types that have grouped conversions (DSD moves four
// bytes per device frame, as a 32-bit copy); 0 for the others.
static ULONG GroupSampleBytes(ULONG sampleType, ULONG deviceBytes, BOOLEAN render) {
    // The result indexes the group tables as asioBytes - 2, so only 2, 3 and 4 are usable. A
    // result of 0 makes GroupAt move the channel alone.
    switch (sampleType) {
    case ASIO_TYPE_INT16_LSB:
        return 2;
    case ASIO_TYPE_INT24_LSB:
        return 3;
    case ASIO_TYPE_INT32_LSB:
        return 4;
    case ASIO_TYPE_DSD_INT8_MSB1:
        // DSD groups only when rendering into 32-bit device words, the one width its single
        // converter serves.
        return render && deviceBytes == 4 ? 4 : 0;
    default:
        return 0;
    }
}

namespace sse2 {
namespace moves = samplemove::sse2;
// The shared include builds kGroupFrom and kGroupTo inside whichever namespace includes it, from
// that namespace's moves. This copy uses no byte shuffles.
const bool kShuffles = false;
#include "asio_groups.inc"
} // namespace sse2

#if TA_SAMPLE_SSE2
TA_SSSE3_BEGIN
namespace ssse3 {
namespace moves = samplemove::ssse3;
const bool kShuffles = true;
#define TA_ASIO_SHUFFLES 1
#include "asio_groups.inc"
#undef TA_ASIO_SHUFFLES
} // namespace ssse3
TA_SSSE3_END
#endif

// The grouped converters' tables in the forms this processor takes, by group
// size (2, 4, 8), ASIO sample bytes and device sample bytes (2 to 4 each).
static const AsioGroupFrom (*GroupFromTable())[3][3] {
#if TA_SAMPLE_SSE2
    // The instruction set is picked at run time. The SSE2 tables are the fallback when SSSE3 is
    // not available or not compiled in.
    if (samplemove::UseSsse3())
        return ssse3::kGroupFrom;
#endif
    return sse2::kGroupFrom;
}
static const AsioGroupTo (*GroupToTable())[3][3] {
#if TA_SAMPLE_SSE2
    if (samplemove::UseSsse3())
        return ssse3::kGroupTo;
#endif
    return sse2::kGroupTo;
}

// The channels from first on that move as one group: 8 (where the table has
// that size for the widths), 4, 2 or 1 (alone). A group shares the sample type
// and has its slots one after another, so its writes land where the channels'
// own passes would.
template <typename Group>
static ULONG GroupAt(const CAsioBuffer* channels, ULONG count, ULONG first, ULONG deviceBytes,
                     BOOLEAN render, const Group (*table)[3][3]) {
    const CAsioBuffer& head = channels[first];
    ULONG asioBytes = GroupSampleBytes(head.sampleType, deviceBytes, render);
    // The tables start at two-byte device samples. One-byte devices, and types without grouped
    // conversions, therefore move channel by channel.
    if (deviceBytes < 2 || asioBytes == 0)
        return 1;
    ULONG n = 1;
    // Only the head's type is compared, and slots must rise by exactly one. A channel out of order
    // or of another type ends the group.
    while (n < 8 && first + n < count && channels[first + n].sampleType == head.sampleType &&
           channels[first + n].channelSlot == head.channelSlot + n)
        ++n;
    // Eight is used only when the table has an entry for these widths. Otherwise the run falls
    // back to four, and the rest starts a new group.
    if (n == 8 && table[2][asioBytes - 2][deviceBytes - 2] != NULL)
        return 8;
    // Runs are cut to a table size. Six consecutive channels make a group of 4 here, and the next
    // call, from the fifth channel, returns 2.
    return n >= 4 ? 4 : n >= 2 ? 2 : 1;
}

static ULONG GroupIndex(ULONG n) {
    // Maps group sizes to the tables' first index: 2 gives 0, 4 gives 1 and 8 gives 2. Single
    // channels never reach this function.
    return n == 8 ? 2 : n / 4;
}

void AsioConvertNothing(const UCHAR*, UCHAR*, ULONG, ULONG) {}

// Chosen for every type and width without a converter. The buffers are left as they were, and only
// a trace records the skipped samples.
void AsioConvertError(const UCHAR*, UCHAR*, ULONG count, ULONG) {
    TraceEvents(TRACE_LEVEL_ERROR, "no conversion for this sample type and width: %u samples kept",
                count);
}

// Unknown types give 0, which adds nothing to BlockBytes and leaves a channel with empty halves.
ULONG AsioBytesPerSample(ULONG sampleType) {
    switch (sampleType) {
    case ASIO_TYPE_INT16_MSB:
    case ASIO_TYPE_INT16_LSB:
        return 2;
    case ASIO_TYPE_INT24_MSB:
    case ASIO_TYPE_INT24_LSB:
        return 3;
    case ASIO_TYPE_INT32_MSB:
    case ASIO_TYPE_FLOAT32_MSB:
    case ASIO_TYPE_INT32_LSB:
    case ASIO_TYPE_FLOAT32_LSB:
        return 4;
    case ASIO_TYPE_FLOAT64_MSB:
    case ASIO_TYPE_FLOAT64_LSB:
        return 8;
    case ASIO_TYPE_DSD_INT8_LSB1:
    case ASIO_TYPE_DSD_INT8_MSB1:
        return 1;
    default:
        // The INT32 variants with fewer valid bits are matched as two ranges of type values, and
        // they still occupy four bytes.
        if ((sampleType >= ASIO_TYPE_INT32_MSB16 && sampleType <= ASIO_TYPE_INT32_MSB24) ||
            (sampleType >= ASIO_TYPE_INT32_LSB16 && sampleType <= ASIO_TYPE_INT32_LSB24))
            return 4;
        return 0;
    }
}

BOOLEAN AsioIsDsdType(ULONG sampleType) {
    return sampleType == ASIO_TYPE_DSD_INT8_LSB1 || sampleType == ASIO_TYPE_DSD_INT8_MSB1;
}

// Rows by ASIO type, columns by device width 1 to 4 bytes.
struct ConverterRow {
    // Both arrays are indexed by device bytes minus one. Column 0, the one-byte device, has no
    // converter in any row.
    ULONG sampleType;
    AsioConverter from[4];
    AsioConverter to[4];
};

// Types without a row, including every MSB type, get AsioConvertError from both lookups.
static const ConverterRow kConverters[] = {
    {ASIO_TYPE_INT16_LSB,
     {AsioConvertError, FromAsio<2, 2>, FromAsio<2, 3>, FromAsio<2, 4>},
     {AsioConvertError, ToAsio<2, 2>, ToAsio<3, 2>, ToAsio<4, 2>}},
    {ASIO_TYPE_INT24_LSB,
     {AsioConvertError, FromAsio<3, 2>, FromAsio<3, 3>, FromAsio<3, 4>},
     {AsioConvertError, ToAsio<2, 3>, ToAsio<3, 3>, ToAsio<4, 3>}},
    {ASIO_TYPE_INT32_LSB,
     {AsioConvertError, FromAsio<4, 2>, FromAsio<4, 3>, FromAsio<4, 4>},
     {AsioConvertError, ToAsio<2, 4>, ToAsio<3, 4>, ToAsio<4, 4>}},
    {ASIO_TYPE_FLOAT32_LSB,
     {AsioConvertError, AsioConvertNothing, AsioConvertNothing, AsioConvertNothing},
     {AsioConvertError, AsioConvertNothing, AsioConvertNothing, AsioConvertNothing}},
    {ASIO_TYPE_FLOAT64_LSB,
     {AsioConvertError, AsioConvertNothing, AsioConvertNothing, AsioConvertNothing},
     {AsioConvertError, AsioConvertNothing, AsioConvertNothing, AsioConvertNothing}},
    {ASIO_TYPE_DSD_INT8_MSB1,
     {AsioConvertError, AsioConvertError, AsioConvertError, FromAsioDsd},
     {AsioConvertError, AsioConvertError, AsioConvertError, AsioConvertError}},
};

static const ConverterRow* FindRow(ULONG sampleType) {
    for (ULONG i = 0; i < sizeof(kConverters) / sizeof(kConverters[0]); ++i)
        if (kConverters[i].sampleType == sampleType)
            return &kConverters[i];
    return NULL;
}

// A width outside 1 to 4 also yields AsioConvertError, so callers may call the result without
// checking it.
AsioConverter AsioFromAsioConverter(ULONG sampleType, ULONG deviceBytes) {
    const ConverterRow* row = FindRow(sampleType);
    if (row == NULL || deviceBytes < 1 || deviceBytes > 4)
        return AsioConvertError;
    return row->from[deviceBytes - 1];
}

AsioConverter AsioToAsioConverter(ULONG sampleType, ULONG deviceBytes) {
    const ConverterRow* row = FindRow(sampleType);
    if (row == NULL || deviceBytes < 1 || deviceBytes > 4)
        return AsioConvertError;
    return row->to[deviceBytes - 1];
}

// ---- CAsioBuffer --------------------------------------------------------------------------

void CAsioBuffer::Reset() {
    // After a reset, every converter slot points at AsioConvertError, so a call through an unset
    // buffer only traces.
    for (ULONG i = 0; i < 4; ++i) {
        fromAsio[i] = AsioConvertError;
        toAsio[i] = AsioConvertError;
    }
    channelSlot = sampleType = totalFrames = 0;
    half[0] = half[1] = NULL;
    userHalf[0] = userHalf[1] = 0;
    owner = NULL;
}

BOOLEAN CAsioBuffer::Init(CAsioDeviceBuffer* newOwner, ULONG slot, ULONG type, ULONG frames,
                          PUCHAR kernelAddress, ULONG_PTR userAddress) {
    // The buffer is split into two halves of frames / 2 each. An odd count has no equal split, and
    // the buffer stays as Reset left it.
    if (frames % 2 != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "odd frame count %u: buffer left unset", frames);
        return FALSE;
    }
    owner = newOwner;
    channelSlot = slot;
    sampleType = type;
    totalFrames = frames;
    // The converters for all four device widths are looked up once here, so conversion only
    // indexes them by width.
    for (ULONG width = 1; width <= 4; ++width) {
        fromAsio[width - 1] = AsioFromAsioConverter(type, width);
        toAsio[width - 1] = AsioToAsioConverter(type, width);
    }
    // Example: 256 frames of INT24_LSB give 3 * 128 = 384 bytes per half, so half[1] starts 384
    // bytes in. The user addresses get the same offsets, so both views cover the same bytes.
    ULONG halfBytes = AsioBytesPerSample(type) * (frames / 2);
    half[0] = kernelAddress;
    half[1] = kernelAddress + halfBytes;
    userHalf[0] = userAddress;
    userHalf[1] = userAddress + halfBytes;
    Clear();
    return TRUE;
}

void CAsioBuffer::Clear() {
    // A reset buffer has no memory and is skipped. Otherwise both halves are filled, since
    // totalFrames spans them.
    if (half[0] != NULL)
        RtlFillMemory(half[0], (SIZE_T)AsioBytesPerSample(sampleType) * totalFrames, SilenceByte());
}

PUCHAR CAsioBuffer::CurrentPosition() const {
    // One device frame carries four DSD bytes of each channel.
    ULONG step = AsioIsDsdType(sampleType) ? 4 : AsioBytesPerSample(sampleType);
    // framesDone counts device frames in the current half. Example: INT32_LSB with 10 frames done
    // points 40 bytes into the half.
    return half[owner->halfIndex & 1] + (SIZE_T)owner->framesDone * step;
}

// ---- CAsioDeviceBuffer ------------------------------------------------------------------

CAsioDeviceBuffer::CAsioDeviceBuffer()
    : channelCount(0), channels(NULL), framesDone(0), halfFrames(0), block(NULL), userBlock(NULL),
      blockMdl(NULL), halfIndex(0), blockBytes(0) {}

CAsioDeviceBuffer::~CAsioDeviceBuffer() {
    Free();
    framesDone = 0;
    halfIndex = 0;
}

ULONG CAsioDeviceBuffer::BlockBytes(const AsioBufferRequest* request) {
    // The sum is kept in 64 bits and checked after each channel, so 0 is returned as soon as it
    // exceeds 32 bits. The caller treats 0 as a refusal.
    ULONGLONG bytes = ASIO_SHARED_HEADER_BYTES;
    for (ULONG i = 0; i < request->count; ++i) {
        bytes +=
            (ULONGLONG)AsioBytesPerSample(request->channels[i].sampleType) * request->totalFrames;
        if (bytes > 0xFFFFFFFFull)
            return 0;
    }
    return (ULONG)bytes;
}

// The block's MDL mapped into the calling process (run guarded: it raises).
static PVOID MapIntoProcess(PVOID mdl) {
    return MmMapLockedPagesSpecifyCache((PMDL)mdl, UserMode, MmCached, NULL, FALSE,
                                        NormalPagePriority);
}

NTSTATUS CAsioDeviceBuffer::AllocateAndMapForUserSpace(const AsioBufferRequest* request) {
    PAGED_CODE();
    // channelCount is nonzero only after a successful allocation, so a second allocation is
    // refused until Free runs.
    if (request == NULL || request->count == 0 || channelCount != 0)
        return STATUS_INVALID_PARAMETER;
    ULONG size = BlockBytes(request);
    ULONGLONG arrayBytes = (ULONGLONG)request->count * sizeof(CAsioBuffer);
    // arrayBytes is checked too, because it is cast to SIZE_T for the pool request below.
    if (size == 0 || arrayBytes > 0xFFFFFFFFull)
        return STATUS_INSUFFICIENT_RESOURCES;
    block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, USBCL_POOL_TAG);
    if (block == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no %u-byte ASIO block", size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    blockBytes = size;
    // Zeroed so that the shared header the process maps starts at zero, not with leftover pool
    // contents.
    RtlZeroMemory(block, size);
    blockMdl = IoAllocateMdl(block, size, FALSE, FALSE, NULL);
    if (blockMdl == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no MDL for the ASIO block");
        Free();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(blockMdl);
    // A user view the process has no room for raises; caught, it is NULL.
    userBlock = TaCallGuarded(MapIntoProcess, blockMdl, NULL);
    if (userBlock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "ASIO block not mapped into the process");
        Free();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    channels =
        (CAsioBuffer*)ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)arrayBytes, USBCL_POOL_TAG);
    if (channels == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no ASIO channel array");
        Free();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Entries are reset before any Init, so Free's reset loop finds defined values whichever Init
    // fails.
    for (ULONG i = 0; i < request->count; ++i)
        channels[i].Reset();
    ULONG offset = ASIO_SHARED_HEADER_BYTES;
    for (ULONG i = 0; i < request->count; ++i) {
        const AsioChannelRequest& c = request->channels[i];
        if (!channels[i].Init(this, c.channelSlot, c.sampleType, request->totalFrames,
                              block + offset, (ULONG_PTR)userBlock + offset)) {
            // channelCount is set first so that Free resets every entry of the array before
            // releasing it.
            channelCount = request->count;
            Free();
            return STATUS_INVALID_PARAMETER;
        }
        // Channels are packed one after another behind the header, using the same per-channel size
        // that BlockBytes summed. The last channel therefore ends exactly at blockBytes.
        offset += AsioBytesPerSample(c.sampleType) * request->totalFrames;
    }
    channelCount = request->count;
    halfFrames = request->totalFrames / 2;
    framesDone = 0;
    halfIndex = 0;
    return STATUS_SUCCESS;
}

void CAsioDeviceBuffer::Free() {
    if (channels != NULL) {
        for (ULONG i = 0; i < channelCount; ++i)
            channels[i].Reset();
        ExFreePoolWithTag(channels, USBCL_POOL_TAG);
        channels = NULL;
    }
    // The user view is undone before its MDL is freed, and the MDL before the block it describes.
    // Each pointer is cleared, so Free may run again, as the destructor does after a failed
    // allocation.
    if (userBlock != NULL) {
        MmUnmapLockedPages(userBlock, blockMdl);
        userBlock = NULL;
    }
    if (blockMdl != NULL) {
        IoFreeMdl(blockMdl);
        blockMdl = NULL;
    }
    if (block != NULL) {
        ExFreePoolWithTag(block, USBCL_POOL_TAG);
        block = NULL;
    }
    blockBytes = 0;
    channelCount = halfFrames = 0;
}

ULONG CAsioDeviceBuffer::ToggleHalf() {
    // Reset first, so CurrentPosition starts at offset 0 of the new half.
    framesDone = 0;
    // Example: halfIndex 0 gives 1, and 1 gives 0. Without a block, only the local copy changes.
    LONG index = 1 - (halfIndex & 1);
    InterlockedExchange(&halfIndex, index);
    if (block != NULL) {
        AsioSharedHeader* header = Header();
        InterlockedExchange(&header->halfIndex, index);
        // toggleCount rises on every toggle, so the process can tell two toggles apart even when
        // the index comes back to its old value.
        InterlockedIncrement(&header->toggleCount);
    }
    return (ULONG)index;
}

ULONG CAsioDeviceBuffer::DeviceFramesPerHalf() const {
    // For DSD, halfFrames counts one-byte samples per channel, and a device frame takes four. For
    // example, 1024 total frames give 512 per half and 128 device frames.
    if (channelCount != 0 && channels[0].sampleType == ASIO_TYPE_DSD_INT8_MSB1)
        return halfFrames / 4;
    return halfFrames;
}

BOOLEAN CAsioDeviceBuffer::IsDsd() const {
    return channelCount != 0 && AsioIsDsdType(channels[0].sampleType);
}

void CAsioDeviceBuffer::ConvertFromAsio(PUCHAR address, ULONG frames, ULONG blockAlign,
                                        ULONG deviceBits) {
    ULONG width = deviceBits / 8;
    // An unsupported width or a missing address skips the conversion. framesDone still advances,
    // so the ASIO position stays in step with the device stream.
    if (width >= 1 && width <= 4 && address != NULL) {
        const AsioGroupFrom(*groupFrom)[3][3] = GroupFromTable();
        for (ULONG i = 0; i < channelCount;) {
            CAsioBuffer& c = channels[i];
            ULONG n = GroupAt(channels, channelCount, i, width, TRUE, groupFrom);
            if (n == 1) {
                // A channel alone writes at its own slot in the first frame, width * channelSlot
                // bytes in, and steps by blockAlign per frame.
                c.fromAsio[width - 1](c.CurrentPosition(), address + width * c.channelSlot, frames,
                                      blockAlign);
            } else {
                // A group reads each member's own position. Since the slots are consecutive, the
                // head's slot address covers the places of all n members in each frame.
                const UCHAR* sources[8];
                for (ULONG j = 0; j < n; ++j)
                    sources[j] = channels[i + j].CurrentPosition();
                ULONG asioBytes = GroupSampleBytes(c.sampleType, width, TRUE);
                groupFrom[GroupIndex(n)][asioBytes - 2][width - 2](
                    sources, address + width * c.channelSlot, frames, blockAlign);
            }
            i += n;
        }
    }
    framesDone += frames;
}

void CAsioDeviceBuffer::ConvertToAsio(PUCHAR address, ULONG frames, ULONG blockAlign,
                                      ULONG deviceBits) {
    ULONG width = deviceBits / 8;
    if (width >= 1 && width <= 4 && address != NULL) {
        const AsioGroupTo(*groupTo)[3][3] = GroupToTable();
        for (ULONG i = 0; i < channelCount;) {
            CAsioBuffer& c = channels[i];
            // Passing FALSE as the render flag keeps DSD out of groups on capture, so it takes its
            // single converter, AsioConvertError.
            ULONG n = GroupAt(channels, channelCount, i, width, FALSE, groupTo);
            if (n == 1) {
                c.toAsio[width - 1](address + width * c.channelSlot, c.CurrentPosition(), frames,
                                    blockAlign);
            } else {
                UCHAR* destinations[8];
                for (ULONG j = 0; j < n; ++j)
                    destinations[j] = channels[i + j].CurrentPosition();
                ULONG asioBytes = GroupSampleBytes(c.sampleType, width, FALSE);
                groupTo[GroupIndex(n)][asioBytes - 2][width - 2](address + width * c.channelSlot,
                                                                 destinations, frames, blockAlign);
            }
            i += n;
        }
    }
    framesDone += frames;
}
