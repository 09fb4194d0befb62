// Object manager (reference counts and handles), system threads, work items
// and user-mode event handles.
#include "internal.h"

#include <pthread.h>
#include <setjmp.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

// The kind is the only field the reference routines compare against an object header's kind when a
// caller passes a type.
struct _OBJECT_TYPE {
    plat::ObjectKind kind;
    const char* name;
};

namespace {
_OBJECT_TYPE g_threadType = {plat::ObjectKind::Thread, "Thread"};
_OBJECT_TYPE g_eventType = {plat::ObjectKind::Event, "Event"};
_OBJECT_TYPE g_semaphoreType = {plat::ObjectKind::Event, "Semaphore"};
_OBJECT_TYPE g_fileType = {plat::ObjectKind::Event, "File"};
POBJECT_TYPE g_threadTypePtr = &g_threadType;
POBJECT_TYPE g_eventTypePtr = &g_eventType;
POBJECT_TYPE g_semaphoreTypePtr = &g_semaphoreType;
POBJECT_TYPE g_fileTypePtr = &g_fileType;
} // namespace

// Each export points at a pointer, so callers dereference once to reach the descriptor:
// *PsThreadType yields &g_threadType.
POBJECT_TYPE* PsThreadType = &g_threadTypePtr;
POBJECT_TYPE* ExEventObjectType = &g_eventTypePtr;
POBJECT_TYPE* ExSemaphoreObjectType = &g_semaphoreTypePtr;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePtr;

