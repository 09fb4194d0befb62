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
inline ULONGLONG Load64(const UCHAR* p) {
    ULONGLONG v;
    __builtin_memcpy(&v, p, 8);
    return v;
}
inline void Store64(UCHAR* p, ULONGLONG v) {
    __builtin_memcpy(p, &v, 8);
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

#if TA_SAMPLE_SSE2
// 16 samples of S bytes from s as four vectors of left-justified 32-bit lanes.
// S = 3 reads 4 bytes past the 16 samples.
template <ULONG S> inline void Load16(const UCHAR* s, __m128i v[4]);
template <> inline void Load16<1>(const UCHAR* s, __m128i v[4]) {
    const __m128i zero = _mm_setzero_si128();
    __m128i x = _mm_xor_si128(_mm_loadu_si128((const __m128i*)s), _mm_set1_epi8((char)0x80));
    __m128i lo = _mm_unpacklo_epi8(zero, x), hi = _mm_unpackhi_epi8(zero, x);
    v[0] = _mm_unpacklo_epi16(zero, lo);
    v[1] = _mm_unpackhi_epi16(zero, lo);
    v[2] = _mm_unpacklo_epi16(zero, hi);
    v[3] = _mm_unpackhi_epi16(zero, hi);
}
template <> inline void Load16<2>(const UCHAR* s, __m128i v[4]) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = _mm_loadu_si128((const __m128i*)s), b = _mm_loadu_si128((const __m128i*)(s + 16));
    v[0] = _mm_unpacklo_epi16(zero, a);
    v[1] = _mm_unpackhi_epi16(zero, a);
    v[2] = _mm_unpacklo_epi16(zero, b);
    v[3] = _mm_unpackhi_epi16(zero, b);
}
// Four 3-byte samples held at byte offsets 0, 3, 6 and 9 of x, left-justified.
inline __m128i Spread4x3(__m128i x) {
    __m128i ab = _mm_unpacklo_epi32(x, _mm_srli_si128(x, 3));
    __m128i cd = _mm_unpacklo_epi32(_mm_srli_si128(x, 6), _mm_srli_si128(x, 9));
    return _mm_slli_epi32(_mm_unpacklo_epi64(ab, cd), 8);
}
// Four 3-byte samples from one 16-byte load.
inline __m128i Load4x3(const UCHAR* s) {
    return Spread4x3(_mm_loadu_si128((const __m128i*)s));
}
template <> inline void Load16<3>(const UCHAR* s, __m128i v[4]) {
    v[0] = Load4x3(s);
    v[1] = Load4x3(s + 12);
    v[2] = Load4x3(s + 24);
    v[3] = Load4x3(s + 36);
}
template <> inline void Load16<4>(const UCHAR* s, __m128i v[4]) {
    v[0] = _mm_loadu_si128((const __m128i*)s);
    v[1] = _mm_loadu_si128((const __m128i*)(s + 16));
    v[2] = _mm_loadu_si128((const __m128i*)(s + 32));
    v[3] = _mm_loadu_si128((const __m128i*)(s + 48));
}

// The 16 samples back as D-byte samples at d. D = 3 writes 4 bytes past them.
template <ULONG D> inline void Store16(UCHAR* d, const __m128i v[4]);
template <> inline void Store16<1>(UCHAR* d, const __m128i v[4]) {
    __m128i a = _mm_packs_epi32(_mm_srai_epi32(v[0], 24), _mm_srai_epi32(v[1], 24));
    __m128i b = _mm_packs_epi32(_mm_srai_epi32(v[2], 24), _mm_srai_epi32(v[3], 24));
    _mm_storeu_si128((__m128i*)d, _mm_xor_si128(_mm_packs_epi16(a, b), _mm_set1_epi8((char)0x80)));
}
template <> inline void Store16<2>(UCHAR* d, const __m128i v[4]) {
    _mm_storeu_si128((__m128i*)d,
                     _mm_packs_epi32(_mm_srai_epi32(v[0], 16), _mm_srai_epi32(v[1], 16)));
    _mm_storeu_si128((__m128i*)(d + 16),
                     _mm_packs_epi32(_mm_srai_epi32(v[2], 16), _mm_srai_epi32(v[3], 16)));
}
// Four samples' high 3 bytes into 12 bytes (16 written): each 64-bit half packs
// its two samples into 6 bytes, then the upper half moves down to the lower.
// Pack4x3 leaves the 12 bytes at the bottom of the vector.
inline __m128i Pack4x3(__m128i v) {
    const __m128i low3 = _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF);
    const __m128i next3 = _mm_set_epi32(0xFFFF, (int)0xFF000000, 0xFFFF, (int)0xFF000000);
    const __m128i first6 = _mm_set_epi32(0, 0, 0xFFFF, (int)0xFFFFFFFF);
    __m128i x = _mm_srli_epi32(v, 8);
    __m128i t = _mm_or_si128(_mm_and_si128(x, low3), _mm_and_si128(_mm_srli_epi64(x, 8), next3));
    return _mm_or_si128(_mm_and_si128(t, first6), _mm_andnot_si128(first6, _mm_srli_si128(t, 2)));
}
inline void Store4x3(UCHAR* d, __m128i v) {
    _mm_storeu_si128((__m128i*)d, Pack4x3(v));
}
template <> inline void Store16<3>(UCHAR* d, const __m128i v[4]) {
    Store4x3(d, v[0]);
    Store4x3(d + 12, v[1]);
    Store4x3(d + 24, v[2]);
    Store4x3(d + 36, v[3]);
}
template <> inline void Store16<4>(UCHAR* d, const __m128i v[4]) {
    _mm_storeu_si128((__m128i*)d, v[0]);
    _mm_storeu_si128((__m128i*)(d + 16), v[1]);
    _mm_storeu_si128((__m128i*)(d + 32), v[2]);
    _mm_storeu_si128((__m128i*)(d + 48), v[3]);
}

