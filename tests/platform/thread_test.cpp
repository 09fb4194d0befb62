// System threads, thread objects, handles, user event handles and work items.
#include "kernel_test.h"

#include <atomic>
#include <thread>

namespace {

class ThreadTest : public KernelTest {};
using ThreadDeathTest = ThreadTest;

// Shared between the test thread and the created system thread; the test waits for the thread
// object before the probe leaves scope, so the thread never outlives it.
struct ThreadProbe {
    // 0xFF is no IRQL any check here expects, so a probe whose thread never ran fails the
    // PASSIVE_LEVEL check instead of passing by accident.
    KIRQL irql = 0xFF;
    std::thread::id id;
    // Notification event the thread blocks on, so the test can observe the thread object while it
    // is still unsignalled.
    KEVENT go;
    // When set, the thread ends through PsTerminateSystemThread; afterTerminate stays false only
    // as long as that call does not return.
    bool terminateEarly = false;
    bool afterTerminate = false;
};

// Records the IRQL and the OS thread it runs on, then blocks until go is set, before ending one of
// the two ways.
void ProbeThread(PVOID context) {
    auto* p = static_cast<ThreadProbe*>(context);
    p->irql = KeGetCurrentIrql();
    p->id = std::this_thread::get_id();
    KeWaitForSingleObject(&p->go, Executive, KernelMode, FALSE, NULL);
    if (p->terminateEarly) {
        PsTerminateSystemThread(STATUS_SUCCESS);
        p->afterTerminate = true;
    }
}

TEST_F(ThreadTest, SystemThreadObjectIsSignalledWhenTheThreadEnds) {
    // Covers both ways a system thread ends: returning from its routine, and calling
    // PsTerminateSystemThread.
    for (bool terminate : {false, true}) {
        ThreadProbe probe;
        probe.terminateEarly = terminate;
        KeInitializeEvent(&probe.go, NotificationEvent, FALSE);
        HANDLE handle;
        ASSERT_EQ(
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, ProbeThread, &probe),
            STATUS_SUCCESS);
        PVOID thread;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                            &thread, NULL),
                  STATUS_SUCCESS);
        // The handle can be closed at once, because the reference taken just above keeps the
        // thread object usable for both waits until ObDereferenceObject.
        ZwClose(handle);
        LARGE_INTEGER poll;
        // A zero timeout turns the wait into a poll that returns STATUS_TIMEOUT at once if the
        // object is unsignalled.
        poll.QuadPart = 0;
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll),
                  STATUS_TIMEOUT)
            << "the thread is still waiting for go";
        KeSetEvent(&probe.go, IO_NO_INCREMENT, FALSE);
        // Unbounded wait; it also keeps the stack-allocated probe alive until the thread has
        // ended.
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL),
                  STATUS_SUCCESS);
        ObDereferenceObject(thread);
        EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
        // The routine must run on an OS thread of its own, not on the caller's.
        EXPECT_NE(probe.id, std::this_thread::get_id());
        EXPECT_FALSE(probe.afterTerminate) << "PsTerminateSystemThread does not return";
    }
}

TEST_F(ThreadTest, HandleTypeIsChecked) {
    HANDLE event = plat_create_user_event(NotificationEvent, FALSE);
    PVOID object = NULL;
    // Looking up an event handle as a thread fails with a type mismatch and must leave object
    // NULL, as the next check requires.
    EXPECT_EQ(ObReferenceObjectByHandle(event, SYNCHRONIZE, *PsThreadType, UserMode, &object, NULL),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(object, nullptr);
    // A handle value that no create call in this test returned must be refused as invalid.
    EXPECT_EQ(ObReferenceObjectByHandle((HANDLE)0x7777, SYNCHRONIZE, *ExEventObjectType, UserMode,
                                        &object, NULL),
              STATUS_INVALID_HANDLE);
    ASSERT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                        &object, NULL),
              STATUS_SUCCESS);
    // The application closes its handle; the driver's reference keeps the event.
    ZwClose(event);
    // Setting the event after ZwClose works only because the driver's reference keeps the object
    // alive; reading it then gives state 1.
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 1);
    ObDereferenceObject(object);
}