namespace plat {

namespace {

// Sits in front of every body that ObjectCreate hands out. Callers only ever hold the body
// address, and HeaderOf steps back by the fixed offset of body to find the header. refs counts
// every reference, including the one an open handle owns. onDelete runs once, when refs reaches
// zero. alignas(16) puts body at a 16-byte-aligned offset inside the block.
struct ObjectHeader {
    ObjectKind kind;
    long refs;
    void (*onDelete)(void* body);
    alignas(16) unsigned char body[1];
};

// Only meaningful for a body returned by ObjectCreate; any other pointer yields a header address
// that does not belong to an object.
ObjectHeader* HeaderOf(void* body) {
    return reinterpret_cast<ObjectHeader*>(static_cast<unsigned char*>(body) -
                                           offsetof(ObjectHeader, body));
}

// live holds the bodies whose refs is above zero, and handles maps handle values to bodies; both
// are read and changed only under lock. nextHandle starts at 0x104 and steps by 4, so handles run
// 0x104, 0x108, 0x10C and so on, and a closed value is not handed out again.
struct ObjectTable {
    std::mutex lock;
    std::unordered_set<void*> live;
    std::unordered_map<HANDLE, void*> handles;
    ULONG_PTR nextHandle = 0x104;
};

ObjectTable& Objects() {
    // The table is heap-allocated and never deleted, so it stays usable while static objects are
    // being destroyed; Work and ThreadCountLock do the same.
    static auto* t = new ObjectTable();
    return *t;
}

// Takes one reference on a live object; bug-checks on anything else.
void Reference(void* body, const char* caller) {
    ObjectTable& t = Objects();
    std::unique_lock<std::mutex> lk(t.lock);
    if (t.live.count(body) == 0) {
        lk.unlock();
        // Pointers that are not in the table are offered to DeviceAdjustReference; if it returns
        // true, the count is kept there and no bug check follows.
        if (DeviceAdjustReference(body, +1))
            return;
        char reason[160];
        snprintf(reason, sizeof reason, "%s(%p) on something that is not a live object", caller,
                 body);
        BugCheck(REFERENCE_BY_POINTER, 0, (ULONG_PTR)body, 0, 0, reason);
    }
    HeaderOf(body)->refs++;
}

// Drops one reference and returns the count that remains, or 0 when DeviceAdjustReference took the
// pointer. At zero, onDelete and the free run after the table lock is released, so an onDelete
// that references or dereferences other objects does not deadlock on the non-recursive mutex.
long Dereference(void* body, const char* caller) {
    ObjectTable& t = Objects();
    ObjectHeader* h;
    long left;
    {
        std::unique_lock<std::mutex> lk(t.lock);
        if (t.live.count(body) == 0) {
            lk.unlock();
            if (DeviceAdjustReference(body, -1))
                return 0;
            char reason[200];
            snprintf(reason, sizeof reason,
                     "%s(%p): not a live object (dereferenced once too often?)", caller, body);
            BugCheck(REFERENCE_BY_POINTER, 0, (ULONG_PTR)body, 0, 0, reason);
        }
        h = HeaderOf(body);
        left = --h->refs;
        // The body leaves live while the lock is still held, so no concurrent Reference can find
        // it and revive it between reaching zero and being freed.
        if (left == 0)
            t.live.erase(body);
    }
    if (left == 0) {
        if (h->onDelete != nullptr)
            h->onDelete(body);
        ::operator delete(h);
    }
    return left;
}

} // namespace

// Header and body share one allocation; for example, bodySize 40 allocates offsetof(ObjectHeader,
// body) + 40 bytes. The body is zeroed, and refs starts at 1: that is the creation reference,
// which the caller owns.
void* ObjectCreate(ObjectKind kind, SIZE_T bodySize, void (*onDelete)(void* body)) {
    void* raw = ::operator new(offsetof(ObjectHeader, body) + bodySize);
    auto* h = static_cast<ObjectHeader*>(raw);
    h->kind = kind;
    h->refs = 1;
    h->onDelete = onDelete;
    memset(h->body, 0, bodySize);
    ObjectTable& t = Objects();
    std::lock_guard<std::mutex> lk(t.lock);
    t.live.insert(h->body);
    return h->body;
}

// The new handle owns the caller's (creation) reference.
HANDLE HandleCreate(void* body) {
    ObjectTable& t = Objects();
    std::lock_guard<std::mutex> lk(t.lock);
    // No reference is taken here; ZwClose later drops one reference for this handle.
    HANDLE h = (HANDLE)t.nextHandle;
    t.nextHandle += 4;
    t.handles[h] = body;
    return h;
}

namespace {

// Returns the body, or nullptr, without taking a reference, so the result is only usable while the
// handle stays open.
void* LookupHandle(HANDLE handle) {
    ObjectTable& t = Objects();
    std::lock_guard<std::mutex> lk(t.lock);
    auto it = t.handles.find(handle);
    return it == t.handles.end() ? nullptr : it->second;
}

// ---- system threads ----------------------------------------------------------------

struct SystemThread {
    PKSTART_ROUTINE routine;
    PVOID context;
    PKTHREAD object;
    // PsTerminateSystemThread longjmps to this buffer, which abandons the routine and lands at the
    // setjmp in SystemThreadMain.
    jmp_buf exit;
};

// t_current is this thread's KTHREAD. t_adopted is storage for threads this layer did not start.
// t_system is set only on system threads.
thread_local PKTHREAD t_current = nullptr;
thread_local KTHREAD t_adopted;
thread_local SystemThread* t_system = nullptr;

std::mutex& ThreadCountLock() {
    static auto* m = new std::mutex();
    return *m;
}
// Incremented before pthread_create, so a count read right after PsCreateSystemThread returns
// already includes the new thread.
SIZE_T g_runningThreads = 0;

// Frees the SystemThread and clears the thread-locals before signalling. The KTHREAD itself lives
// on while other references remain, such as the creator's handle.
void FinishSystemThread(SystemThread* st) {
    CheckCleanExit("a system thread", IRQL_GT_ZERO_AT_SYSTEM_SERVICE);
    PKTHREAD object = st->object;
    delete st;
    t_system = nullptr;
    t_current = nullptr;
    {
        std::lock_guard<std::mutex> lk(ThreadCountLock());
        g_runningThreads--;
    }
    // Signal and drop the thread's own reference in one step, so a waiter
    // that saw the signal and released its reference leaves nothing behind.
    std::lock_guard<std::mutex> lk(DispatcherLock());
    SignalHeaderLocked(&object->Header);
    Dereference(object, "system thread exit");
    ThreadEndKnownLocked();
}

void* SystemThreadMain(void* arg) {
    auto* st = static_cast<SystemThread*>(arg);
    t_system = st;
    t_current = st->object;
    {
        char name[64];
        snprintf(name, sizeof name, "system thread %p", (void*)st->routine);
        std::lock_guard<std::mutex> lk(DispatcherLock());
        ThreadBeginKnownLocked(name);
    }
    plat_set_irql(PASSIVE_LEVEL);
    // setjmp returns 0 the first time, so the routine runs. A longjmp from PsTerminateSystemThread
    // returns 1 here and skips straight to cleanup. Either way, FinishSystemThread runs once.
    if (setjmp(st->exit) == 0)
        st->routine(st->context);
    FinishSystemThread(t_system);
    return nullptr;
}

} // namespace

} // namespace plat

using namespace plat;