// Exact-size forms for memory that other code owns right after the samples:
// Load4/Store4 move four W-byte samples (4W bytes), Load2/Store2 two (2W).
template <ULONG W> inline __m128i Load4(const UCHAR* p);
template <> inline __m128i Load4<2>(const UCHAR* p) {
    return _mm_unpacklo_epi16(_mm_setzero_si128(), _mm_loadl_epi64((const __m128i*)p));
}
template <> inline __m128i Load4<3>(const UCHAR* p) {
    return Spread4x3(_mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)p),
                                        _mm_cvtsi32_si128((int)Load32(p + 8))));
}
template <> inline __m128i Load4<4>(const UCHAR* p) {
    return _mm_loadu_si128((const __m128i*)p);
}
template <ULONG W> inline __m128i Load2(const UCHAR* p);
template <> inline __m128i Load2<2>(const UCHAR* p) {
    return _mm_unpacklo_epi16(_mm_setzero_si128(), _mm_cvtsi32_si128((int)Load32(p)));
}
template <> inline __m128i Load2<3>(const UCHAR* p) {
    return Spread4x3(_mm_unpacklo_epi32(_mm_cvtsi32_si128((int)Load32(p)),
                                        _mm_cvtsi32_si128((int)Load16(p + 4))));
}
template <> inline __m128i Load2<4>(const UCHAR* p) {
    return _mm_loadl_epi64((const __m128i*)p);
}

template <ULONG W> inline void Store4(UCHAR* p, __m128i v);
template <> inline void Store4<2>(UCHAR* p, __m128i v) {
    __m128i x = _mm_srai_epi32(v, 16);
    _mm_storel_epi64((__m128i*)p, _mm_packs_epi32(x, x));
}
template <> inline void Store4<3>(UCHAR* p, __m128i v) {
    __m128i t = Pack4x3(v);
    _mm_storel_epi64((__m128i*)p, t);
    Store32(p + 8, (ULONG)_mm_cvtsi128_si32(_mm_srli_si128(t, 8)));
}
template <> inline void Store4<4>(UCHAR* p, __m128i v) {
    _mm_storeu_si128((__m128i*)p, v);
}
template <ULONG W> inline void Store2(UCHAR* p, __m128i v);
template <> inline void Store2<2>(UCHAR* p, __m128i v) {
    __m128i x = _mm_srai_epi32(v, 16);
    Store32(p, (ULONG)_mm_cvtsi128_si32(_mm_packs_epi32(x, x)));
}
template <> inline void Store2<3>(UCHAR* p, __m128i v) {
    __m128i t = Pack4x3(v);
    Store32(p, (ULONG)_mm_cvtsi128_si32(t));
    Store16(p + 4, (ULONG)_mm_extract_epi16(t, 2));
}
template <> inline void Store2<4>(UCHAR* p, __m128i v) {
    _mm_storel_epi64((__m128i*)p, v);
}