TEST_F(ThreadTest, UserEventHandleReachesTheSameObject) {
    HANDLE handle = plat_create_user_event(SynchronizationEvent, FALSE);
    PVOID object;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                        &object, NULL),
              STATUS_SUCCESS);
    // The handle lookup and plat_user_event_object must yield the same pointer, so a signal set
    // through one is seen through the other.
    EXPECT_EQ(object, plat_user_event_object(handle));
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    // The event was set just above, so this unbounded wait returns at once and, being a
    // SynchronizationEvent, consumes the signal.
    EXPECT_EQ(
        KeWaitForSingleObject(plat_user_event_object(handle), Executive, KernelMode, FALSE, NULL),
        STATUS_SUCCESS);
    ObDereferenceObject(object);
    ZwClose(handle);
}

TEST_F(ThreadDeathTest, ReferenceMisuseStops) {
    HANDLE handle = plat_create_user_event(NotificationEvent, FALSE);
    PVOID object;
    // The result is not checked; both death statements below depend on this reference having been
    // taken.
    ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, UserMode, &object, NULL);
    // gtest runs each death statement in a child process, so the double dereference and double
    // close there leave the parent's reference and handle intact; they are released normally at
    // the end.
    EXPECT_DEATH(
        {
            ObDereferenceObject(object);
            ObDereferenceObject(object);
            ZwClose(handle);
        },
        "not a live object");
    // Either message is accepted, depending on which check fires on the second close.
    EXPECT_DEATH(
        {
            ZwClose(handle);
            ZwClose(handle);
        },
        "INVALID_KERNEL_HANDLE|not open");
    ObDereferenceObject(object);
    ZwClose(handle);
}

// Returns while still holding the spin lock, so the system thread ends at DISPATCH_LEVEL, which
// the platform must report.
void SpinLockLeaker(PVOID context) {
    KIRQL old;
    KeAcquireSpinLock(static_cast<PKSPIN_LOCK>(context), &old);
}

TEST_F(ThreadDeathTest, SystemThreadEndingAtDispatchLevelStops) {
    // Static, so the lock does not live on the stack of the statement while the leaked thread
    // still holds it.
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_DEATH(
        {
            HANDLE h;
            PsCreateSystemThread(&h, THREAD_ALL_ACCESS, NULL, NULL, NULL, SpinLockLeaker, &lock);
            plat_sleep_100ns(plat::Ms(5000)); // the thread stops the run first
        },
        "IRQL_GT_ZERO_AT_SYSTEM_SERVICE.*system thread returned at IRQL 2");
}

TEST_F(ThreadTest, ThreadCreationTakesPartInFaultInjection) {
    // Arms allocation fault injection; creation must then report STATUS_INSUFFICIENT_RESOURCES, so
    // ProbeThread never runs with its NULL context.
    plat_fail_allocations(0, 1);
    HANDLE handle = NULL;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, ProbeThread, NULL),
              STATUS_INSUFFICIENT_RESOURCES);
}

// ---- work items --------------------------------------------------------------------

struct WorkProbe {
    // Atomic because the worker thread increments it while the test thread reads it.
    std::atomic<int> runs{0};
    KIRQL irql = 0xFF;
    std::thread::id id;
    PDEVICE_OBJECT device = NULL;
    PIO_WORKITEM item = NULL;
    // When set, the routine frees its own work item, which must be allowed while that item is
    // running.
    bool freeInRoutine = false;
    KEVENT done;
};

// Records where it ran and which device object it got, then signals done as its last step, after
// any IoFreeWorkItem.
void WorkRoutine(PDEVICE_OBJECT device, PVOID context) {
    auto* p = static_cast<WorkProbe*>(context);
    p->irql = KeGetCurrentIrql();
    p->id = std::this_thread::get_id();
    p->device = device;
    p->runs++;
    if (p->freeInRoutine)
        IoFreeWorkItem(p->item);
    KeSetEvent(&p->done, IO_NO_INCREMENT, FALSE);
}

class WorkItemTest : public ThreadTest {
protected:
    void SetUp() override {
        ThreadTest::SetUp();
        // Each test gets a fresh driver object and one device for IoAllocateWorkItem to attach
        // items to.
        driver_ = plat_create_driver_object(u"\\Driver\\work");
        ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_KS, 0, FALSE, &device_),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        // device_ is NULL when the test already deleted the device itself, so it is not deleted
        // twice.
        if (device_ != NULL)
            IoDeleteDevice(device_);
        ThreadTest::TearDown();
        // Every device created during the test must be gone again, back to the count taken when
        // the fixture was built.
        EXPECT_EQ(plat_device_live_count(), devices_);
        plat_delete_driver_object(driver_);
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    // Initialized when the fixture object is constructed, before SetUp creates device_, so it
    // holds the baseline count.
    SIZE_T devices_ = plat_device_live_count();
};
using WorkItemDeathTest = WorkItemTest;