// DesiredAccess, ObjectAttributes, ProcessHandle and ExitStatus-related state are not used. The
// thread object ends up with two references: the creation reference, which the returned handle
// owns, and one that the thread drops when it finishes.
extern "C" NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                         PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                         PVOID StartContext) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (ThreadHandle == NULL || StartRoutine == NULL)
        return STATUS_INVALID_PARAMETER;
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* thread =
        static_cast<PKTHREAD>(ObjectCreate(ObjectKind::Thread, sizeof(KTHREAD), nullptr));
    thread->Header.Type = ThreadObject;
    thread->Header.Size = sizeof(KTHREAD) / sizeof(LONG);
    // The object stays nonsignalled until FinishSystemThread signals it, so waiting on the thread
    // object waits for the thread to exit.
    thread->Header.SignalState = 0;
    InitializeListHead(&thread->Header.WaitListHead);
    thread->Priority = 8;
    auto* st = new SystemThread{StartRoutine, StartContext, thread, {}};
    thread->PlatformThread = st;
    Reference(thread, "PsCreateSystemThread"); // the running thread's own reference
    HANDLE handle = HandleCreate(thread);      // the creator's reference
    {
        std::lock_guard<std::mutex> lk(ThreadCountLock());
        // The count and the dispatcher expectation are both raised before the thread starts, so
        // the thread's own decrement in FinishSystemThread can never run first.
        g_runningThreads++;
    }
    {
        std::lock_guard<std::mutex> lk(DispatcherLock());
        ThreadExpectLocked();
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nothing joins the thread; its end is observed through the signalled object and the running
    // count.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, SystemThreadMain, st);
    pthread_attr_destroy(&attr);
    // Undoes the setup in reverse. ZwClose drops the handle's reference and Dereference drops the
    // thread's own, taking refs from 2 to 0 and freeing the object.
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> lk(ThreadCountLock());
            g_runningThreads--;
        }
        {
            std::lock_guard<std::mutex> lk(DispatcherLock());
            ThreadUnexpectLocked();
        }
        delete st;
        ZwClose(handle);
        Dereference(thread, "PsCreateSystemThread");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ClientId != NULL) {
        ClientId->UniqueProcess = (HANDLE)4;
        // The SystemThread address serves as the reported thread id.
        ClientId->UniqueThread = (HANDLE)st;
    }
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    if (t_system == nullptr)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                 "PsTerminateSystemThread called outside a system thread");
    // Does not return, and ExitStatus is not recorded anywhere.
    longjmp(t_system->exit, 1);
}

extern "C" PKTHREAD KeGetCurrentThread(void) {
    // t_adopted is set up only on a thread's first call; later calls reuse it. It is not in the
    // object table, so Reference and Dereference on it go through DeviceAdjustReference.
    if (t_current == nullptr) {
        // A thread the layer did not create (test main, simulator): give it a
        // thread object of its own so ownership checks work.
        t_adopted.Header.Type = ThreadObject;
        t_adopted.Header.SignalState = 0;
        InitializeListHead(&t_adopted.Header.WaitListHead);
        t_adopted.Priority = 8;
        t_current = &t_adopted;
    }
    return t_current;
}

extern "C" PETHREAD PsGetCurrentThread(void) {
    return KeGetCurrentThread();
}
extern "C" HANDLE PsGetCurrentThreadId(void) {
    return (HANDLE)CurrentThreadToken();
}
extern "C" HANDLE PsGetCurrentProcessId(void) {
    return (HANDLE)4;
}
extern "C" PEPROCESS IoGetCurrentProcess(void) {
    // Every call returns the address of the same static byte, so any two process pointers compare
    // equal.
    static char process;
    return reinterpret_cast<PEPROCESS>(&process);
}

extern "C" KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread");
    // The priority is stored and returned as given, with no range check.
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

extern "C" KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    return Thread->Priority;
}

extern "C" SIZE_T plat_system_thread_count(void) {
    std::lock_guard<std::mutex> lk(ThreadCountLock());
    return g_runningThreads;
}

// ---- handles and references -------------------------------------------------------------