// Eight samples of W bytes as their high-order 16 bits (eight 16-bit lanes),
// and back; exactly 8W bytes read or written.
template <ULONG W> inline __m128i Load8As16(const UCHAR* p) {
    return _mm_packs_epi32(_mm_srai_epi32(Load4<W>(p), 16),
                           _mm_srai_epi32(Load4<W>(p + 4 * W), 16));
}
template <> inline __m128i Load8As16<2>(const UCHAR* p) {
    return _mm_loadu_si128((const __m128i*)p);
}
template <ULONG W> inline void Store8From16(UCHAR* p, __m128i v) {
    const __m128i zero = _mm_setzero_si128();
    Store4<W>(p, _mm_unpacklo_epi16(zero, v));
    Store4<W>(p + 4 * W, _mm_unpackhi_epi16(zero, v));
}
template <> inline void Store8From16<2>(UCHAR* p, __m128i v) {
    _mm_storeu_si128((__m128i*)p, v);
}

// Rows of four 32-bit lanes turned into columns: v[r] lane c goes to v[c] lane r.
inline void Transpose4(__m128i v[4]) {
    __m128i t0 = _mm_unpacklo_epi32(v[0], v[1]), t1 = _mm_unpacklo_epi32(v[2], v[3]);
    __m128i t2 = _mm_unpackhi_epi32(v[0], v[1]), t3 = _mm_unpackhi_epi32(v[2], v[3]);
    v[0] = _mm_unpacklo_epi64(t0, t1);
    v[1] = _mm_unpackhi_epi64(t0, t1);
    v[2] = _mm_unpacklo_epi64(t2, t3);
    v[3] = _mm_unpackhi_epi64(t2, t3);
}
#endif

// count samples, S bytes apart on the source and D bytes on the destination
// (both contiguous). SSE2 sixteen samples at a time, whole words for the rest.
template <ULONG S, ULONG D> inline void MoveRun(const UCHAR* s, UCHAR* d, SIZE_T count) {
    if (S == D) {
        RtlCopyMemory(d, s, count * S);
        return;
    }
    SIZE_T i = 0;
#if TA_SAMPLE_SSE2
    // Two samples beyond the block cover the 3-byte forms' extra 4 bytes.
    for (; i + 18 <= count; i += 16) {
        __m128i v[4];
        Load16<S>(s + i * S, v);
        Store16<D>(d + i * D, v);
    }
#endif
    // Whole words while at least 4 bytes follow the sample on both sides.
    const SIZE_T wideEnd = count > 2 ? count - 2 : 0;
    for (; i < wideEnd; ++i)
        WriteWide<D>(d + i * D, ReadWide<S>(s + i * S));
    for (; i < count; ++i)
        Write<D>(d + i * D, Read<S>(s + i * S));
}

// Silence after a frame's common channels: 16 bytes a store while at least 16
// bytes of later frames follow (they are written after), exact otherwise.
// Kept inline: it runs once per frame.
template <ULONG D>
__attribute__((always_inline)) inline void WriteSilence(UCHAR* d, ULONG bytes, SIZE_T bytesAfter) {
#if TA_SAMPLE_SSE2
    if (bytesAfter >= 16) {
        const __m128i silence = _mm_set1_epi8(D == 1 ? (char)0x80 : 0);
        for (ULONG b = 0; b < bytes; b += 16)
            _mm_storeu_si128((__m128i*)(d + b), silence);
        return;
    }
#endif
    for (ULONG b = 0; b < bytes; b += D)
        Write<D>(d + b, 0);
}

// Frames whose common channel count is a constant C (0: taken at run time).
template <ULONG S, ULONG D, ULONG C>
inline void MoveFramesOf(const UCHAR* s, UCHAR* d, SIZE_T frames, ULONG sourceChannels,
                         ULONG destinationChannels, ULONG runtimeCommon) {
    const ULONG common = C != 0 ? C : runtimeCommon;
    const SIZE_T sourceFrame = (SIZE_T)sourceChannels * S;
    const SIZE_T destinationFrame = (SIZE_T)destinationChannels * D;
    const ULONG silence = (destinationChannels - common) * D;
    // Every frame but the last has a frame after it on both sides, so whole
    // words may be read and written past its last sample.
    for (SIZE_T f = 0; f + 1 < frames; ++f, s += sourceFrame, d += destinationFrame) {
        for (ULONG c = 0; c < common; ++c)
            WriteWide<D>(d + c * D, ReadWide<S>(s + c * S));
        if (silence != 0)
            WriteSilence<D>(d + common * D, silence, (frames - f - 1) * destinationFrame);
    }
    if (frames != 0) {
        for (ULONG c = 0; c < common; ++c)
            Write<D>(d + c * D, Read<S>(s + c * S));
        WriteSilence<D>(d + common * D, silence, 0);
    }
}

