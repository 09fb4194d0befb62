// Word-wise moves of little-endian integer samples between widths of 1 to 4
// bytes, shared by the client-format repacking and the ASIO converters.
//
// A sample travels as a 32-bit value holding it left-justified: widening puts
// the source in the high-order bytes over zero low bytes, narrowing keeps the
// high-order bytes, and an 8-bit sample is unsigned (its top bit flips against
// the signed wider ones). Only SSE2 is used beyond plain integer code: the x64
// kernel keeps the XMM registers for any code, whereas AVX would need
// KeSaveExtendedProcessorState around every use.
#pragma once

#include <wdm.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#define TA_SAMPLE_SSE2 1
#endif

namespace samplemove {

inline ULONG Load32(const UCHAR* p) {
    ULONG v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline void Store32(UCHAR* p, ULONG v) {
    __builtin_memcpy(p, &v, 4);
}
inline ULONG Load16(const UCHAR* p) {
    USHORT v;
    __builtin_memcpy(&v, p, 2);
    return v;
}
inline void Store16(UCHAR* p, ULONG v) {
    USHORT s = (USHORT)v;
    __builtin_memcpy(p, &s, 2);
}

// The sample at p, exactly W bytes read.
template <ULONG W> inline ULONG Read(const UCHAR* p);
template <> inline ULONG Read<1>(const UCHAR* p) {
    return (ULONG)(p[0] ^ 0x80) << 24;
}
template <> inline ULONG Read<2>(const UCHAR* p) {
    return Load16(p) << 16;
}
template <> inline ULONG Read<3>(const UCHAR* p) {
    return (Load16(p) << 8) | ((ULONG)p[2] << 24);
}
template <> inline ULONG Read<4>(const UCHAR* p) {
    return Load32(p);
}

// The same, free to read up to 4 bytes from p (the caller knows they exist).
template <ULONG W> inline ULONG ReadWide(const UCHAR* p) {
    return Read<W>(p);
}
template <> inline ULONG ReadWide<3>(const UCHAR* p) {
    return Load32(p) << 8;
}

// Stores the W high-order bytes of v at p, exactly W bytes written.
template <ULONG W> inline void Write(UCHAR* p, ULONG v);
template <> inline void Write<1>(UCHAR* p, ULONG v) {
    p[0] = (UCHAR)((v >> 24) ^ 0x80);
}
template <> inline void Write<2>(UCHAR* p, ULONG v) {
    Store16(p, v >> 16);
}
template <> inline void Write<3>(UCHAR* p, ULONG v) {
    Store16(p, v >> 8);
    p[2] = (UCHAR)(v >> 24);
}
template <> inline void Write<4>(UCHAR* p, ULONG v) {
    Store32(p, v);
}

// The same, free to write up to 4 bytes at p when later stores overwrite the
// byte past the sample (contiguous output, written in order).
template <ULONG W> inline void WriteWide(UCHAR* p, ULONG v) {
    Write<W>(p, v);
}
template <> inline void WriteWide<3>(UCHAR* p, ULONG v) {
    Store32(p, v >> 8);
}

// count samples, S bytes apart on the source and D bytes on the destination
// (both contiguous). Word-wise, with SSE2 where a width doubles or halves.
template <ULONG S, ULONG D> inline void MoveRun(const UCHAR* s, UCHAR* d, SIZE_T count) {
    if (S == D) {
        RtlCopyMemory(d, s, count * S);
        return;
    }
    SIZE_T i = 0;
#if TA_SAMPLE_SSE2
    if (S == 2 && D == 4) {
        const __m128i zero = _mm_setzero_si128();
        for (; i + 8 <= count; i += 8) {
            __m128i x = _mm_loadu_si128((const __m128i*)(s + i * 2));
            _mm_storeu_si128((__m128i*)(d + i * 4), _mm_unpacklo_epi16(zero, x));
            _mm_storeu_si128((__m128i*)(d + i * 4 + 16), _mm_unpackhi_epi16(zero, x));
        }
    } else if (S == 4 && D == 2) {
        for (; i + 8 <= count; i += 8) {
            __m128i a = _mm_srai_epi32(_mm_loadu_si128((const __m128i*)(s + i * 4)), 16);
            __m128i b = _mm_srai_epi32(_mm_loadu_si128((const __m128i*)(s + i * 4 + 16)), 16);
            _mm_storeu_si128((__m128i*)(d + i * 2), _mm_packs_epi32(a, b));
        }
    } else if (S == 1 && D == 2) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i flip = _mm_set1_epi8((char)0x80);
        for (; i + 16 <= count; i += 16) {
            __m128i x = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(s + i)), flip);
            _mm_storeu_si128((__m128i*)(d + i * 2), _mm_unpacklo_epi8(zero, x));
            _mm_storeu_si128((__m128i*)(d + i * 2 + 16), _mm_unpackhi_epi8(zero, x));
        }
    } else if (S == 2 && D == 1) {
        const __m128i flip = _mm_set1_epi8((char)0x80);
        for (; i + 16 <= count; i += 16) {
            __m128i a = _mm_srli_epi16(_mm_loadu_si128((const __m128i*)(s + i * 2)), 8);
            __m128i b = _mm_srli_epi16(_mm_loadu_si128((const __m128i*)(s + i * 2 + 16)), 8);
            _mm_storeu_si128((__m128i*)(d + i), _mm_xor_si128(_mm_packus_epi16(a, b), flip));
        }
    }
#endif
    // Whole words while at least 4 bytes follow the sample on both sides.
    const SIZE_T wideEnd = count > 2 ? count - 2 : 0;
    for (; i < wideEnd; ++i)
        WriteWide<D>(d + i * D, ReadWide<S>(s + i * S));
    for (; i < count; ++i)
        Write<D>(d + i * D, Read<S>(s + i * S));
}

// frames whole frames from sourceChannels to destinationChannels: extra
// destination channels are silent (0x80 for unsigned 8 bits, else 0), extra
// source channels are skipped.
template <ULONG S, ULONG D>
inline void MoveFrames(const UCHAR* s, UCHAR* d, SIZE_T frames, ULONG sourceChannels,
                       ULONG destinationChannels) {
    if (sourceChannels == destinationChannels) {
        MoveRun<S, D>(s, d, frames * sourceChannels);
        return;
    }
    const ULONG common =
        sourceChannels < destinationChannels ? sourceChannels : destinationChannels;
    const SIZE_T sourceFrame = (SIZE_T)sourceChannels * S;
    const SIZE_T destinationFrame = (SIZE_T)destinationChannels * D;
    // Every frame but the last has a frame after it on both sides, so whole
    // words may be read and written past its last sample.
    for (SIZE_T f = 0; f + 1 < frames; ++f, s += sourceFrame, d += destinationFrame) {
        for (ULONG c = 0; c < common; ++c)
            WriteWide<D>(d + c * D, ReadWide<S>(s + c * S));
        for (ULONG c = common; c < destinationChannels; ++c)
            Write<D>(d + c * D, 0);
    }
    if (frames != 0) {
        for (ULONG c = 0; c < common; ++c)
            Write<D>(d + c * D, Read<S>(s + c * S));
        for (ULONG c = common; c < destinationChannels; ++c)
            Write<D>(d + c * D, 0);
    }
}

} // namespace samplemove
