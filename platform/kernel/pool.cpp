// Pool with per-tag accounting, fault injection and lookaside lists.
//
// Blocks come from malloc without a hidden header, so the sanitizer sees
// overruns; a side table knows every live block (tag, size, owner) and turns
// double frees and foreign pointers into bug checks.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

namespace plat {

namespace {

struct Block {
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
    const void* owner; // lookaside list or internal allocator, else null
};

struct TagStats {
    SIZE_T count = 0;
    SIZE_T bytes = 0;
};

struct Pool {
    std::mutex lock;
    std::unordered_map<void*, Block> blocks;
    std::map<ULONG, TagStats> tags;
    ULONG failSkip = 0;
    ULONG failCount = 0;
    ULONG failed = 0;
    // Faults of lookaside lists of one entry size only.
    SIZE_T lookasideFailSize = 0;
    ULONG lookasideFailSkip = 0;
    ULONG lookasideFailCount = 0;
};

Pool& ThePool() {
    static auto* pool = new Pool();
    return *pool;
}

void TagText(ULONG tag, char out[5]) {
    for (int i = 0; i < 4; ++i) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        out[i] = (c >= 32 && c < 127) ? c : '?';
    }
    out[4] = 0;
}

// A type counts as paged when its low bit is set and it is below MaxPoolType. For example, a type
// value of 3 is paged and 2 is not.
bool IsPagedType(POOL_TYPE type) {
    return ((int)type & 1) != 0 && (int)type < MaxPoolType;
}

} // namespace

// Each call consumes one step of the schedule. With skip 2 and count 1, successive calls return
// false, false, true, then false until the schedule is set again.
bool InjectFailure() {
    Pool& p = ThePool();
    std::lock_guard<std::mutex> lk(p.lock);
    if (p.failCount == 0)
        return false;
    if (p.failSkip > 0) {
        p.failSkip--;
        return false;
    }
    p.failCount--;
    p.failed++;
    return true;
}

// Paged blocks require APC_LEVEL or lower and all others DISPATCH_LEVEL or lower. The IRQL check
// runs before fault injection, so a call at the wrong level is reported even when a failure is
// scheduled.
PVOID PoolAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* owner, bool fill) {
    if (IsPagedType(type))
        RequireIrqlAtMost(APC_LEVEL, "paged pool allocation");
    else
        RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    // An injected failure returns before malloc, so nothing enters the block table or the tag
    // totals.
    if (InjectFailure())
        return NULL;
    // A zero-byte request still gets a distinct non-null pointer to key the block table, while the
    // recorded size stays 0.
    void* p = malloc(bytes == 0 ? 1 : bytes);
    if (p == NULL)
        return NULL;
    // The fill pattern makes reads of memory that was never initialized return recognizable
    // garbage instead of zeros.
    if (fill)
        memset(p, 0xA5, bytes);
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lk(pool.lock);
    // The key is the exact pointer returned, so PoolFree treats an interior pointer as never
    // allocated.
    pool.blocks[p] = Block{bytes, tag, type, owner};
    TagStats& s = pool.tags[tag];
    s.count++;
    s.bytes += bytes;
    return p;
}

