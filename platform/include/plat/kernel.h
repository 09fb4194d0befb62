// Test and simulator controls of the Linux kernel layer. Product code never
// includes this header; tests, sim/ and tools/ do.
//
// Clock: every time the layer hands out or waits for (waits, delays, timers,
// DPC timers, KeQueryPerformanceCounter, KeQuerySystemTime, interrupt time,
// KeStallExecutionProcessor, the simulated bus's frames) comes from one clock.
// By default it is virtual: it stands still while any thread the layer knows
// is runnable and jumps to the earliest deadline once all of them wait, so a
// run's timing never depends on the machine's speed or load. TA_WALL_CLOCK=S
// in the environment (or plat_use_wall_clock) runs it on real time instead,
// S times faster. See "Simulated time" below.
//
// Loud failures: wherever the real kernel would bug-check (wrong IRQL, bad
// lock use, pool double free, IRP completed twice...), KeBugCheckEx prints
// "*** STOP: 0x000000XX (NAME) ..." with a reason to stderr and aborts, so
// tests check those paths with EXPECT_DEATH.
#pragma once

#include "../wdm.h"

// ---- pool -------------------------------------------------------------------

// A pool tag from its readable four letters: plat_tag("USBA") is the tag the
// driver writes as 'ABSU'.
inline ULONG plat_tag(const char* name) {
    ULONG tag = 0;
    for (int i = 0; i < 4 && name[i] != 0; ++i)
        tag |= (ULONG)(UCHAR)name[i] << (8 * i);
    return tag;
}

// Live pool blocks and bytes of one tag (lookaside entries included).
EXTERN_C SIZE_T plat_pool_live_count(ULONG tag);
EXTERN_C SIZE_T plat_pool_live_bytes(ULONG tag);
// Live pool blocks of every tag.
EXTERN_C SIZE_T plat_pool_live_total(void);
// Prints every live block (tag, size) to stderr; for leak diagnostics.
EXTERN_C void plat_pool_dump(void);

// Fault injection: after `skip` more successful allocations, the next `count`
// allocations fail (pool, lookaside entries, IRPs, MDLs, work items).
// plat_fail_allocations(0, 0) switches it off.
EXTERN_C void plat_fail_allocations(ULONG skip, ULONG count);
// The same for allocations from lookaside lists of `entrySize`-byte entries
// only (one kind of record of the driver), while everything else succeeds.
// plat_fail_lookaside_allocations(0, 0, 0) switches it off.
EXTERN_C void plat_fail_lookaside_allocations(SIZE_T entrySize, ULONG skip, ULONG count);
// Allocations that failed by injection so far (since the last reset).
EXTERN_C ULONG plat_failed_allocations(void);

// ---- IRPs, MDLs, devices, objects ----------------------------------------------

EXTERN_C SIZE_T plat_irp_live_count(void);
EXTERN_C SIZE_T plat_mdl_live_count(void);
EXTERN_C SIZE_T plat_device_live_count(void);
// Referenced thread and event objects not yet released.
EXTERN_C SIZE_T plat_object_live_count(void);
// Open handles (threads, events).
EXTERN_C SIZE_T plat_handle_live_count(void);
// Live user-mode mappings made by MmMapLockedPagesSpecifyCache(UserMode).
EXTERN_C SIZE_T plat_user_mapping_count(void);

// A driver object as the I/O manager would hand one to DriverEntry: an
// extension, a name and every MajorFunction failing with
// STATUS_INVALID_DEVICE_REQUEST. Delete after all its devices are gone.
EXTERN_C PDRIVER_OBJECT plat_create_driver_object(PCWSTR name);
EXTERN_C void plat_delete_driver_object(PDRIVER_OBJECT driver);

// A user-mode event handle as an application would pass one to the driver;
// the driver turns it into an object with ObReferenceObjectByHandle
// (*ExEventObjectType, UserMode). Close with ZwClose.
EXTERN_C HANDLE plat_create_user_event(EVENT_TYPE type, BOOLEAN initialState);
// The event object behind a handle (no reference taken), for waiting on it.
EXTERN_C PKEVENT plat_user_event_object(HANDLE handle);
// A further handle to a referenced object (a named event opened again): the
// new handle owns the caller's reference. Close with ZwClose.
EXTERN_C HANDLE plat_duplicate_object_handle(PVOID object);

