// Samples per (micro)frame for every render rate the driver streams without
// feedback. Rates that do not divide the frame rate evenly (44100 Hz is 44.1
// samples per 1 ms frame) repeat a fixed pattern whose sum over its length is
// exact, so the stream never drifts from the nominal rate.
#pragma once

#include <ntdef.h>

struct PacketSizeRow {
    ULONG rate;             // Hz
    ULONG fsLength;         // entries in fsPattern
    const ULONG* fsPattern; // samples per full-speed frame (1000 per second)
    ULONG hsLength;         // entries in hsPattern
    const ULONG* hsPattern; // samples per high-speed microframe (8000 per second)
};

#define PACKET_SIZE_TABLE_ROWS 13

// Rows in descending rate order: 384000, 352800, 192000, 176400, 96000, 88200,
// 48000, 44100, 32000, 22050, 16000, 11025, 8000 Hz.
extern const PacketSizeRow g_PacketSizeTable[PACKET_SIZE_TABLE_ROWS];

// The row of a rate, or null when the rate has no row.
const PacketSizeRow* FindPacketSizeRow(ULONG rate);
