// Pool accounting per tag, lookaside lists, fault injection and the pool checks.
#include "kernel_test.h"

namespace {

class PoolTest : public KernelTest {};
using PoolDeathTest = PoolTest;

// The tags are computed once at static initialisation. Every count below is read per tag, so
// blocks of one tag never show up in the other's totals.
const ULONG kUsba = plat_tag("USBA");
const ULONG kPcCr = plat_tag("PcCr");

TEST_F(PoolTest, TagsAreCountedSeparatelyAndReturnToZero) {
    EXPECT_EQ(kUsba, 0x41425355u) << "plat_tag gives the value the driver writes as 'ABSU'";
    // The USBA figures are taken as a baseline and compared relatively, while PcCr is compared
    // against absolute values, so the test needs no PcCr block to be live on entry.
    SIZE_T usba = plat_pool_live_count(kUsba), usbaBytes = plat_pool_live_bytes(kUsba);
    PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kUsba);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 28, kUsba);
    PVOID c = ExAllocatePoolWithTag(NonPagedPoolNx, 7, kPcCr);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(plat_pool_live_count(kUsba), usba + 2);
    // 100 + 28 = 128 bytes. Blocks from NonPagedPoolNx and from NonPagedPool are summed under the
    // same tag, and the totals use the requested sizes.
    EXPECT_EQ(plat_pool_live_bytes(kUsba), usbaBytes + 128);
    EXPECT_EQ(plat_pool_live_count(kPcCr), 1u);
    ExFreePoolWithTag(a, kUsba);
    // Plain ExFreePool releases a tagged block without checking its tag; only ExFreePoolWithTag
    // compares the tag, as BadFreesStop shows.
    ExFreePool(b);
    ExFreePool(c);
    EXPECT_EQ(plat_pool_live_count(kUsba), usba);
    EXPECT_EQ(plat_pool_live_bytes(kUsba), usbaBytes);
    EXPECT_EQ(plat_pool_live_count(kPcCr), 0u);
}

TEST_F(PoolTest, NewPoolIsNotZeroedButPool2Is) {
    auto* raw = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kUsba));
    auto* zeroed = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kUsba));
    ASSERT_TRUE(raw && zeroed);
    int rawZeros = 0, zeros = 0;
    // Zero bytes are counted in both blocks. The fresh ExAllocatePoolWithTag block must contain
    // none at all, so the layer fills it with a nonzero pattern, while the ExAllocatePool2 block
    // must be zero in all 64 bytes.
    for (int i = 0; i < 64; ++i) {
        rawZeros += raw[i] == 0;
        zeros += zeroed[i] == 0;
    }
    EXPECT_EQ(rawZeros, 0) << "code must not rely on fresh pool being zero";
    EXPECT_EQ(zeros, 64);
    ExFreePool(raw);
    ExFreePool(zeroed);
}

TEST_F(PoolTest, InjectedFailuresHitTheChosenAllocations) {
    // From the results below, (1, 2) lets one allocation through and then fails the next two,
    // whatever their kind. Traced: first succeeds, second fails, the IRP third fails, and fourth
    // succeeds again. TearDown resets this with (0, 0).
    plat_fail_allocations(1, 2);
    PVOID first = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kUsba);
    PVOID second = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kUsba);
    PIRP third = IoAllocateIrp(2, FALSE);
    PVOID fourth = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kUsba);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(third, nullptr) << "IRP allocations take part in fault injection";
    EXPECT_NE(fourth, nullptr);
    // Only the two injected failures are counted. The two blocks that succeeded are freed so that
    // the pool leak check passes.
    EXPECT_EQ(plat_failed_allocations(), 2u);
    ExFreePool(first);
    ExFreePool(fourth);
}

TEST_F(PoolDeathTest, BadFreesStop) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kUsba);
    int local = 0;
    // The double free happens only in the child process. In the parent, p stays allocated until
    // the final ExFreePool.
    EXPECT_DEATH(
        {
            ExFreePool(p);
            ExFreePool(p);
        },
        "BAD_POOL_CALLER.*freed twice, or never allocated");
    EXPECT_DEATH(ExFreePool(&local), "BAD_POOL_CALLER.*not an allocated pool block");
    // p was allocated with the USBA tag, so freeing it as PcCr stops, and the message names the
    // tag the block really has.
    EXPECT_DEATH(ExFreePoolWithTag(p, kPcCr), "BAD_POOL_CALLER.*allocated with tag 'USBA'");
    // The parent still owns p, because every bad free ran in a child; without this free, TearDown
    // would report a pool leak.
    ExFreePool(p);
}

TEST_F(PoolDeathTest, PagedPoolAtDispatchLevelStops) {
    // The IRQL is raised only inside the child, so the parent stays at PASSIVE_LEVEL.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocatePoolWithTag(PagedPool, 16, kUsba);
        },
        "IRQL_NOT_LESS_OR_EQUAL.*paged pool");
}

// The lookaside entry size is sizeof(Record): a LIST_ENTRY followed by six ULONGs.
struct Record {
    LIST_ENTRY link;
    ULONG value[6];
};