// Checks run in a fixed order: NULL, unknown address, tag mismatch (only when checkTag is set),
// then owner mismatch. Because the owner must match exactly, a lookaside entry cannot be released
// with ExFreePool, and a general block cannot be returned to a lookaside list.
void PoolFree(PVOID p, ULONG tag, bool checkTag, const void* owner, const char* caller) {
    RequireIrqlAtMost(DISPATCH_LEVEL, caller);
    if (p == NULL) {
        char reason[160];
        snprintf(reason, sizeof reason, "%s(NULL)", caller);
        BugCheck(BAD_POOL_CALLER, 0x46, 0, 0, 0, reason);
    }
    Pool& pool = ThePool();
    // The block is copied out of the table so its size is still available after erase, once the
    // lock is released.
    Block block;
    {
        std::lock_guard<std::mutex> lk(pool.lock);
        auto it = pool.blocks.find(p);
        if (it == pool.blocks.end()) {
            char reason[200];
            snprintf(reason, sizeof reason,
                     "%s(%p): the address is not an allocated pool block "
                     "(freed twice, or never allocated)",
                     caller, p);
            BugCheck(BAD_POOL_CALLER, 0x07, 0, (ULONG_PTR)p, 0, reason);
        }
        block = it->second;
        if (checkTag && block.tag != tag) {
            char have[5], want[5], reason[200];
            TagText(block.tag, have);
            TagText(tag, want);
            snprintf(reason, sizeof reason, "%s(%p, '%s'): the block was allocated with tag '%s'",
                     caller, p, want, have);
            BugCheck(BAD_POOL_CALLER, 0x0A, (ULONG_PTR)p, block.tag, tag, reason);
        }
        if (block.owner != owner) {
            char reason[200];
            snprintf(reason, sizeof reason,
                     "%s(%p): the block belongs to %s %p, not to this caller", caller, p,
                     block.owner ? "allocator" : "general pool", block.owner);
            BugCheck(BAD_POOL_CALLER, 0x0D, (ULONG_PTR)p, (ULONG_PTR)block.owner, (ULONG_PTR)owner,
                     reason);
        }
        // Erasing before free means a second free of the same address takes the not-allocated path
        // instead of reaching free again.
        pool.blocks.erase(it);
        TagStats& s = pool.tags[block.tag];
        s.count--;
        s.bytes -= block.size;
    }
    // Scribble so a use after free reads garbage even without the sanitizer.
    memset(p, 0xDD, block.size);
    free(p);
}

// True only for the start address of a current block.
bool PoolIsLive(PVOID p) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lk(pool.lock);
    return pool.blocks.count(p) != 0;
}

} // namespace plat

using namespace plat;

// The block is filled with the pattern and has no owner, so only ExFreePool or ExFreePoolWithTag
// can release it.
extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return PoolAllocate(PoolType, NumberOfBytes, Tag, nullptr, true);
}

extern "C" PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return PoolAllocate(PoolType, NumberOfBytes, 0x656E6F4E /* "None" */, nullptr, true);
}

// The fill is skipped because the block is zeroed right after.
extern "C" PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    PVOID p = PoolAllocate(PoolType, NumberOfBytes, Tag, nullptr, false);
    if (p != NULL)
        memset(p, 0, NumberOfBytes);
    return p;
}

// The type is paged only when POOL_FLAG_PAGED is set. Every other accepted combination, including
// POOL_FLAG_NON_PAGED_EXECUTE, maps to NonPagedPoolNx.
extern "C" PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    POOL_TYPE type = (Flags & POOL_FLAG_PAGED) ? PagedPool : NonPagedPoolNx;
    if ((Flags & (POOL_FLAG_PAGED | POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE)) == 0 ||
        Tag == 0)
        BugCheck(BAD_POOL_CALLER, 0x9B, (ULONG_PTR)Flags, Tag, 0,
                 "ExAllocatePool2 without a pool type flag or with a zero tag");
    // Memory is zeroed unless POOL_FLAG_UNINITIALIZED is set. Uninitialized requests get the fill
    // pattern instead.
    bool zero = (Flags & POOL_FLAG_UNINITIALIZED) == 0;
    PVOID p = PoolAllocate(type, NumberOfBytes, Tag, nullptr, !zero);
    if (p != NULL && zero)
        memset(p, 0, NumberOfBytes);
    return p;
}

// There is no tag check, but the owner check still rejects lookaside entries.
extern "C" void ExFreePool(PVOID P) {
    PoolFree(P, 0, false, nullptr, "ExFreePool");
}

// A zero tag turns the tag check off. Any nonzero tag must equal the tag used at allocation.
extern "C" void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    PoolFree(P, Tag, Tag != 0, nullptr, "ExFreePoolWithTag");
}

// ---- lookaside lists ------------------------------------------------------------------