TEST_F(WorkItemTest, RoutineRunsOnAWorkerAtPassiveLevelAndMayFreeItsItem) {
    WorkProbe probe;
    KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
    probe.item = IoAllocateWorkItem(device_);
    ASSERT_NE(probe.item, nullptr);
    probe.freeInRoutine = true;
    // Queued from DISPATCH_LEVEL, as a completion routine does.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Queued at DISPATCH_LEVEL; the routine must still run at PASSIVE_LEVEL on a worker thread.
    IoQueueWorkItem(probe.item, WorkRoutine, DelayedWorkQueue, &probe);
    KeLowerIrql(old);
    EXPECT_EQ(KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, NULL),
              STATUS_SUCCESS);
    // done is set inside the routine before it returns, so the drain waits for the worker to
    // finish before the probe on the stack goes away.
    ASSERT_TRUE(plat_drain_work(5000));
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    EXPECT_NE(probe.id, std::this_thread::get_id());
    EXPECT_EQ(probe.device, device_);
}

TEST_F(WorkItemTest, DeviceDeletedWhileItemQueuedLivesUntilTheRoutineRan) {
    WorkProbe probe;
    KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    // The blocker has no device object; its captureless lambda converts to the work routine
    // pointer type.
    PIO_WORKITEM blocker = IoAllocateWorkItem(NULL);
    // Occupy the workers' attention with an item that waits for the gate.
    IoQueueWorkItem(
        blocker,
        [](PDEVICE_OBJECT, PVOID gate) {
            KeWaitForSingleObject(gate, Executive, KernelMode, FALSE, NULL);
        },
        DelayedWorkQueue, &gate);
    probe.item = IoAllocateWorkItem(device_);
    probe.freeInRoutine = true;
    IoQueueWorkItem(probe.item, WorkRoutine, DelayedWorkQueue, &probe);
    // Deleting the device while its item is still queued must not free the device object before
    // the routine has run.
    IoDeleteDevice(device_);
    PDEVICE_OBJECT deleted = device_;
    // Cleared so TearDown does not delete the device a second time.
    device_ = NULL;
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, NULL);
    ASSERT_TRUE(plat_drain_work(5000));
    // The routine still got the deleted device's pointer; the test only compares it, never
    // dereferences it.
    EXPECT_EQ(probe.device, deleted);
    // Freed only after the drain, once the blocker's routine has returned.
    IoFreeWorkItem(blocker);
}

TEST_F(WorkItemDeathTest, WorkItemMisuseStops) {
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    auto wait = [](PDEVICE_OBJECT, PVOID gate) {
        KeWaitForSingleObject(gate, Executive, KernelMode, FALSE, NULL);
    };
    // Items that wait for a gate that never opens keep every worker busy, so
    // an item queued after them stays queued whatever the threads do.
    auto occupyWorkers = [&] {
        for (int i = 0; i < 16; ++i)
            IoQueueWorkItem(IoAllocateWorkItem(device_), wait, DelayedWorkQueue, &gate);
    };
    // Queuing the same item a second time while it waits behind the busy workers must stop the
    // run.
    EXPECT_DEATH(
        {
            occupyWorkers();
            PIO_WORKITEM item = IoAllocateWorkItem(device_);
            IoQueueWorkItem(item, wait, DelayedWorkQueue, &gate);
            IoQueueWorkItem(item, wait, DelayedWorkQueue, &gate);
        },
        "WORKER_INVALID.*already queued");
    // Freeing an item that is still waiting in the queue must stop the run.
    EXPECT_DEATH(
        {
            occupyWorkers();
            PIO_WORKITEM item = IoAllocateWorkItem(device_);
            IoQueueWorkItem(item, wait, DelayedWorkQueue, &gate);
            IoFreeWorkItem(item);
        },
        "WORKER_INVALID.*still queued");
    // No workers are occupied here, since this item's routine has to run and return at
    // DISPATCH_LEVEL for the check to fire.
    EXPECT_DEATH(
        {
            PIO_WORKITEM item = IoAllocateWorkItem(device_);
            IoQueueWorkItem(
                item,
                [](PDEVICE_OBJECT, PVOID) {
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                },
                DelayedWorkQueue, NULL);
            plat_sleep_100ns(plat::Ms(5000)); // the thread stops the run first
        },
        "WORKER_THREAD_RETURNED_AT_BAD_IRQL");
}

} // namespace
