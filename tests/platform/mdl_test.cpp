// MDLs over pool buffers and over pages allocated for an MDL, with mappings.
#include "kernel_test.h"

namespace {

class MdlTest : public KernelTest {};
using MdlDeathTest = MdlTest;

// The buffer is allocated before the baseline-relative check, so only the MDL itself must move
// plat_mdl_live_count, by exactly one, and only for as long as it lives.
TEST_F(MdlTest, NonPagedPoolMdlDescribesTheBuffer) {
    SIZE_T mdls = plat_mdl_live_count();
    auto* buffer =
        static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 5000, plat_tag("USBA")));
    // Starting 100 bytes into the block means the MDL does not begin where the pool block does, so
    // the address and offset checks below are tied to start, not to buffer.
    UCHAR* start = buffer + 100;
    PMDL mdl = IoAllocateMdl(start, 4900, FALSE, FALSE, NULL);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(plat_mdl_live_count(), mdls + 1);
    // Once built for nonpaged pool, the system address is the buffer's own address rather than a
    // new mapping, which is what the check on MmGetSystemAddressForMdlSafe expects.
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 4900u);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), BYTE_OFFSET(start));
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), start);
    // The MDL is freed before the buffer it describes; after both, the MDL count must be back at
    // the value read on entry.
    IoFreeMdl(mdl);
    ExFreePool(buffer);
    EXPECT_EQ(plat_mdl_live_count(), mdls);
}

TEST_F(MdlTest, AllocatedPagesMapToUserSpaceAsASecondView) {
    PHYSICAL_ADDRESS low, high, skip;
    low.QuadPart = 0;
    high.QuadPart = -1;
    skip.QuadPart = 0;
    // Low 0 and high -1 (all bits set) allow any physical address, with no skip. 3 pages plus 16
    // bytes spans four pages, and MM_ALLOCATE_FULLY_REQUIRED asks for the whole size or nothing.
    PMDL mdl = MmAllocatePagesForMdlEx(low, high, skip, 3 * PAGE_SIZE + 16, MmCached,
                                       MM_ALLOCATE_FULLY_REQUIRED);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 3u * PAGE_SIZE + 16);
    auto* system = static_cast<ULONG*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system[0], 0u) << "pages come zeroed";
    auto* user = static_cast<ULONG*>(
        MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE, NormalPagePriority));
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, system) << "the process sees the pages at its own address";
    system[10] = 0xCAFE;
    EXPECT_EQ(user[10], 0xCAFEu);
    // Index of the first ULONG on the fourth page: with 4096-byte pages, 3 * 4096 / 4 = 3072. A
    // write there checks that the page holding only the 16-byte tail is mapped in both views.
    const SIZE_T lastPage = 3 * PAGE_SIZE / sizeof(ULONG);
    user[lastPage] = 7;
    EXPECT_EQ(system[lastPage], 7u);
    EXPECT_EQ(plat_user_mapping_count(), 1u);
    // Both views are unmapped before the pages are freed, and the MDL from MmAllocatePagesForMdlEx
    // is then released with ExFreePool rather than IoFreeMdl, as the death test below demands.
    MmUnmapLockedPages(user, mdl);
    MmUnmapLockedPages(system, mdl);
    EXPECT_EQ(plat_user_mapping_count(), 0u);
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
}

TEST_F(MdlDeathTest, MdlMisuseStops) {
    PHYSICAL_ADDRESS low, high, skip;
    low.QuadPart = 0;
    high.QuadPart = -1;
    skip.QuadPart = 0;
    // Each block runs in a child process and stops there, so the MDLs it allocates never reach the
    // parent's leak checks in TearDown.
    EXPECT_DEATH(
        {
            PMDL mdl = MmAllocatePagesForMdl(low, high, skip, PAGE_SIZE);
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE, 0);
            MmFreePagesFromMdl(mdl);
        },
        "still mapped into user space");
    EXPECT_DEATH(
        {
            PMDL mdl = MmAllocatePagesForMdl(low, high, skip, PAGE_SIZE);
            IoFreeMdl(mdl);
        },
        "BAD_POOL_CALLER.*MmFreePagesFromMdl, then the MDL with ExFreePool");
    EXPECT_DEATH(
        {
            UCHAR b[64];
            PMDL mdl = IoAllocateMdl(b, sizeof b, FALSE, FALSE, NULL);
            MmFreePagesFromMdl(mdl);
        },
        "not from MmAllocatePagesForMdl");
}

} // namespace