extern "C" NTSTATUS ZwClose(HANDLE Handle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    void* body;
    {
        ObjectTable& t = Objects();
        std::lock_guard<std::mutex> lk(t.lock);
        auto it = t.handles.find(Handle);
        // An unknown handle, including one closed twice, bug-checks here rather than dropping a
        // second reference.
        if (it == t.handles.end()) {
            char reason[160];
            snprintf(reason, sizeof reason, "ZwClose(%p) on a handle that is not open", Handle);
            BugCheck(INVALID_KERNEL_HANDLE, (ULONG_PTR)Handle, 0, 0, 0, reason);
        }
        body = it->second;
        // The handle is removed before Dereference, and Dereference runs outside this block
        // because it takes the same non-recursive lock.
        t.handles.erase(it);
    }
    Dereference(body, "ZwClose");
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                              POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                              PVOID* Object,
                                              POBJECT_HANDLE_INFORMATION HandleInformation) {
    RequireIrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle");
    *Object = NULL;
    ObjectTable& t = Objects();
    std::lock_guard<std::mutex> lk(t.lock);
    auto it = t.handles.find(Handle);
    if (it == t.handles.end())
        return STATUS_INVALID_HANDLE;
    ObjectHeader* h = HeaderOf(it->second);
    // A NULL type skips the check. Only kind is compared, so any descriptor whose kind is Event
    // accepts any Event-kind object.
    if (ObjectType != NULL && ObjectType->kind != h->kind)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // The count is raised under the same lock as the lookup, so a concurrent ZwClose cannot free
    // the object in between.
    h->refs++;
    *Object = it->second;
    if (HandleInformation != NULL) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                               POBJECT_TYPE ObjectType,
                                               KPROCESSOR_MODE AccessMode) {
    // The reference is taken first so the object cannot be freed during the kind check; on a
    // mismatch, the extra reference is dropped again.
    Reference(Object, "ObReferenceObjectByPointer");
    if (ObjectType != NULL && ObjectType->kind != HeaderOf(Object)->kind) {
        Dereference(Object, "ObReferenceObjectByPointer");
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return STATUS_SUCCESS;
}

extern "C" LONG_PTR ObfReferenceObject(PVOID Object) {
    // Always returns 0, not the new count.
    Reference(Object, "ObfReferenceObject");
    return 0;
}

extern "C" LONG_PTR ObfDereferenceObject(PVOID Object) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ObfDereferenceObject");
    return Dereference(Object, "ObfDereferenceObject");
}

extern "C" SIZE_T plat_object_live_count(void) {
    ObjectTable& t = Objects();
    std::lock_guard<std::mutex> lk(t.lock);
    return t.live.size();
}

extern "C" SIZE_T plat_handle_live_count(void) {
    ObjectTable& t = Objects();
    std::lock_guard<std::mutex> lk(t.lock);
    return t.handles.size();
}

extern "C" HANDLE plat_create_user_event(EVENT_TYPE type, BOOLEAN initialState) {
    // The returned handle owns the creation reference, so a single ZwClose on it frees the event.
    auto* event = static_cast<PKEVENT>(ObjectCreate(ObjectKind::Event, sizeof(KEVENT), nullptr));
    KeInitializeEvent(event, type, initialState);
    return HandleCreate(event);
}

extern "C" HANDLE plat_duplicate_object_handle(PVOID object) {
    // Takes no reference, yet ZwClose on the new handle drops one, so the caller must add a
    // reference beforehand.
    return HandleCreate(object);
}

extern "C" PKEVENT plat_user_event_object(HANDLE handle) {
    // No reference and no kind check; any open handle's body is returned as an event.
    return static_cast<PKEVENT>(LookupHandle(handle));
}

// ---- work items ------------------------------------------------------------------------

struct _IO_WORKITEM {
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    // Set under the dispatcher lock by IoQueueWorkItem and cleared by the worker before the
    // routine runs, so the routine may queue the same item again.
    bool Queued;
};

namespace {

constexpr ULONG kWorkItemTag = 0x6B576F49; // "IoWk"
// Caps thread creation only; items beyond what the workers can take simply wait in the deque.
constexpr int kMaxWorkers = 8;
// Its address tags work-item allocations in PoolAllocate and PoolFree.
const char g_workItemOwner = 0;

// Guarded by the dispatcher lock, so that queueing an item and a worker's
// wait are one step for the scheduler.
struct WorkQueue {
    std::deque<PIO_WORKITEM> items;
    // workers counts threads ever started and never decreases. idle counts workers waiting for an
    // item; busy counts routines running right now.
    int workers = 0;
    int idle = 0;
    int busy = 0;
};

WorkQueue& Work() {
    static auto* w = new WorkQueue();
    return *w;
}

// Ready predicate for waiting workers; the argument is ignored.
bool WorkQueued(void*) {
    return !Work().items.empty();
}

// The drain condition: nothing queued, no routine running, and the DPC queue idle.
bool WorkIdleLocked() {
    WorkQueue& w = Work();
    return w.items.empty() && w.busy == 0 && DpcQueueIdleLocked();
}

void WorkerMain(int number) {
    WorkQueue& w = Work();
    std::unique_lock<std::mutex> lk(DispatcherLock());
    char name[40];
    snprintf(name, sizeof name, "work item worker %d", number);
    ThreadBeginKnownLocked(name);
    for (;;) {
        // A worker counts as idle for its whole wait, so IoQueueWorkItem sees it and does not
        // start another thread for an item it can take.
        w.idle++;
        while (w.items.empty()) {
            Waiter wait;
            wait.ready = WorkQueued;
            wait.desc.what = "the work queue";
            wait.desc.idle = true;
            BlockLocked(lk, wait);
        }
        w.idle--;
        PIO_WORKITEM item = w.items.front();
        w.items.pop_front();
        w.busy++;
        // The fields are copied before unlocking, because the routine may free or requeue the
        // item.
        PDEVICE_OBJECT device = item->DeviceObject;
        PIO_WORKITEM_ROUTINE routine = item->Routine;
        PVOID context = item->Context;
        item->Queued = false;
        lk.unlock();
        // The item may be freed or queued again by the routine itself.
        routine(device, context);
        CheckCleanExit("a work item routine", WORKER_THREAD_RETURNED_AT_BAD_IRQL);
        // Drops the device reference that IoQueueWorkItem took, only after the routine has
        // returned.
        if (device != NULL)
            DeviceAdjustReference(device, -1);
        lk.lock();
        w.busy--;
        // Wakes waiters such as plat_drain_work so they recheck busy.
        WakeReadyLocked();
    }
}

} // namespace

