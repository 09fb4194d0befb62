// IRP dispatch and completion through a two-level device stack: an upper
// (function) device attached to a lower (bus) device.
#include "kernel_test.h"

#include <string>
#include <thread>
#include <vector>

namespace {

// Records each dispatch and completion call in order, and tests compare the whole sequence.
struct Log {
    std::vector<std::string> events;
    void Add(const std::string& e) { events.push_back(e); }
};

// How the bus device answers an IRP.
enum class BusMode { CompleteNow, PendAndCompleteFromThread, PendForCancel };

// Constructed with placement new inside the bus device's extension in SetUp. TearDown runs its
// destructor by hand.
struct BusExtension {
    BusMode mode;
    NTSTATUS status;
    ULONG_PTR information;
    Log* log;
    // The Argument1 the bus saw in its own stack location. It shows whether parameters were copied
    // or skipped down to it.
    PVOID lastArgument1;
    // Must be joined before the extension is destroyed, because destroying a joinable std::thread
    // terminates the process.
    std::thread completer;
};

struct FdoExtension {
    PDEVICE_OBJECT lower;
    Log* log;
    bool skip;          // IoSkipCurrentIrpStackLocation instead of copy + routine
    bool holdInRoutine; // the routine returns STATUS_MORE_PROCESSING_REQUIRED
    PDEVICE_OBJECT seenDevice;
    // Set by FdoCompletion whenever it keeps the IRP.
    KEVENT held;
};

void BusCancel(PDEVICE_OBJECT device, PIRP irp) {
    // The cancel spin lock is released at the IRQL saved in CancelIrql before the IRP is completed
    // as cancelled with no bytes.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<BusExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ext->log->Add("bus");
    // Status and Information are filled before the mode switch, so a pending IRP later completes
    // with the same values.
    ext->lastArgument1 = stack->Parameters.Others.Argument1;
    if (stack->Parameters.DeviceIoControl.IoControlCode == 0x22000 /* buffered echo */ &&
        irp->AssociatedIrp.SystemBuffer != NULL) {
        // Echo the input reversed into the same system buffer.
        auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        ULONG n = stack->Parameters.DeviceIoControl.InputBufferLength;
        // Reverses in place by swapping from both ends. For n = 4, {1,2,3,4} becomes {4,3,2,1}; an
        // odd n leaves the middle byte as it is.
        for (ULONG i = 0; i < n / 2; ++i) {
            UCHAR t = b[i];
            b[i] = b[n - 1 - i];
            b[n - 1 - i] = t;
        }
    }
    irp->IoStatus.Status = ext->status;
    irp->IoStatus.Information = ext->information;
    switch (ext->mode) {
    case BusMode::CompleteNow:
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return ext->status;
    case BusMode::PendAndCompleteFromThread:
        // The IRP must be marked pending before STATUS_PENDING is returned. The thread is
        // announced with plat_thread_expect before it exists, is registered under a name inside
        // itself, and is unregistered when it finishes.
        IoMarkIrpPending(irp);
        plat_thread_expect();
        ext->completer = std::thread([irp] {
            plat_thread_adopt("completer");
            // Waits 10 ms of simulated time (10 * 10000 units of 100 ns) before completing.
            plat_sleep_100ns(10 * 10000);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old); // completions arrive at DISPATCH_LEVEL
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            KeLowerIrql(old);
            plat_thread_unregister();
        });
        return STATUS_PENDING;
    case BusMode::PendForCancel:
        IoMarkIrpPending(irp);
        // The IRP stays here until IoCancelIrp calls BusCancel.
        IoSetCancelRoutine(irp, BusCancel);
        return STATUS_PENDING;
    }
    // Not reached for any of the three modes.
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS FdoCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    // The context is the FdoExtension handed to IoSetCompletionRoutine. The device is the FDO,
    // because the routine was set in the location the FDO passed down.
    auto* ext = static_cast<FdoExtension*>(context);
    ext->log->Add("fdo-completion");
    ext->seenDevice = device;
    if (ext->holdInRoutine) {
        KeSetEvent(&ext->held, IO_NO_INCREMENT, FALSE);
        // Stops completion from going further up; the test then owns the IRP and completes it
        // again.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // When a lower driver returned pending, marking this level keeps PendingReturned set for the
    // level above. The pending test depends on that.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS FdoDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<FdoExtension*>(device->DeviceExtension);
    ext->log->Add("fdo");
    // Skipping leaves no routine at this level, so the bus reuses the FDO's parameters and
    // completion goes straight to the originator.
    if (ext->skip) {
        IoSkipCurrentIrpStackLocation(irp);
    } else {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, FdoCompletion, ext, TRUE, TRUE, TRUE);
    }
    return IoCallDriver(ext->lower, irp);
}