TEST_F(PoolTest, LookasideEntriesCountAsPoolOfTheListTag) {
    NPAGED_LOOKASIDE_LIST list;
    // The arguments are no allocate or free routines, flags 0, the entry size, the tag whose pool
    // counts the entries, and depth 0.
    ExInitializeNPagedLookasideList(&list, NULL, NULL, 0, sizeof(Record), kUsba, 0);
    SIZE_T before = plat_pool_live_count(kUsba);
    auto* a = static_cast<Record*>(ExAllocateFromNPagedLookasideList(&list));
    auto* b = static_cast<Record*>(ExAllocateFromNPagedLookasideList(&list));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(plat_pool_live_count(kUsba), before + 2);
    // Only a lower bound is checked, since the byte total before the allocations was not recorded.
    EXPECT_EQ(plat_pool_live_bytes(kUsba) >= 2 * sizeof(Record), true);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    // Because freed entries go straight back to pool, the list holds nothing that TearDown's leak
    // check could see.
    EXPECT_EQ(plat_pool_live_count(kUsba), before) << "freed entries are not cached";
    ExDeleteNPagedLookasideList(&list);
}

TEST_F(PoolTest, LookasideAllocationCanBeFailed) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, NULL, NULL, 0, 32, kUsba, 0);
    // (0, 1) fails the very next allocation, which is the lookaside one. The second allocation
    // from the list then succeeds, because the injected failure was used up.
    plat_fail_allocations(0, 1);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    PVOID ok = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_NE(ok, nullptr);
    ExFreeToNPagedLookasideList(&list, ok);
    ExDeleteNPagedLookasideList(&list);
}

// A fault aimed at one entry size strikes only lists of that size, after the
// given number of their allocations, and only as often as asked.
TEST_F(PoolTest, LookasideFaultOfOneEntrySize) {
    NPAGED_LOOKASIDE_LIST aimed, other;
    ExInitializeNPagedLookasideList(&aimed, NULL, NULL, 0, 40, kUsba, 0);
    ExInitializeNPagedLookasideList(&other, NULL, NULL, 0, 48, kUsba, 0);
    // Size 40, skip 1, fail 2. Traced: the plain 40-byte pool block and the 48-byte list are
    // untouched, the first 40-byte entry succeeds, the next two fail, and the fourth succeeds, for
    // 2 failures in all.
    plat_fail_lookaside_allocations(40, 1, 2);
    PVOID pool = ExAllocatePoolWithTag(NonPagedPoolNx, 40, kUsba);
    PVOID b = ExAllocateFromNPagedLookasideList(&other);
    PVOID first = ExAllocateFromNPagedLookasideList(&aimed);
    EXPECT_NE(pool, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&aimed), nullptr);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&aimed), nullptr);
    PVOID after = ExAllocateFromNPagedLookasideList(&aimed);
    EXPECT_NE(after, nullptr);
    EXPECT_EQ(plat_failed_allocations(), 2u);
    // TearDown resets only plat_fail_allocations, so the lookaside fault is cleared here, before
    // it can reach later tests.
    plat_fail_lookaside_allocations(0, 0, 0);
    ExFreePoolWithTag(pool, kUsba);
    ExFreeToNPagedLookasideList(&other, b);
    ExFreeToNPagedLookasideList(&aimed, first);
    ExFreeToNPagedLookasideList(&aimed, after);
    ExDeleteNPagedLookasideList(&aimed);
    ExDeleteNPagedLookasideList(&other);
}

TEST_F(PoolDeathTest, LookasideMisuseStops) {
    NPAGED_LOOKASIDE_LIST list, other;
    ExInitializeNPagedLookasideList(&list, NULL, NULL, 0, 32, kUsba, 0);
    ExInitializeNPagedLookasideList(&other, NULL, NULL, 0, 32, kUsba, 0);
    EXPECT_DEATH(
        {
            ExAllocateFromNPagedLookasideList(&list);
            ExDeleteNPagedLookasideList(&list);
        },
        "DRIVER_VERIFIER_DETECTED_VIOLATION.*1 entry still allocated");
    // Both lists have the same entry size and tag, so the stop must come from the list to which an
    // entry belongs, not from a size mismatch.
    EXPECT_DEATH(
        {
            PVOID p = ExAllocateFromNPagedLookasideList(&list);
            ExFreeToNPagedLookasideList(&other, p);
        },
        "BAD_POOL_CALLER.*belongs to");
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kUsba);
            ExFreeToNPagedLookasideList(&list, p);
        },
        "BAD_POOL_CALLER");
    // The delete happens only in the child, so the parent's own
    // ExDeleteNPagedLookasideList(&other) below is the first and only delete there.
    EXPECT_DEATH(
        {
            ExDeleteNPagedLookasideList(&other);
            ExAllocateFromNPagedLookasideList(&other);
        },
        "after it was deleted");
    // Every misuse ran in a child, so both lists are still initialised and empty in the parent and
    // must be deleted to keep TearDown's checks clean.
    ExDeleteNPagedLookasideList(&list);
    ExDeleteNPagedLookasideList(&other);
}

} // namespace
