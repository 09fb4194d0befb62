// ASIO double buffers and the sample converters between them and the stream.
#include "asio_buffer.h"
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
    if (count == 0)
        return;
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
    for (ULONG i = 0; i + 1 < count; ++i, source += stride, destination += A)
        WriteWide<A>(destination, ReadWide<D>(source));
    Write<A>(destination, Read<D>(source));
}

// Four DSD bytes of the channel, in memory order, make one 32-bit device word.
static void FromAsioDsd(const UCHAR* source, UCHAR* destination, ULONG count, ULONG stride) {
    for (ULONG i = 0; i < count; ++i, source += 4, destination += stride)
        samplemove::Store32(destination, samplemove::Load32(source));
}

#if TA_SAMPLE_SSE2
// The four 32-bit lanes of v at p, p + stride, ... and the reverse; the two
// 64-bit lanes at p and p + stride and the reverse.
static inline void StoreLanes32(UCHAR* p, ULONG stride, __m128i v) {
    samplemove::Store32(p, (ULONG)_mm_cvtsi128_si32(v));
    samplemove::Store32(p + stride, (ULONG)_mm_cvtsi128_si32(_mm_srli_si128(v, 4)));
    samplemove::Store32(p + 2 * stride, (ULONG)_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
    samplemove::Store32(p + 3 * stride, (ULONG)_mm_cvtsi128_si32(_mm_srli_si128(v, 12)));
}
static inline __m128i LoadLanes32(const UCHAR* p, ULONG stride) {
    using samplemove::Load32;
    __m128i ab = _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)Load32(p)),
                                    _mm_cvtsi32_si128((int)Load32(p + stride)));
    __m128i cd = _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)Load32(p + 2 * stride)),
                                    _mm_cvtsi32_si128((int)Load32(p + 3 * stride)));
    return _mm_unpacklo_epi64(ab, cd);
}
static inline void StoreLanes64(UCHAR* p, ULONG stride, __m128i v) {
    if (stride == 8) {
        _mm_storeu_si128((__m128i*)p, v);
        return;
    }
    _mm_storel_epi64((__m128i*)p, v);
    _mm_storel_epi64((__m128i*)(p + stride), _mm_srli_si128(v, 8));
}
static inline __m128i LoadLanes64(const UCHAR* p, ULONG stride) {
    if (stride == 8)
        return _mm_loadu_si128((const __m128i*)p);
    return _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)p),
                              _mm_loadl_epi64((const __m128i*)(p + stride)));
}
#endif

