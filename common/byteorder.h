// Little-endian reads and writes of 16, 24 and 32-bit values, the byte order of
// every USB field. Plain C types only, so the kernel driver, the simulator and
// the tools share them; the caller has checked that the bytes are there.
#pragma once

inline unsigned int ReadLe16(const unsigned char* p) {
    return (unsigned int)p[0] | ((unsigned int)p[1] << 8);
}

inline unsigned int ReadLe24(const unsigned char* p) {
    return ReadLe16(p) | ((unsigned int)p[2] << 16);
}

inline unsigned int ReadLe32(const unsigned char* p) {
    return ReadLe24(p) | ((unsigned int)p[3] << 24);
}

// The first `bytes` (0 to 4) bytes at p as an unsigned value.
inline unsigned int ReadLe(const unsigned char* p, unsigned int bytes) {
    unsigned int value = 0;
    for (unsigned int i = 0; i < bytes && i < 4; ++i)
        value |= (unsigned int)p[i] << (8 * i);
    return value;
}

// The low `bytes` (0 to 4) bytes of value at p.
inline void WriteLe(unsigned char* p, unsigned int value, unsigned int bytes) {
    for (unsigned int i = 0; i < bytes && i < 4; ++i)
        p[i] = (unsigned char)(value >> (8 * i));
}

inline void WriteLe16(unsigned char* p, unsigned int value) {
    WriteLe(p, value, 2);
}

inline void WriteLe24(unsigned char* p, unsigned int value) {
    WriteLe(p, value, 3);
}

inline void WriteLe32(unsigned char* p, unsigned int value) {
    WriteLe(p, value, 4);
}
