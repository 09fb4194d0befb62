// The packet-size table. Entry k of a pattern for base B (1000 frames or 8000
// microframes per second) is ceil((k + 1) * rate / B) - ceil(k * rate / B), over
// B / gcd(rate, B) entries; the tests regenerate every row from that rule.
#include "packettable.h"

#ifndef ARRAYSIZE
// Element count of a real array; the rows below rely on it, so each stored length always matches
// the declared size of its pattern.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif

namespace {

// A rate that is a whole multiple of the frame rate needs one entry: 384000 / 1000 = 384 samples
// in every full-speed frame.
const ULONG kFsPattern384000[1] = {384};
const ULONG kHsPattern384000[1] = {48};
// 352800 Hz is 352.8 samples per frame, and gcd(352800, 1000) = 200 gives 5 entries. ceil(352.8k)
// steps 353, 706, 1059, 1412, 1764, giving 353, 353, 353, 353, 352, which sum to 1764 = 5 * 352.8.
const ULONG kFsPattern352800[5] = {353, 353, 353, 353, 352};
// At 8000 microframes per second the same rate is 44.1 samples each. That gives ten entries, 45
// then nine 44s, summing to 441.
const ULONG kHsPattern352800[10] = {45, 44, 44, 44, 44, 44, 44, 44, 44, 44};
const ULONG kFsPattern192000[1] = {192};
const ULONG kHsPattern192000[1] = {24};
// The larger entries need not come first: ceil(176.4k) steps 177, 353, 530, 706, 882, so the 177s
// fall at positions 0 and 2.
const ULONG kFsPattern176400[5] = {177, 176, 177, 176, 176};
const ULONG kHsPattern176400[20] = {23, 22, 22, 22, 22, 22, 22, 22, 22, 22,
                                    22, 22, 22, 22, 22, 22, 22, 22, 22, 22};
const ULONG kFsPattern96000[1] = {96};
const ULONG kHsPattern96000[1] = {12};
const ULONG kFsPattern88200[5] = {89, 88, 88, 88, 88};
const ULONG kHsPattern88200[40] = {12, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
                                   11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
                                   11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11};
const ULONG kFsPattern48000[1] = {48};
const ULONG kHsPattern48000[1] = {6};
// 44100 Hz at full speed is 44.1 samples per frame over 10 frames. 45 + 9 * 44 = 441, so every ten
// frames carry exactly 441 samples.
const ULONG kFsPattern44100[10] = {45, 44, 44, 44, 44, 44, 44, 44, 44, 44};
// 5.5125 samples per microframe; gcd(44100, 8000) = 100 gives 80 entries of 5 or 6. They sum to
// 441, the same count the 10-entry full-speed pattern carries.
const ULONG kHsPattern44100[80] = {6, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6,
                                   5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6,
                                   6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5,
                                   6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5};
const ULONG kFsPattern32000[1] = {32};
const ULONG kHsPattern32000[1] = {4};
const ULONG kFsPattern22050[20] = {23, 22, 22, 22, 22, 22, 22, 22, 22, 22,
                                   22, 22, 22, 22, 22, 22, 22, 22, 22, 22};
// 2.75625 samples per microframe over 160 entries, mostly 3 with a 2 every fourth or fifth entry,
// again totalling 441.
const ULONG kHsPattern22050[160] = {
    3, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3,
    2, 3, 3, 3, 2, 3, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3,
    3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3,
    3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 3, 2, 3, 3, 3, 2,
    3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2};
const ULONG kFsPattern16000[1] = {16};
const ULONG kHsPattern16000[1] = {2};
const ULONG kFsPattern11025[40] = {12, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
                                   11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
                                   11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11};
// The longest pattern: 1.378125 samples per microframe and gcd(11025, 8000) = 25, so 320 entries
// of 1 or 2 that sum to 441.
const ULONG kHsPattern11025[320] = {
    2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2,
    1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2,
    1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2,
    1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1,
    1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1,
    1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1,
    1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1,
    2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1,
    2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1,
    2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1};
const ULONG kFsPattern8000[1] = {8};
// One sample per microframe, the smallest entry in any pattern; no pattern holds a zero.
const ULONG kHsPattern8000[1] = {1};

} // namespace

// Each row pairs a rate with both of its patterns. Fewer initializers than PACKET_SIZE_TABLE_ROWS
// would leave trailing rows zeroed, with rate 0 and null patterns; more would not compile.
const PacketSizeRow g_PacketSizeTable[PACKET_SIZE_TABLE_ROWS] = {
    {384000, ARRAYSIZE(kFsPattern384000), kFsPattern384000, ARRAYSIZE(kHsPattern384000),
     kHsPattern384000},
    {352800, ARRAYSIZE(kFsPattern352800), kFsPattern352800, ARRAYSIZE(kHsPattern352800),
     kHsPattern352800},
    {192000, ARRAYSIZE(kFsPattern192000), kFsPattern192000, ARRAYSIZE(kHsPattern192000),
     kHsPattern192000},
    {176400, ARRAYSIZE(kFsPattern176400), kFsPattern176400, ARRAYSIZE(kHsPattern176400),
     kHsPattern176400},
    {96000, ARRAYSIZE(kFsPattern96000), kFsPattern96000, ARRAYSIZE(kHsPattern96000),
     kHsPattern96000},
    {88200, ARRAYSIZE(kFsPattern88200), kFsPattern88200, ARRAYSIZE(kHsPattern88200),
     kHsPattern88200},
    {48000, ARRAYSIZE(kFsPattern48000), kFsPattern48000, ARRAYSIZE(kHsPattern48000),
     kHsPattern48000},
    {44100, ARRAYSIZE(kFsPattern44100), kFsPattern44100, ARRAYSIZE(kHsPattern44100),
     kHsPattern44100},
    {32000, ARRAYSIZE(kFsPattern32000), kFsPattern32000, ARRAYSIZE(kHsPattern32000),
     kHsPattern32000},
    {22050, ARRAYSIZE(kFsPattern22050), kFsPattern22050, ARRAYSIZE(kHsPattern22050),
     kHsPattern22050},
    {16000, ARRAYSIZE(kFsPattern16000), kFsPattern16000, ARRAYSIZE(kHsPattern16000),
     kHsPattern16000},
    {11025, ARRAYSIZE(kFsPattern11025), kFsPattern11025, ARRAYSIZE(kHsPattern11025),
     kHsPattern11025},
    {8000, ARRAYSIZE(kFsPattern8000), kFsPattern8000, ARRAYSIZE(kHsPattern8000), kHsPattern8000},
};

// Linear scan of the 13 rows for an exact rate. A near rate such as 44000 gets null, which the
// streaming code treats as a refusal for render without implicit feedback. The pointer returned is
// into the static table and is never freed.
const PacketSizeRow* FindPacketSizeRow(ULONG rate) {
    for (ULONG i = 0; i < PACKET_SIZE_TABLE_ROWS; i++) {
        if (g_PacketSizeTable[i].rate == rate) {
            return &g_PacketSizeTable[i];
        }
    }
    return NULL;
}
