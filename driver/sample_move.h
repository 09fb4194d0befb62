// Word-wise moves of little-endian integer samples between widths of 1 to 4
// bytes, shared by the client-format repacking and the ASIO converters.
//
// A sample travels as a 32-bit value holding it left-justified: widening puts
// the source in the high-order bytes over zero low bytes, narrowing keeps the
// high-order bytes, and an 8-bit sample is unsigned (its top bit flips against
// the signed wider ones).
//
// The vector forms exist twice: SSE2 only, which every x64 processor has, and
// with the SSSE3 byte shuffle, which packs and unpacks 3-byte samples in one
// step; the processor is asked once and every call picks one form. The x64
// kernel keeps the XMM registers for any code at any SSE level, whereas AVX
// would need KeSaveExtendedProcessorState around every use.
#pragma once

#include <wdm.h>

#if defined(__SSE2__)
#include <cpuid.h>
#include <emmintrin.h>
#include <tmmintrin.h>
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
// 0: not asked yet, 1: SSE2 forms, 2: SSSE3 forms. Read once per call.
inline LONG g_ssse3State = 0;

inline BOOLEAN ProcessorHasSsse3() {
    unsigned int a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return FALSE;
    return (c & bit_SSSE3) != 0 ? TRUE : FALSE;
}

inline BOOLEAN UseSsse3() {
    LONG state = __atomic_load_n(&g_ssse3State, __ATOMIC_RELAXED);
    if (state == 0) {
        state = ProcessorHasSsse3() ? 2 : 1;
        __atomic_store_n(&g_ssse3State, state, __ATOMIC_RELAXED);
    }
    return state == 2;
}

// FALSE keeps the SSE2 forms; TRUE takes the SSSE3 forms where the processor
// has them. For tests that prove both forms.
inline void AllowSsse3(BOOLEAN allow) {
    __atomic_store_n(&g_ssse3State, allow && ProcessorHasSsse3() ? 2 : 1, __ATOMIC_RELAXED);
}
#else
inline BOOLEAN UseSsse3() {
    return FALSE;
}
inline void AllowSsse3(BOOLEAN) {}
#endif

} // namespace samplemove

// The SSE2 forms, then the same code built for SSSE3 with the shuffles on.
namespace samplemove {
namespace sse2 {
#include "sample_move_vectors.inc"
} // namespace sse2
} // namespace samplemove

#if TA_SAMPLE_SSE2
#if defined(__clang__)
#define TA_SSSE3_BEGIN                                                                             \
    _Pragma("clang attribute push(__attribute__((target(\"ssse3\"))), apply_to = function)")
#define TA_SSSE3_END _Pragma("clang attribute pop")
#else
#define TA_SSSE3_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"ssse3\")")
#define TA_SSSE3_END _Pragma("GCC pop_options")
#endif

TA_SSSE3_BEGIN
namespace samplemove {
namespace ssse3 {
#define TA_SAMPLE_SSSE3 1
#include "sample_move_vectors.inc"
#undef TA_SAMPLE_SSSE3
} // namespace ssse3
} // namespace samplemove
TA_SSSE3_END
#endif

namespace samplemove {

// frames whole frames from sourceChannels to destinationChannels: extra
// destination channels are silent (0x80 for unsigned 8 bits, else 0), extra
// source channels are skipped.
template <ULONG S, ULONG D>
void MoveFrames(const UCHAR* s, UCHAR* d, SIZE_T frames, ULONG sourceChannels,
                ULONG destinationChannels) {
#if TA_SAMPLE_SSE2
    if (UseSsse3()) {
        ssse3::MoveFrames<S, D>(s, d, frames, sourceChannels, destinationChannels);
        return;
    }
#endif
    sse2::MoveFrames<S, D>(s, d, frames, sourceChannels, destinationChannels);
}

} // namespace samplemove