// K channels (2 or 4) whose slots follow each other in the frame move
// together, four frames at a time: the channels' runs of four samples are
// transposed into the frames' runs of K samples. The last frames go one by one.
// Everything is spelled out per lane so that the vectors stay in registers.
template <ULONG K, ULONG A, ULONG D>
static void FromAsioGroup(const UCHAR* const* sources, UCHAR* destination, ULONG count,
                          ULONG stride) {
    using namespace samplemove;
    // Local copies: the device stores may alias anything the compiler cannot see.
    const UCHAR* s0 = sources[0];
    const UCHAR* s1 = sources[1];
    const UCHAR* s2 = sources[K == 4 ? 2 : 1];
    const UCHAR* s3 = sources[K == 4 ? 3 : 1];
    ULONG i = 0;
    // 3-byte samples on both sides: the group's samples of a frame are packed
    // in 64-bit words, fewer steps than SSE2 byte moves on both sides. Every
    // frame but the last has bytes after its samples on the ASIO side, so
    // whole words are read there.
    if (D == 3 && A == 3) {
        for (; i + 1 < count; ++i, destination += stride) {
            ULONGLONG w = (ULONGLONG)(ReadWide<A>(s0 + i * A) >> 8) |
                          (ULONGLONG)(ReadWide<A>(s1 + i * A) >> 8) << 24;
            if (K == 4) {
                ULONG c = ReadWide<A>(s2 + i * A) >> 8, d = ReadWide<A>(s3 + i * A) >> 8;
                Store64(destination, w | (ULONGLONG)c << 48);
                Store32(destination + 8, c >> 16 | d << 8);
            } else if (stride == 6) {
                // The two bytes past the pair are the next frame's, written next.
                Store64(destination, w);
            } else {
                Store32(destination, (ULONG)w);
                Store16(destination + 4, (ULONG)(w >> 32));
            }
        }
    }
#if TA_SAMPLE_SSE2
    // A 16-bit device takes eight frames a step: each channel's eight samples
    // narrow into one vector, and 16-bit interleaves build the frames.
    if (D == 2 && K == 2) {
        for (; i + 8 <= count; i += 8, destination += 8 * stride) {
            __m128i a = Load8As16<A>(s0 + i * A), b = Load8As16<A>(s1 + i * A);
            __m128i lo = _mm_unpacklo_epi16(a, b), hi = _mm_unpackhi_epi16(a, b);
            if (stride == 4) {
                _mm_storeu_si128((__m128i*)destination, lo);
                _mm_storeu_si128((__m128i*)(destination + 16), hi);
            } else {
                StoreLanes32(destination, stride, lo);
                StoreLanes32(destination + 4 * stride, stride, hi);
            }
        }
    } else if (D == 2) {
        for (; i + 8 <= count; i += 8, destination += 8 * stride) {
            __m128i a = Load8As16<A>(s0 + i * A), b = Load8As16<A>(s1 + i * A);
            __m128i c = Load8As16<A>(s2 + i * A), d = Load8As16<A>(s3 + i * A);
            __m128i abLo = _mm_unpacklo_epi16(a, b), abHi = _mm_unpackhi_epi16(a, b);
            __m128i cdLo = _mm_unpacklo_epi16(c, d), cdHi = _mm_unpackhi_epi16(c, d);
            StoreLanes64(destination, stride, _mm_unpacklo_epi32(abLo, cdLo));
            StoreLanes64(destination + 2 * stride, stride, _mm_unpackhi_epi32(abLo, cdLo));
            StoreLanes64(destination + 4 * stride, stride, _mm_unpacklo_epi32(abHi, cdHi));
            StoreLanes64(destination + 6 * stride, stride, _mm_unpackhi_epi32(abHi, cdHi));
        }
    }
    if (K == 4) {
        for (; i + 4 <= count; i += 4, destination += 4 * stride) {
            __m128i v[4] = {Load4<A>(s0 + i * A), Load4<A>(s1 + i * A), Load4<A>(s2 + i * A),
                            Load4<A>(s3 + i * A)};
            Transpose4(v);
            Store4<D>(destination, v[0]);
            Store4<D>(destination + stride, v[1]);
            Store4<D>(destination + 2 * stride, v[2]);
            Store4<D>(destination + 3 * stride, v[3]);
        }
    } else if (stride == 2 * D) {
        // The pair is the whole frame: two frames are four samples in a row.
        for (; i + 4 <= count; i += 4, destination += 4 * stride) {
            __m128i a = Load4<A>(s0 + i * A), b = Load4<A>(s1 + i * A);
            Store4<D>(destination, _mm_unpacklo_epi32(a, b));
            Store4<D>(destination + 2 * stride, _mm_unpackhi_epi32(a, b));
        }
    } else {
        for (; i + 4 <= count; i += 4, destination += 4 * stride) {
            __m128i a = Load4<A>(s0 + i * A), b = Load4<A>(s1 + i * A);
            __m128i lo = _mm_unpacklo_epi32(a, b), hi = _mm_unpackhi_epi32(a, b);
            Store2<D>(destination, lo);
            Store2<D>(destination + stride, _mm_srli_si128(lo, 8));
            Store2<D>(destination + 2 * stride, hi);
            Store2<D>(destination + 3 * stride, _mm_srli_si128(hi, 8));
        }
    }
#endif
    for (; i < count; ++i, destination += stride) {
        Write<D>(destination, Read<A>(s0 + i * A));
        Write<D>(destination + D, Read<A>(s1 + i * A));
        if (K == 4) {
            Write<D>(destination + 2 * D, Read<A>(s2 + i * A));
            Write<D>(destination + 3 * D, Read<A>(s3 + i * A));
        }
    }
}