#if TA_SAMPLE_SSE2
// Interleaves of P-byte units: P = 16 stands for a whole vector (a, then b).
template <ULONG P> inline __m128i UnpackLo(__m128i a, __m128i b);
template <ULONG P> inline __m128i UnpackHi(__m128i a, __m128i b);
template <> inline __m128i UnpackLo<1>(__m128i a, __m128i b) {
    return _mm_unpacklo_epi8(a, b);
}
template <> inline __m128i UnpackHi<1>(__m128i a, __m128i b) {
    return _mm_unpackhi_epi8(a, b);
}
template <> inline __m128i UnpackLo<2>(__m128i a, __m128i b) {
    return _mm_unpacklo_epi16(a, b);
}
template <> inline __m128i UnpackHi<2>(__m128i a, __m128i b) {
    return _mm_unpackhi_epi16(a, b);
}
template <> inline __m128i UnpackLo<4>(__m128i a, __m128i b) {
    return _mm_unpacklo_epi32(a, b);
}
template <> inline __m128i UnpackHi<4>(__m128i a, __m128i b) {
    return _mm_unpackhi_epi32(a, b);
}
template <> inline __m128i UnpackLo<8>(__m128i a, __m128i b) {
    return _mm_unpacklo_epi64(a, b);
}
template <> inline __m128i UnpackHi<8>(__m128i a, __m128i b) {
    return _mm_unpackhi_epi64(a, b);
}
template <> inline __m128i UnpackLo<16>(__m128i a, __m128i) {
    return a;
}
template <> inline __m128i UnpackHi<16>(__m128i, __m128i b) {
    return b;
}

// The low P bytes of every 2P-byte unit of a, then of b.
template <ULONG P> inline __m128i KeepLow(__m128i a, __m128i b);
template <> inline __m128i KeepLow<1>(__m128i a, __m128i b) {
    const __m128i low = _mm_set1_epi16(0xFF);
    return _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
}
template <> inline __m128i KeepLow<2>(__m128i a, __m128i b) {
    // Sign-extended halves pack without saturating.
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                           _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}
template <> inline __m128i KeepLow<4>(__m128i a, __m128i b) {
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                              _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
}
template <> inline __m128i KeepLow<8>(__m128i a, __m128i b) {
    return _mm_unpacklo_epi64(a, b);
}
template <> inline __m128i KeepLow<16>(__m128i a, __m128i) {
    return a;
}

// frames packed P-byte frames at s spread into R-times-wider frames at d, the
// added bytes silent (R = 2 or 4).
template <ULONG P, ULONG R>
inline void Spread(const UCHAR* s, UCHAR* d, SIZE_T frames, UCHAR silence) {
    const __m128i quiet = _mm_set1_epi8((char)silence);
    SIZE_T f = 0;
    for (; f + 16 / P <= frames; f += 16 / P, s += 16, d += 16 * R) {
        __m128i x = _mm_loadu_si128((const __m128i*)s);
        __m128i lo = UnpackLo<P>(x, quiet), hi = UnpackHi<P>(x, quiet);
        if (R == 2) {
            _mm_storeu_si128((__m128i*)d, lo);
            _mm_storeu_si128((__m128i*)(d + 16), hi);
        } else {
            _mm_storeu_si128((__m128i*)d, UnpackLo<2 * P>(lo, quiet));
            _mm_storeu_si128((__m128i*)(d + 16), UnpackHi<2 * P>(lo, quiet));
            _mm_storeu_si128((__m128i*)(d + 32), UnpackLo<2 * P>(hi, quiet));
            _mm_storeu_si128((__m128i*)(d + 48), UnpackHi<2 * P>(hi, quiet));
        }
    }
    for (; f < frames; ++f, s += P, d += P * R) {
        RtlCopyMemory(d, s, P);
        RtlFillMemory(d + P, P * (R - 1), silence);
    }
}

// The reverse: the first P bytes of every P*R-byte frame at s, packed at d.
template <ULONG P, ULONG R> inline void Gather(const UCHAR* s, UCHAR* d, SIZE_T frames) {
    SIZE_T f = 0;
    for (; f + 16 / P <= frames; f += 16 / P, s += 16 * R, d += 16) {
        __m128i a = _mm_loadu_si128((const __m128i*)s);
        __m128i b = _mm_loadu_si128((const __m128i*)(s + 16));
        if (R == 2) {
            _mm_storeu_si128((__m128i*)d, KeepLow<P>(a, b));
        } else {
            __m128i c = _mm_loadu_si128((const __m128i*)(s + 32));
            __m128i e = _mm_loadu_si128((const __m128i*)(s + 48));
            _mm_storeu_si128((__m128i*)d, KeepLow<P>(KeepLow<2 * P>(a, b), KeepLow<2 * P>(c, e)));
        }
    }
    for (; f < frames; ++f, s += P * R, d += P)
        RtlCopyMemory(d, s, P);
}