namespace {

// LookasideDelete writes this marker into Future[0] and CheckLookaside tests for it.
constexpr ULONG kDeletedLookaside = 0xDE1E7ED0;

// Entries outstanding per list: TotalAllocates - TotalFrees, kept under the pool
// lock so the numbers stay consistent with the block table.
void InitLookaside(PGENERAL_LOOKASIDE L, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                   POOL_TYPE type, SIZE_T Size, ULONG Tag, USHORT Depth) {
    // Zeroing the whole header also clears Future[0], so a deleted list can be initialized and
    // used again.
    memset(L, 0, sizeof *L);
    InitializeSListHead(&L->ListHead);
    // A Depth of 0 becomes 4.
    L->Depth = Depth ? Depth : 4;
    L->MaximumDepth = 256;
    L->Type = type;
    L->Tag = Tag;
    // InjectLookasideFailure compares this stored size with the size armed by
    // plat_fail_lookaside_allocations.
    L->Size = (ULONG)Size;
    L->Allocate = Allocate;
    L->Free = Free;
    InitializeListHead(&L->ListEntry);
}

// Uses the same skip/count scheme as InjectFailure, but only for lists whose entry size equals the
// armed size. Lists of other sizes neither fail nor consume skips.
bool InjectLookasideFailure(SIZE_T size) {
    Pool& p = ThePool();
    std::lock_guard<std::mutex> lk(p.lock);
    if (p.lookasideFailCount == 0 || p.lookasideFailSize != size)
        return false;
    if (p.lookasideFailSkip > 0) {
        p.lookasideFailSkip--;
        return false;
    }
    p.lookasideFailCount--;
    p.failed++;
    return true;
}

// Injection is checked first, then a custom Allocate callback, then the general pool. Blocks from
// the general pool record L as owner, so only this list's free path can release them.
PVOID LookasideAllocate(PGENERAL_LOOKASIDE L) {
    PVOID entry;
    if (InjectLookasideFailure(L->Size)) {
        entry = NULL;
    } else if (L->Allocate != NULL) {
        entry = L->Allocate(L->Type, L->Size, L->Tag);
    } else {
        entry = PoolAllocate(L->Type, L->Size, L->Tag, L, true);
    }
    // An injected failure counts as a miss. Only TotalAllocates feeds the outstanding count
    // checked at delete.
    if (entry != NULL)
        __atomic_add_fetch(&L->TotalAllocates, 1, __ATOMIC_SEQ_CST);
    else
        __atomic_add_fetch(&L->AllocateMisses, 1, __ATOMIC_SEQ_CST);
    return entry;
}

// Without a Free callback, the entry is released with tag checking and L as owner, so an entry
// from another list or from the general pool bug checks. TotalFrees rises only after that release
// returns.
void LookasideFree(PGENERAL_LOOKASIDE L, PVOID entry, const char* caller) {
    if (L->Free != NULL) {
        L->Free(entry);
    } else {
        PoolFree(entry, L->Tag, true, L, caller);
    }
    __atomic_add_fetch(&L->TotalFrees, 1, __ATOMIC_SEQ_CST);
}

// Deleting releases nothing; every entry must already be freed. For example, 5 allocations and 3
// frees leave 2 outstanding, which bug checks with "entries" in the reason.
void LookasideDelete(PGENERAL_LOOKASIDE L, const char* caller) {
    ULONG out = __atomic_load_n(&L->TotalAllocates, __ATOMIC_SEQ_CST) -
                __atomic_load_n(&L->TotalFrees, __ATOMIC_SEQ_CST);
    if (out != 0) {
        char reason[200];
        snprintf(reason, sizeof reason, "%s(%p) with %u entr%s still allocated from it", caller,
                 (void*)L, (unsigned)out, out == 1 ? "y" : "ies");
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x3C, (ULONG_PTR)L, out, 0, reason);
    }
    // Mark the header so use after delete is caught.
    L->Future[0] = kDeletedLookaside;
}

// Catches an allocate or free on a list whose header still carries the delete marker.
void CheckLookaside(PGENERAL_LOOKASIDE L, const char* caller) {
    if (L->Future[0] == kDeletedLookaside) {
        char reason[160];
        snprintf(reason, sizeof reason, "%s on lookaside list %p after it was deleted", caller,
                 (void*)L);
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x3D, (ULONG_PTR)L, 0, 0, reason);
    }
}

} // namespace