struct Originator {
    explicit Originator(Log* l) : log(l) { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    Log* log;
    // Starts non-null, so a test that expects null proves the routine overwrote it.
    PDEVICE_OBJECT seenDevice = reinterpret_cast<PDEVICE_OBJECT>(1);
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS status = 0;
    KEVENT done;
};

NTSTATUS OriginatorCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* o = static_cast<Originator*>(context);
    o->log->Add("originator-completion");
    o->seenDevice = device;
    o->pendingReturned = irp->PendingReturned;
    o->status = irp->IoStatus.Status;
    KeSetEvent(&o->done, IO_NO_INCREMENT, FALSE);
    // Keeps the IoAllocateIrp IRP with the test, which frees it. Without this, completion runs off
    // the top, which the death test shows stops the run.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class IrpTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        busDriver_ = plat_create_driver_object(u"\\Driver\\simbus");
        fdoDriver_ = plat_create_driver_object(u"\\Driver\\upper");
        // Both control majors go to the same dispatch routine in each driver.
        busDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusDispatch;
        busDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = BusDispatch;
        fdoDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FdoDispatch;
        fdoDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FdoDispatch;
        ASSERT_EQ(IoCreateDevice(busDriver_, sizeof(BusExtension), NULL, FILE_DEVICE_BUS_EXTENDER,
                                 0, FALSE, &pdo_),
                  STATUS_SUCCESS);
        ASSERT_EQ(
            IoCreateDevice(fdoDriver_, sizeof(FdoExtension), NULL, FILE_DEVICE_KS, 0, FALSE, &fdo_),
            STATUS_SUCCESS);
        // The fields are initialised in declaration order: mode, status, information, log,
        // lastArgument1, and completer.
        bus_ = new (pdo_->DeviceExtension)
            BusExtension{BusMode::CompleteNow, STATUS_SUCCESS, 0, &log_, NULL, {}};
        fdoExt_ = new (fdo_->DeviceExtension) FdoExtension{};
        fdoExt_->log = &log_;
        KeInitializeEvent(&fdoExt_->held, NotificationEvent, FALSE);
        // Attaching returns the device below (the PDO) and raises the FDO's StackSize to 2.
        fdoExt_->lower = IoAttachDeviceToDeviceStack(fdo_, pdo_);
    }
    void TearDown() override {
        // The completer thread is joined first, since it may still be completing an IRP. The upper
        // device is detached before either device is deleted, and the DeviceTeardownOrderIsChecked
        // test enforces that order.
        JoinCompleter();
        bus_->~BusExtension();
        IoDetachDevice(pdo_);
        IoDeleteDevice(fdo_);
        IoDeleteDevice(pdo_);
        plat_delete_driver_object(fdoDriver_);
        plat_delete_driver_object(busDriver_);
        KernelTest::TearDown();
    }
    void JoinCompleter() {
        if (bus_->completer.joinable())
            bus_->completer.join();
    }
    // Sends an IoAllocateIrp IRP with the originator's completion routine.
    PIRP Send(Originator& o, NTSTATUS* callStatus) {
        // One location each for the FDO and the bus. The routine set in the next (FDO) location
        // reports a null device, because the allocator has no location of its own.
        PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // Placed here so the bus can report whether it received the FDO's parameters.
        next->Parameters.Others.Argument1 = &o;
        IoSetCompletionRoutine(irp, OriginatorCompletion, &o, TRUE, TRUE, TRUE);
        *callStatus = IoCallDriver(fdo_, irp);
        return irp;
    }

    Log log_;
    PDRIVER_OBJECT busDriver_ = nullptr, fdoDriver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr, fdo_ = nullptr;
    BusExtension* bus_ = nullptr;
    FdoExtension* fdoExt_ = nullptr;
};
using IrpDeathTest = IrpTest;