// The reverse: four frames' runs of K samples transposed into the channels' runs.
template <ULONG K, ULONG D, ULONG A>
static void ToAsioGroup(const UCHAR* source, UCHAR* const* destinations, ULONG count,
                        ULONG stride) {
    using namespace samplemove;
    UCHAR* d0 = destinations[0];
    UCHAR* d1 = destinations[1];
    UCHAR* d2 = destinations[K == 4 ? 2 : 1];
    UCHAR* d3 = destinations[K == 4 ? 3 : 1];
    ULONG i = 0;
    // 3-byte samples on both sides: a frame's group read as 64-bit words. A
    // pair reads two bytes past it, which the next frame holds; the ASIO side
    // is written in whole words while another sample follows.
    if (D == 3 && A == 3) {
        for (; i + 1 < count; ++i, source += stride) {
            ULONGLONG w = Load64(source);
            WriteWide<A>(d0 + i * A, (ULONG)(w << 8));
            WriteWide<A>(d1 + i * A, (ULONG)(w >> 16) & 0xFFFFFF00);
            if (K == 4) {
                ULONG x = Load32(source + 8);
                WriteWide<A>(d2 + i * A, (ULONG)(w >> 48) << 8 | x << 24);
                WriteWide<A>(d3 + i * A, x & 0xFFFFFF00);
            }
        }
    }
#if TA_SAMPLE_SSE2
    if (D == 2 && K == 2) {
        for (; i + 8 <= count; i += 8, source += 8 * stride) {
            __m128i lo, hi; // frames 0 to 3 and 4 to 7
            if (stride == 4) {
                lo = _mm_loadu_si128((const __m128i*)source);
                hi = _mm_loadu_si128((const __m128i*)(source + 16));
            } else {
                lo = LoadLanes32(source, stride);
                hi = LoadLanes32(source + 4 * stride, stride);
            }
            // Low halves of the 32-bit lanes are the first channel, high the second.
            __m128i a = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16),
                                        _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
            __m128i b = _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
            Store8From16<A>(d0 + i * A, a);
            Store8From16<A>(d1 + i * A, b);
        }
    } else if (D == 2) {
        for (; i + 8 <= count; i += 8, source += 8 * stride) {
            // Two frames of four 16-bit samples per vector.
            __m128i f01 = LoadLanes64(source, stride),
                    f23 = LoadLanes64(source + 2 * stride, stride);
            __m128i f45 = LoadLanes64(source + 4 * stride, stride);
            __m128i f67 = LoadLanes64(source + 6 * stride, stride);
            __m128i t0 = _mm_unpacklo_epi16(f01, f23), t1 = _mm_unpackhi_epi16(f01, f23);
            __m128i t2 = _mm_unpacklo_epi16(f45, f67), t3 = _mm_unpackhi_epi16(f45, f67);
            // Channels 0 and 1, then 2 and 3, of frames 0 to 3 and 4 to 7.
            __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
            __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
            Store8From16<A>(d0 + i * A, _mm_unpacklo_epi64(u0, u2));
            Store8From16<A>(d1 + i * A, _mm_unpackhi_epi64(u0, u2));
            Store8From16<A>(d2 + i * A, _mm_unpacklo_epi64(u1, u3));
            Store8From16<A>(d3 + i * A, _mm_unpackhi_epi64(u1, u3));
        }
    }
    if (K == 4) {
        for (; i + 4 <= count; i += 4, source += 4 * stride) {
            __m128i v[4] = {Load4<D>(source), Load4<D>(source + stride),
                            Load4<D>(source + 2 * stride), Load4<D>(source + 3 * stride)};
            Transpose4(v);
            Store4<A>(d0 + i * A, v[0]);
            Store4<A>(d1 + i * A, v[1]);
            Store4<A>(d2 + i * A, v[2]);
            Store4<A>(d3 + i * A, v[3]);
        }
    } else {
        const bool whole = stride == 2 * D;
        for (; i + 4 <= count; i += 4, source += 4 * stride) {
            __m128i lo, hi; // frames 0 and 1, frames 2 and 3, channels alternating
            if (whole) {
                lo = Load4<D>(source);
                hi = Load4<D>(source + 2 * stride);
            } else {
                lo = _mm_unpacklo_epi64(Load2<D>(source), Load2<D>(source + stride));
                hi = _mm_unpacklo_epi64(Load2<D>(source + 2 * stride),
                                        Load2<D>(source + 3 * stride));
            }
            lo = _mm_shuffle_epi32(lo, _MM_SHUFFLE(3, 1, 2, 0));
            hi = _mm_shuffle_epi32(hi, _MM_SHUFFLE(3, 1, 2, 0));
            Store4<A>(d0 + i * A, _mm_unpacklo_epi64(lo, hi));
            Store4<A>(d1 + i * A, _mm_unpackhi_epi64(lo, hi));
        }
    }
#endif
    for (; i < count; ++i, source += stride) {
        Write<A>(d0 + i * A, Read<D>(source));
        Write<A>(d1 + i * A, Read<D>(source + D));
        if (K == 4) {
            Write<A>(d2 + i * A, Read<D>(source + 2 * D));
            Write<A>(d3 + i * A, Read<D>(source + 3 * D));
        }
    }
}

typedef void (*AsioGroupFrom)(const UCHAR* const* source, UCHAR* destination, ULONG count,
                              ULONG stride);
