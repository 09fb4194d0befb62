// The packet-size table against the rule that generates it and against the rows
// whose values are known by heart.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "packettable.h"

namespace {

// Copies n table entries into a vector, so whole patterns compare with == and print on mismatch.
std::vector<ULONG> Pattern(const ULONG* p, ULONG n) {
    return std::vector<ULONG>(p, p + n);
}

// ceil((k + 1) * rate / base) - ceil(k * rate / base) over base / gcd(rate, base) entries.
std::vector<ULONG> RulePattern(uint64_t rate, uint64_t base) {
    // Entry k holds the samples that bring the running total to ceil((k+1) × rate / base). The
    // pattern repeats once k × rate / base is whole again, after base / gcd entries. Example:
    // 44100 at base 1000 has gcd 100, so 10 entries: one 45, then nine 44s.
    uint64_t length = base / std::gcd(rate, base);
    auto ceilDiv = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    std::vector<ULONG> out;
    for (uint64_t k = 0; k < length; k++) {
        out.push_back(ULONG(ceilDiv((k + 1) * rate, base) - ceilDiv(k * rate, base)));
    }
    return out;
}

TEST(PacketTable, RowsInOrder) {
    const ULONG expected[] = {384000, 352800, 192000, 176400, 96000, 88200, 48000,
                              44100,  32000,  22050,  16000,  11025, 8000};
    ASSERT_EQ(PACKET_SIZE_TABLE_ROWS, sizeof(expected) / sizeof(expected[0]));
    // Rows run from the highest rate down, and FindPacketSizeRow returns the table's own row.
    for (ULONG i = 0; i < PACKET_SIZE_TABLE_ROWS; i++) {
        EXPECT_EQ(g_PacketSizeTable[i].rate, expected[i]) << "row " << i;
        EXPECT_EQ(FindPacketSizeRow(expected[i]), &g_PacketSizeTable[i]);
    }
}

TEST(PacketTable, EveryRowFollowsTheRule) {
    for (const PacketSizeRow& row : g_PacketSizeTable) {
        SCOPED_TRACE(row.rate);
        ASSERT_NE(row.fsPattern, nullptr);
        ASSERT_NE(row.hsPattern, nullptr);
        auto fs = Pattern(row.fsPattern, row.fsLength);
        auto hs = Pattern(row.hsPattern, row.hsLength);
        // Base 1000 is packets per second at full speed (1 ms frames); 8000 is packets per second
        // at high speed (125 µs microframes).
        EXPECT_EQ(fs, RulePattern(row.rate, 1000));
        EXPECT_EQ(hs, RulePattern(row.rate, 8000));
        // A pattern delivers exactly rate * length / base samples: no drift.
        EXPECT_EQ(uint64_t(std::accumulate(fs.begin(), fs.end(), 0ull)) * 1000,
                  uint64_t(row.rate) * row.fsLength);
        EXPECT_EQ(uint64_t(std::accumulate(hs.begin(), hs.end(), 0ull)) * 8000,
                  uint64_t(row.rate) * row.hsLength);
    }
}

// Expands (value, count) pairs into a flat run, so long patterns can be written compactly.
std::vector<ULONG> Runs(std::initializer_list<std::pair<ULONG, ULONG>> runs) {
    std::vector<ULONG> out;
    for (auto [value, count] : runs) {
        out.insert(out.end(), count, value);
    }
    return out;
}

// hsPrefix is compared with the first entries only, while hsSum is checked against the whole
// high-speed pattern.
struct TellingRow {
    ULONG rate;
    std::vector<ULONG> fs;
    ULONG hsLength;
    std::vector<ULONG> hsPrefix; // the whole pattern, or its first entries
    ULONG hsSum;
};

TEST(PacketTable, TellingRows) {
    // Example: at 352800 there are 352.8 samples per frame, so four 353s and one 352 sum to 1764
    // over 5 ms.
    const TellingRow rows[] = {
        {352800, {353, 353, 353, 353, 352}, 10, Runs({{45, 1}, {44, 9}}), 441},
        {176400, {177, 176, 177, 176, 176}, 20, Runs({{23, 1}, {22, 19}}), 441},
        {48000, {48}, 1, {6}, 6},
        {44100, Runs({{45, 1}, {44, 9}}), 80, {6, 6, 5, 6, 5, 6}, 441},
        {11025, Runs({{12, 1}, {11, 39}}), 320, {2, 1, 2, 1, 1, 2}, 441},
    };
    for (const TellingRow& t : rows) {
        SCOPED_TRACE(t.rate);
        const PacketSizeRow* row = FindPacketSizeRow(t.rate);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(Pattern(row->fsPattern, row->fsLength), t.fs);
        ASSERT_EQ(row->hsLength, t.hsLength);
        auto hs = Pattern(row->hsPattern, row->hsLength);
        EXPECT_EQ(std::vector<ULONG>(hs.begin(), hs.begin() + t.hsPrefix.size()), t.hsPrefix);
        EXPECT_EQ(std::accumulate(hs.begin(), hs.end(), 0u), t.hsSum);
    }
}

TEST(PacketTable, RatesWithoutRow) {
    // 0, rates that fall between rows, and 768000, above the highest row, all have no row.
    for (ULONG rate : {0u, 12000u, 24000u, 44101u, 768000u}) {
        EXPECT_EQ(FindPacketSizeRow(rate), nullptr) << rate;
    }
}

} // namespace