extern "C" PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    auto* item = static_cast<PIO_WORKITEM>(
        PoolAllocate(NonPagedPoolNx, sizeof(_IO_WORKITEM), kWorkItemTag, &g_workItemOwner, false));
    // Returns NULL when the pool allocation fails; nothing else is set up.
    if (item == NULL)
        return NULL;
    item->DeviceObject = DeviceObject;
    item->Routine = NULL;
    item->Context = NULL;
    item->Queued = false;
    return item;
}

extern "C" void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                WORK_QUEUE_TYPE QueueType, PVOID Context) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    // Checked before taking the lock so that Queued is never read from memory that is not
    // allocated.
    if (!PoolIsLive(IoWorkItem))
        BugCheck(WORKER_INVALID, 0, (ULONG_PTR)IoWorkItem, 0, 0,
                 "IoQueueWorkItem on a work item that is not allocated");
    WorkQueue& w = Work();
    std::lock_guard<std::mutex> lk(DispatcherLock());
    if (IoWorkItem->Queued)
        BugCheck(WORKER_INVALID, 1, (ULONG_PTR)IoWorkItem, (ULONG_PTR)WorkerRoutine, 0,
                 "IoQueueWorkItem on a work item that is already queued");
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    IoWorkItem->Queued = true;
    // The device object stays until the routine has run, as the I/O manager
    // keeps it referenced.
    if (IoWorkItem->DeviceObject != NULL)
        DeviceAdjustReference(IoWorkItem->DeviceObject, +1);
    w.items.push_back(IoWorkItem);
    // Starts a worker only when fewer workers are waiting than there are items, and the cap is not
    // reached. For example, idle 1, two items and workers 3 starts worker number 4.
    if (w.idle < (int)w.items.size() && w.workers < kMaxWorkers) {
        w.workers++;
        ThreadExpectLocked();
        std::thread(WorkerMain, w.workers).detach();
    }
    WakeReadyLocked();
}

extern "C" void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
    {
        std::lock_guard<std::mutex> lk(DispatcherLock());
        // PoolIsLive is tested first so that Queued is read only from a live item; an item that is
        // not live goes straight to PoolFree.
        if (PoolIsLive(IoWorkItem) && IoWorkItem->Queued)
            BugCheck(WORKER_INVALID, 2, (ULONG_PTR)IoWorkItem, 0, 0,
                     "IoFreeWorkItem on a work item that is still queued");
    }
    PoolFree(IoWorkItem, kWorkItemTag, true, &g_workItemOwner, "IoFreeWorkItem");
}

extern "C" ULONG IoSizeofWorkItem(void) {
    return sizeof(_IO_WORKITEM);
}

extern "C" BOOLEAN plat_drain_work(ULONG timeoutMs) {
    std::unique_lock<std::mutex> lk(DispatcherLock());
    Waiter w;
    w.ready = [](void*) { return WorkIdleLocked(); };
    w.finite = true;
    // Milliseconds become 100 ns units, so a timeout of 250 ms adds 2,500,000 to the deadline.
    w.deadline = Now100ns() + (ULONGLONG)timeoutMs * 10000;
    w.desc.what = "plat_drain_work";
    // The condition is rechecked after every wake. TRUE is returned as soon as everything is idle,
    // and FALSE once the deadline has passed.
    for (;;) {
        if (WorkIdleLocked())
            return TRUE;
        if (Now100ns() >= w.deadline)
            return FALSE;
        BlockLocked(lk, w);
    }
}