typedef void (*AsioGroupTo)(const UCHAR* source, UCHAR* const* destination, ULONG count,
                            ULONG stride);

// ASIO sample bytes of the types that have grouped conversions (DSD moves four
// bytes per device frame, as a 32-bit copy); 0 for the others.
static ULONG GroupSampleBytes(ULONG sampleType, ULONG deviceBytes, BOOLEAN render) {
    switch (sampleType) {
    case ASIO_TYPE_INT16_LSB:
        return 2;
    case ASIO_TYPE_INT24_LSB:
        return 3;
    case ASIO_TYPE_INT32_LSB:
        return 4;
    case ASIO_TYPE_DSD_INT8_MSB1:
        return render && deviceBytes == 4 ? 4 : 0;
    default:
        return 0;
    }
}

// By group size (2, 4), ASIO sample bytes (2 to 4) and device sample bytes (2 to 4).
static const AsioGroupFrom kGroupFrom[2][3][3] = {
    {{FromAsioGroup<2, 2, 2>, FromAsioGroup<2, 2, 3>, FromAsioGroup<2, 2, 4>},
     {FromAsioGroup<2, 3, 2>, FromAsioGroup<2, 3, 3>, FromAsioGroup<2, 3, 4>},
     {FromAsioGroup<2, 4, 2>, FromAsioGroup<2, 4, 3>, FromAsioGroup<2, 4, 4>}},
    {{FromAsioGroup<4, 2, 2>, FromAsioGroup<4, 2, 3>, FromAsioGroup<4, 2, 4>},
     {FromAsioGroup<4, 3, 2>, FromAsioGroup<4, 3, 3>, FromAsioGroup<4, 3, 4>},
     {FromAsioGroup<4, 4, 2>, FromAsioGroup<4, 4, 3>, FromAsioGroup<4, 4, 4>}},
};
static const AsioGroupTo kGroupTo[2][3][3] = {
    {{ToAsioGroup<2, 2, 2>, ToAsioGroup<2, 3, 2>, ToAsioGroup<2, 4, 2>},
     {ToAsioGroup<2, 2, 3>, ToAsioGroup<2, 3, 3>, ToAsioGroup<2, 4, 3>},
     {ToAsioGroup<2, 2, 4>, ToAsioGroup<2, 3, 4>, ToAsioGroup<2, 4, 4>}},
    {{ToAsioGroup<4, 2, 2>, ToAsioGroup<4, 3, 2>, ToAsioGroup<4, 4, 2>},
     {ToAsioGroup<4, 2, 3>, ToAsioGroup<4, 3, 3>, ToAsioGroup<4, 4, 3>},
     {ToAsioGroup<4, 2, 4>, ToAsioGroup<4, 3, 4>, ToAsioGroup<4, 4, 4>}},
};

// The channels from first on that move as one group: 4, 2 or 1 (alone). A
// group shares the sample type and has its slots one after another, so its
// writes land where the channels' own passes would, in the same order.
static ULONG GroupAt(const CAsioBuffer* channels, ULONG count, ULONG first, ULONG deviceBytes,
                     BOOLEAN render) {
    const CAsioBuffer& head = channels[first];
    if (deviceBytes < 2 || GroupSampleBytes(head.sampleType, deviceBytes, render) == 0)
        return 1;
    ULONG n = 1;
    while (n < 4 && first + n < count && channels[first + n].sampleType == head.sampleType &&
           channels[first + n].channelSlot == head.channelSlot + n)
        ++n;
    return n == 4 ? 4 : n >= 2 ? 2 : 1;
}

void AsioConvertNothing(const UCHAR*, UCHAR*, ULONG, ULONG) {}

void AsioConvertError(const UCHAR*, UCHAR*, ULONG count, ULONG) {
    TraceEvents(TRACE_LEVEL_ERROR, "no conversion for this sample type and width: %u samples kept",
                count);
}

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
    ULONG sampleType;
    AsioConverter from[4];
    AsioConverter to[4];
};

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
    if (frames % 2 != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "odd frame count %u: buffer left unset", frames);
        return FALSE;
    }
    owner = newOwner;
    channelSlot = slot;
    sampleType = type;
    totalFrames = frames;
    for (ULONG width = 1; width <= 4; ++width) {
        fromAsio[width - 1] = AsioFromAsioConverter(type, width);
        toAsio[width - 1] = AsioToAsioConverter(type, width);
    }
    ULONG halfBytes = AsioBytesPerSample(type) * (frames / 2);
    half[0] = kernelAddress;
    half[1] = kernelAddress + halfBytes;
    userHalf[0] = userAddress;
    userHalf[1] = userAddress + halfBytes;
    Clear();
    return TRUE;
}