// ---- threads and work items ---------------------------------------------------

// Waits until every queued work item and DPC has run (and the workers are
// idle). Returns FALSE if that did not happen within timeoutMs of real time.
EXTERN_C BOOLEAN plat_drain_work(ULONG timeoutMs);
// System threads that have not ended yet.
EXTERN_C SIZE_T plat_system_thread_count(void);

// ---- simulated time ---------------------------------------------------------------

// Known threads are the system threads, work-item workers, the DPC thread,
// the simulated bus's frame clock and every thread registered here (a test's
// main thread, the simulator's, a helper thread of a test). A known thread
// that blocks outside the layer's waits (a std::mutex held by a waiting
// thread, std::thread::join, a real sleep) stops the virtual clock: use the
// layer's waits, plat_sleep_100ns and plat::Thread (plat/thread.h).

// Chooses the wall clock, `factor` times real time, before the clock is first
// used; the default is the virtual clock (or what TA_WALL_CLOCK says).
EXTERN_C void plat_use_wall_clock(double factor);
EXTERN_C BOOLEAN plat_clock_is_virtual(void);
// Wall clock only: changes its speed (continuous, no jump). Ignored on the
// virtual clock, which runs as fast as the threads allow.
EXTERN_C void plat_set_clock_scale(double factor);
EXTERN_C double plat_clock_scale(void);
// The layer's clock in 100 ns units (KeQueryInterruptTime).
EXTERN_C ULONGLONG plat_clock_now(void);
// How often the virtual clock has moved (for tests of the scheduler).
EXTERN_C ULONGLONG plat_clock_advances(void);

// The calling thread takes part (runnable until it waits) or leaves.
EXTERN_C void plat_thread_register(const char* name);
EXTERN_C void plat_thread_unregister(void);
// For a creator of a thread that will register: expect it before starting it
// (so time cannot move in between), then the thread adopts its name.
EXTERN_C void plat_thread_expect(void);
EXTERN_C void plat_thread_adopt(const char* name);

// The calling thread stands for hardware (the simulated bus's frame clock):
// at any instant of simulated time its timed wake-up and what it does then
// come before the other threads due at that instant.
EXTERN_C void plat_thread_runs_first(void);

// Sleeps for simulated time, from any thread at any IRQL (no kernel rules).
EXTERN_C void plat_sleep_100ns(ULONGLONG duration);
// Polls `condition` (state guarded by the caller's own locks) once per
// microframe of simulated time until it holds (TRUE) or the time-out passes.
EXTERN_C BOOLEAN plat_wait_until(BOOLEAN (*condition)(void* context), void* context,
                                 ULONGLONG timeout100ns, const char* what);

// A name for a dispatcher object (or any address), shown in deadlock reports.
// NULL removes it.
EXTERN_C void plat_name_object(const void* object, const char* name);

// ---- registry ------------------------------------------------------------------

// Keys are full paths such as u"\\Registry\\Machine\\SOFTWARE\\VORN\\Sample
// Device Performance"; names compare without regard to case, as on Windows.
EXTERN_C void plat_registry_create_key(PCWSTR key);
EXTERN_C void plat_registry_set_value(PCWSTR key, PCWSTR name, ULONG type, const void* data,
                                      ULONG length);
EXTERN_C void plat_registry_set_dword(PCWSTR key, PCWSTR name, ULONG value);
EXTERN_C void plat_registry_delete_value(PCWSTR key, PCWSTR name);
EXTERN_C void plat_registry_delete_key(PCWSTR key);
EXTERN_C void plat_registry_clear(void);
// Reads a REG_DWORD back (for tests of code that writes); FALSE when missing.
EXTERN_C BOOLEAN plat_registry_get_dword(PCWSTR key, PCWSTR name, ULONG* value);

// ---- IRQL ------------------------------------------------------------------------

// Sets the calling thread's IRQL directly, e.g. to run a completion routine at
// DISPATCH_LEVEL from a test. Normal code uses KeRaiseIrql/KeLowerIrql.
EXTERN_C void plat_set_irql(KIRQL irql);

// ---- status names -----------------------------------------------------------------

// The symbolic name of an NTSTATUS the layer and the driver use
// ("STATUS_NOT_SUPPORTED"), or NULL for one the table does not know; the one
// table behind every report that prints a status.
EXTERN_C const char* plat_status_name(NTSTATUS status);