// Nonpaged lists draw NonPagedPoolNx entries, and every nonpaged call requires DISPATCH_LEVEL or
// lower.
extern "C" void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside,
                                                PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                                ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExInitializeNPagedLookasideList");
    InitLookaside(&Lookaside->L, Allocate, Free, NonPagedPoolNx, Size, Tag, Depth);
    Lookaside->Lock__ObsoleteButDoNotDelete = 0;
}

extern "C" void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExDeleteNPagedLookasideList");
    LookasideDelete(&Lookaside->L, "ExDeleteNPagedLookasideList");
}

extern "C" PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocateFromNPagedLookasideList");
    // The delete check runs before allocating, so a deleted list does not hand out an entry.
    CheckLookaside(&Lookaside->L, "ExAllocateFromNPagedLookasideList");
    return LookasideAllocate(&Lookaside->L);
}

extern "C" void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreeToNPagedLookasideList");
    CheckLookaside(&Lookaside->L, "ExFreeToNPagedLookasideList");
    LookasideFree(&Lookaside->L, Entry, "ExFreeToNPagedLookasideList");
}

// Same flow as the nonpaged functions, but with PagedPool entries and an APC_LEVEL ceiling on
// every call.
extern "C" void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside,
                                               PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                               ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    RequireIrqlAtMost(APC_LEVEL, "ExInitializePagedLookasideList");
    InitLookaside(&Lookaside->L, Allocate, Free, PagedPool, Size, Tag, Depth);
    Lookaside->Lock__ObsoleteButDoNotDelete = 0;
}

extern "C" void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    RequireIrqlAtMost(APC_LEVEL, "ExDeletePagedLookasideList");
    LookasideDelete(&Lookaside->L, "ExDeletePagedLookasideList");
}

extern "C" PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    RequireIrqlAtMost(APC_LEVEL, "ExAllocateFromPagedLookasideList");
    CheckLookaside(&Lookaside->L, "ExAllocateFromPagedLookasideList");
    return LookasideAllocate(&Lookaside->L);
}

extern "C" void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    RequireIrqlAtMost(APC_LEVEL, "ExFreeToPagedLookasideList");
    CheckLookaside(&Lookaside->L, "ExFreeToPagedLookasideList");
    LookasideFree(&Lookaside->L, Entry, "ExFreeToPagedLookasideList");
}

// ---- test hooks ------------------------------------------------------------------------

extern "C" SIZE_T plat_pool_live_count(ULONG tag) {
    // Unknown tags report 0, the same as tags whose blocks were all freed.
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lk(pool.lock);
    auto it = pool.tags.find(tag);
    return it == pool.tags.end() ? 0 : it->second.count;
}

extern "C" SIZE_T plat_pool_live_bytes(ULONG tag) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lk(pool.lock);
    auto it = pool.tags.find(tag);
    return it == pool.tags.end() ? 0 : it->second.bytes;
}

// Counts every live block of any tag, including lookaside entries taken from the general pool.
extern "C" SIZE_T plat_pool_live_total(void) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lk(pool.lock);
    return pool.blocks.size();
}

// Blocks are printed in the hash table's iteration order, which is not sorted by address or tag.
extern "C" void plat_pool_dump(void) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lk(pool.lock);
    for (auto& kv : pool.blocks) {
        char tag[5];
        TagText(kv.second.tag, tag);
        fprintf(stderr, "pool block %p tag '%s' size %zu\n", kv.first, tag, (size_t)kv.second.size);
    }
}

// Replaces any pending schedule and clears failed. Because failed is shared with the lookaside
// injector, plat_failed_allocations counts only failures since the latest arming call of either
// kind.
extern "C" void plat_fail_allocations(ULONG skip, ULONG count) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lk(pool.lock);
    pool.failSkip = skip;
    pool.failCount = count;
    pool.failed = 0;
}

// A count of 0 disarms the lookaside injector. entrySize must equal the list's stored Size to take
// effect.
extern "C" void plat_fail_lookaside_allocations(SIZE_T entrySize, ULONG skip, ULONG count) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lk(pool.lock);
    pool.lookasideFailSize = entrySize;
    pool.lookasideFailSkip = skip;
    pool.lookasideFailCount = count;
    pool.failed = 0;
}

extern "C" ULONG plat_failed_allocations(void) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lk(pool.lock);
    return pool.failed;
}