void CAsioBuffer::Clear() {
    if (half[0] != NULL)
        RtlFillMemory(half[0], (SIZE_T)AsioBytesPerSample(sampleType) * totalFrames, SilenceByte());
}

PUCHAR CAsioBuffer::CurrentPosition() const {
    // One device frame carries four DSD bytes of each channel.
    ULONG step = AsioIsDsdType(sampleType) ? 4 : AsioBytesPerSample(sampleType);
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
    ULONGLONG bytes = ASIO_SHARED_HEADER_BYTES;
    for (ULONG i = 0; i < request->count; ++i) {
        bytes +=
            (ULONGLONG)AsioBytesPerSample(request->channels[i].sampleType) * request->totalFrames;
        if (bytes > 0xFFFFFFFFull)
            return 0;
    }
    return (ULONG)bytes;
}

NTSTATUS CAsioDeviceBuffer::AllocateAndMapForUserSpace(const AsioBufferRequest* request) {
    PAGED_CODE();
    if (request == NULL || request->count == 0 || channelCount != 0)
        return STATUS_INVALID_PARAMETER;
    ULONG size = BlockBytes(request);
    ULONGLONG arrayBytes = (ULONGLONG)request->count * sizeof(CAsioBuffer);
    if (size == 0 || arrayBytes > 0xFFFFFFFFull)
        return STATUS_INSUFFICIENT_RESOURCES;
    block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, USBCL_POOL_TAG);
    if (block == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no %u-byte ASIO block", size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    blockBytes = size;
    RtlZeroMemory(block, size);
    blockMdl = IoAllocateMdl(block, size, FALSE, FALSE, NULL);
    if (blockMdl == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no MDL for the ASIO block");
        Free();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(blockMdl);
    // Without a bug check on failure a failed user mapping returns NULL.
    userBlock =
        MmMapLockedPagesSpecifyCache(blockMdl, UserMode, MmCached, NULL, FALSE, NormalPagePriority);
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
    for (ULONG i = 0; i < request->count; ++i)
        channels[i].Reset();
    ULONG offset = ASIO_SHARED_HEADER_BYTES;
    for (ULONG i = 0; i < request->count; ++i) {
        const AsioChannelRequest& c = request->channels[i];
        if (!channels[i].Init(this, c.channelSlot, c.sampleType, request->totalFrames,
                              block + offset, (ULONG_PTR)userBlock + offset)) {
            channelCount = request->count;
            Free();
            return STATUS_INVALID_PARAMETER;
        }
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
    framesDone = 0;
    LONG index = 1 - (halfIndex & 1);
    InterlockedExchange(&halfIndex, index);
    if (block != NULL) {
        AsioSharedHeader* header = Header();
        InterlockedExchange(&header->halfIndex, index);
        InterlockedIncrement(&header->toggleCount);
    }
    return (ULONG)index;
}

ULONG CAsioDeviceBuffer::DeviceFramesPerHalf() const {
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
    if (width >= 1 && width <= 4 && address != NULL) {
        for (ULONG i = 0; i < channelCount;) {
            CAsioBuffer& c = channels[i];
            ULONG n = GroupAt(channels, channelCount, i, width, TRUE);
            if (n == 1) {
                c.fromAsio[width - 1](c.CurrentPosition(), address + width * c.channelSlot, frames,
                                      blockAlign);
            } else {
                const UCHAR* sources[4];
                for (ULONG j = 0; j < n; ++j)
                    sources[j] = channels[i + j].CurrentPosition();
                ULONG asioBytes = GroupSampleBytes(c.sampleType, width, TRUE);
                kGroupFrom[n / 4][asioBytes - 2][width - 2](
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
        for (ULONG i = 0; i < channelCount;) {
            CAsioBuffer& c = channels[i];
            ULONG n = GroupAt(channels, channelCount, i, width, FALSE);
            if (n == 1) {
                c.toAsio[width - 1](address + width * c.channelSlot, c.CurrentPosition(), frames,
                                    blockAlign);
            } else {
                UCHAR* destinations[4];
                for (ULONG j = 0; j < n; ++j)
                    destinations[j] = channels[i + j].CurrentPosition();
                ULONG asioBytes = GroupSampleBytes(c.sampleType, width, FALSE);
                kGroupTo[n / 4][asioBytes - 2][width - 2](address + width * c.channelSlot,
                                                          destinations, frames, blockAlign);
            }
            i += n;
        }
    }
    framesDone += frames;
}