// Frames whose channel counts are R times apart: whole vectors spread or
// gather the frames, after or before the width change through a small buffer
// on the stack. P: bytes of the common channels in the narrower frame.
template <ULONG S, ULONG D, ULONG P, ULONG R>
inline void SpreadFrames(const UCHAR* s, UCHAR* d, SIZE_T frames, ULONG common) {
    const UCHAR silence = D == 1 ? 0x80 : 0;
    if (S == D) {
        Spread<P, R>(s, d, frames, silence);
        return;
    }
    UCHAR packed[512];
    const SIZE_T chunk = sizeof(packed) / P;
    while (frames != 0) {
        SIZE_T n = frames < chunk ? frames : chunk;
        MoveRun<S, D>(s, packed, n * common);
        Spread<P, R>(packed, d, n, silence);
        s += n * common * S;
        d += n * P * R;
        frames -= n;
    }
}
template <ULONG S, ULONG D, ULONG P, ULONG R>
inline void GatherFrames(const UCHAR* s, UCHAR* d, SIZE_T frames, ULONG common) {
    if (S == D) {
        Gather<P, R>(s, d, frames);
        return;
    }
    UCHAR packed[512];
    const SIZE_T chunk = sizeof(packed) / P;
    while (frames != 0) {
        SIZE_T n = frames < chunk ? frames : chunk;
        Gather<P, R>(s, packed, n);
        MoveRun<S, D>(packed, d, n * common);
        s += n * P * R;
        d += n * common * D;
        frames -= n;
    }
}
// The spreads and gathers where the channel counts are 2 or 4 times apart and
// the common channels are 1, 2, 4 or 8 bytes of the narrower frame; FALSE when
// the layout does not qualify.
// Out of line, so that the frame loops it does not take keep their inlining.
template <ULONG S, ULONG D>
__attribute__((noinline)) BOOLEAN MoveFramesByVectors(const UCHAR* s, UCHAR* d, SIZE_T frames,
                                                      ULONG sourceChannels,
                                                      ULONG destinationChannels) {
    const BOOLEAN spread = destinationChannels > sourceChannels;
    const ULONG common = spread ? sourceChannels : destinationChannels;
    const ULONG ratio = spread ? destinationChannels / common : sourceChannels / common;
    const ULONG unit = common * (spread ? D : S); // bytes of the narrower frame's samples
    if ((ratio != 2 && ratio != 4) ||
        ratio * common != (spread ? destinationChannels : sourceChannels))
        return FALSE;
#define TA_MOVE_BY(P)                                                                              \
    case P:                                                                                        \
        if (spread)                                                                                \
            ratio == 2 ? SpreadFrames<S, D, P, 2>(s, d, frames, common)                            \
                       : SpreadFrames<S, D, P, 4>(s, d, frames, common);                           \
        else                                                                                       \
            ratio == 2 ? GatherFrames<S, D, P, 2>(s, d, frames, common)                            \
                       : GatherFrames<S, D, P, 4>(s, d, frames, common);                           \
        return TRUE;
    switch (unit) {
        TA_MOVE_BY(1)
        TA_MOVE_BY(2)
        TA_MOVE_BY(4)
        TA_MOVE_BY(8)
    default:
        return FALSE;
    }
#undef TA_MOVE_BY
}
#endif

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
#if TA_SAMPLE_SSE2
    if (MoveFramesByVectors<S, D>(s, d, frames, sourceChannels, destinationChannels))
        return;
#endif
    const ULONG common =
        sourceChannels < destinationChannels ? sourceChannels : destinationChannels;
    // Mono and stereo with the rest dropped or silent are the usual cases:
    // their sample loop unrolls.
    if (common == 1)
        MoveFramesOf<S, D, 1>(s, d, frames, sourceChannels, destinationChannels, common);
    else if (common == 2)
        MoveFramesOf<S, D, 2>(s, d, frames, sourceChannels, destinationChannels, common);
    else
        MoveFramesOf<S, D, 0>(s, d, frames, sourceChannels, destinationChannels, common);
}

} // namespace samplemove