TEST_F(IrpTest, AttachingStacksTheDevices) {
    EXPECT_EQ(fdoExt_->lower, pdo_);
    EXPECT_EQ(pdo_->AttachedDevice, fdo_);
    EXPECT_EQ(fdo_->StackSize, 2);
    EXPECT_EQ(fdo_->DeviceObjectExtension->AttachedTo, pdo_);
    // Nothing in this stack clears DO_DEVICE_INITIALIZING, so it is still set after attaching.
    EXPECT_TRUE(fdo_->Flags & DO_DEVICE_INITIALIZING);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo_);
    EXPECT_EQ(top, fdo_);
    // IoGetAttachedDeviceReference takes a reference, which is released here.
    ObDereferenceObject(top);
}

TEST_F(IrpTest, CompletionRoutinesRunBottomUpWithTheirOwnDevice) {
    Originator o(&log_);
    NTSTATUS callStatus;
    PIRP irp = Send(o, &callStatus);
    EXPECT_EQ(callStatus, STATUS_SUCCESS);
    // Dispatch runs top-down, and completion runs bottom-up.
    EXPECT_EQ(log_.events,
              (std::vector<std::string>{"fdo", "bus", "fdo-completion", "originator-completion"}));
    EXPECT_EQ(bus_->lastArgument1, &o) << "the stack location copies down to the bus";
    EXPECT_EQ(fdoExt_->seenDevice, fdo_);
    EXPECT_EQ(o.seenDevice, nullptr) << "the IRP's allocator has no stack location";
    EXPECT_FALSE(o.pendingReturned);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionUntilCompletedAgain) {
    fdoExt_->holdInRoutine = true;
    Originator o(&log_);
    NTSTATUS callStatus;
    PIRP irp = Send(o, &callStatus);
    EXPECT_EQ(log_.events, (std::vector<std::string>{"fdo", "bus", "fdo-completion"}));
    EXPECT_EQ(KeReadStateEvent(&o.done), 0) << "the originator must not see the IRP yet";
    // The upper driver owns the IRP again and finishes it.
    irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
    // Completing again resumes from the level above the FDO, which is the originator.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(log_.events.back(), "originator-completion");
    EXPECT_EQ(o.status, STATUS_DEVICE_NOT_CONNECTED);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, PendingCompletionFromAnotherThreadPropagatesPendingReturned) {
    bus_->mode = BusMode::PendAndCompleteFromThread;
    Originator o(&log_);
    NTSTATUS callStatus;
    PIRP irp = Send(o, &callStatus);
    EXPECT_EQ(callStatus, STATUS_PENDING);
    // Completion happens on the completer thread, so the test waits for the originator's event.
    EXPECT_EQ(KeWaitForSingleObject(&o.done, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    JoinCompleter();
    EXPECT_TRUE(o.pendingReturned);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, SkippedLocationHandsTheSameParametersDown) {
    fdoExt_->skip = true;
    Originator o(&log_);
    NTSTATUS callStatus;
    PIRP irp = Send(o, &callStatus);
    EXPECT_EQ(log_.events, (std::vector<std::string>{"fdo", "bus", "originator-completion"}));
    EXPECT_EQ(bus_->lastArgument1, &o);
    IoFreeIrp(irp);
}

// One row holds the bus status, the IRP's Cancel flag, the three invoke flags given to the routine
// under test, and whether that routine is expected to run.
struct InvokeCase {
    NTSTATUS status;
    bool cancel;
    BOOLEAN onSuccess, onError, onCancel;
    bool invoked;
};

class InvokeFlagsTest : public IrpTest, public ::testing::WithParamInterface<InvokeCase> {};

NTSTATUS MarkingCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    *static_cast<bool*>(context) = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_P(InvokeFlagsTest, RoutineRunsOnlyForTheChosenOutcomes) {
    const InvokeCase& c = GetParam();
    bus_->status = c.status;
    bool called = false;
    // One location more than the bus needs, so the test has a level of its own above the bus.
    PIRP irp = IoAllocateIrp(pdo_->StackSize + 1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    irp->Cancel = c.cancel;
    // Our own level: the outer routine always stops completion, so the IRP
    // comes back to us; the bus level below carries the routine under test.
    bool outer = false;
    IoSetCompletionRoutine(irp, MarkingCompletion, &outer, TRUE, TRUE, TRUE);
    // Makes the outer location current, so the next call stores the routine under test in the
    // bus's location.
    IoSetNextIrpStackLocation(irp);
    IoSetCompletionRoutine(irp, MarkingCompletion, &called, c.onSuccess, c.onError, c.onCancel);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // An invoked routine returns STATUS_MORE_PROCESSING_REQUIRED, which halts completion below the
    // outer routine. A skipped routine lets completion reach the outer routine at once.
    if (c.invoked) {
        IoCallDriver(pdo_, irp);
        EXPECT_TRUE(called);
        EXPECT_FALSE(outer);
        // Let the outer level see it too before freeing.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        EXPECT_TRUE(outer);
    } else {
        IoCallDriver(pdo_, irp);
        EXPECT_FALSE(called);
        EXPECT_TRUE(outer);
    }
    IoFreeIrp(irp);
}

// For example, in the last row STATUS_CANCELLED with Cancel false and only onCancel set does not
// invoke the routine: the Cancel flag decides the cancel case, not the status.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, InvokeFlagsTest,
    ::testing::Values(InvokeCase{STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
                      InvokeCase{STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
                      InvokeCase{STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
                      InvokeCase{STATUS_UNSUCCESSFUL, false, TRUE, FALSE, FALSE, false},
                      InvokeCase{STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
                      InvokeCase{STATUS_CANCELLED, false, FALSE, FALSE, TRUE, false}));

TEST_F(IrpTest, BuiltControlRequestSignalsEventFillsStatusAndFreesItself) {
    // The same checks run for synchronous completion and for pending completion from another
    // thread.
    for (BusMode mode : {BusMode::CompleteNow, BusMode::PendAndCompleteFromThread}) {
        bus_->mode = mode;
        bus_->status = STATUS_SUCCESS;
        bus_->information = 42;
        SIZE_T irps = plat_irp_live_count();
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        iosb.Status = STATUS_UNSUCCESSFUL;
        int urb = 0;
        PIRP irp =
            IoBuildDeviceIoControlRequest(0x220003, fdo_, NULL, 0, NULL, 0, TRUE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
        NTSTATUS status = IoCallDriver(fdo_, irp);
        // The test waits on the event only when the call pends; the final status then comes from
        // the IO_STATUS_BLOCK.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = iosb.Status;
        }
        JoinCompleter();
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 42u);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(bus_->lastArgument1, &urb);
        // Built IRPs are freed by the I/O manager on completion, so the live count returns to its
        // value before the call.
        EXPECT_EQ(plat_irp_live_count(), irps) << "the I/O manager frees the IRP";
        // Cleared so each pass starts with an empty log.
        log_.events.clear();
    }
}

TEST_F(IrpTest, BufferedControlRequestCopiesOutputBack) {
    bus_->information = 4;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    UCHAR in[4] = {1, 2, 3, 4};
    UCHAR out[8] = {};
    PIRP irp = IoBuildDeviceIoControlRequest(0x22000, fdo_, in, sizeof in, out, sizeof out, FALSE,
                                             &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(IoCallDriver(fdo_, irp), STATUS_SUCCESS);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[3], 1);
    // The input {1,2,3,4} is reversed in the system buffer. Information of 4 limits the copy back,
    // so out[4] stays 0.
    EXPECT_EQ(out[4], 0) << "only Information bytes come back";
}

TEST_F(IrpTest, ReusedIrpStartsFreshWithTheGivenStatus) {
    Originator o(&log_);
    NTSTATUS callStatus;
    PIRP irp = Send(o, &callStatus);
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    // After reuse no location is current: CurrentLocation is one past the last, and the completion
    // routines and Cancel flag are cleared.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr);
    EXPECT_FALSE(irp->Cancel);
    // And it travels again.
    log_.events.clear();
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, OriginatorCompletion, &o, TRUE, TRUE, TRUE);
    IoCallDriver(fdo_, irp);
    EXPECT_EQ(log_.events.back(), "originator-completion");
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CancelCallsTheCancelRoutineAndCompletesCancelled) {
    bus_->mode = BusMode::PendForCancel;
    Originator o(&log_);
    NTSTATUS callStatus;
    PIRP irp = Send(o, &callStatus);
    EXPECT_EQ(callStatus, STATUS_PENDING);
    // BusCancel completes the IRP with STATUS_CANCELLED. The cancel routine is then cleared, so a
    // second cancel returns FALSE.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(o.status, STATUS_CANCELLED);
    EXPECT_FALSE(IoCancelIrp(irp)) << "no cancel routine any more";
    IoFreeIrp(irp);
}

TEST_F(IrpDeathTest, IrpMisuseStops) {
    Originator o(&log_);
    // Each case runs in a child process: completing twice, freeing an IRP still pending at the
    // bus, running out of stack locations, completion reaching the top, and completing with
    // STATUS_PENDING as the status.
    EXPECT_DEATH(
        {
            NTSTATUS s;
            PIRP irp = Send(o, &s);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        },
        "MULTIPLE_IRP_COMPLETE_REQUESTS");
    EXPECT_DEATH(
        {
            bus_->mode = BusMode::PendForCancel;
            NTSTATUS s;
            PIRP irp = Send(o, &s);
            IoFreeIrp(irp);
        },
        "still with a lower driver");
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoSetNextIrpStackLocation(irp); // uses up the only location
            IoCallDriver(pdo_, irp);
        },
        "NO_MORE_IRP_STACK_LOCATIONS");
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            IoCallDriver(fdo_, irp); // nobody returns STATUS_MORE_PROCESSING_REQUIRED
        },
        "completed all the way up");
    EXPECT_DEATH(
        {
            bus_->status = STATUS_PENDING;
            NTSTATUS s;
            Send(o, &s);
        },
        "STATUS_PENDING");
}

TEST_F(IrpDeathTest, DeviceTeardownOrderIsChecked) {
    // The FDO cannot be deleted while attached, and the PDO cannot be deleted while something is
    // attached to it.
    EXPECT_DEATH(IoDeleteDevice(fdo_), "still attached to a lower device");
    EXPECT_DEATH(IoDeleteDevice(pdo_), "another device is still attached");
}

TEST_F(IrpTest, UnhandledMajorFunctionFailsAsInvalidRequest) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp =
        IoBuildDeviceIoControlRequest(0x220003, pdo_, NULL, 0, NULL, 0, FALSE, &event, &iosb);
    // The bus driver has no IRP_MJ_PNP handler, so the default fails the request and still fills
    // the status block.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    EXPECT_EQ(IoCallDriver(pdo_, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace
