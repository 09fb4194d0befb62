// Handles, errors, files and device I/O control, events, mutexes, waits,
// threads, time, modules and debug output of the user-mode layer.
#include "bridge.h"
#include "user_internal.h"

#include <avrt.h>
#include <evntprov.h>
#include <ks.h>
#include <mmsystem.h>
#include <plat/user.h>

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace plat {
namespace user {

namespace {

// Kept per thread. Every entry point below either stores it directly or goes through Fail.
thread_local DWORD lastError = 0;

// ---- handle table ----------------------------------------------------------------------

enum class Kind { Event, Mutex, Thread, File, Task };

// A kernel file object and the handles and pins that keep it: a filter's
// file object stays until its last pin is closed, as the pins' file objects
// reference their parent.
struct File {
    // The bridge's kernel file object, passed to ubridge::CloseFile once refs reaches zero.
    void* object = nullptr;
    // Records whether FILE_FLAG_OVERLAPPED was given at open. Pins are always added as overlapped.
    // DeviceIoControl picks its mode from this value, not from whether it was passed an
    // OVERLAPPED.
    bool overlapped = false;
    // For a pin, the filter's File; the pin holds one of the filter's references for as long as it
    // lives.
    File* parent = nullptr;
    // Starts at 1 for the handle. ReferenceFile adds a temporary reference for the length of a
    // call, and each pin adds one to its parent.
    int refs = 1;
};

// One entry per handle the table issued. The kind decides which of the remaining fields are used.
struct Entry {
    Kind kind;
    File* file = nullptr;
    std::u16string name; // named events and mutexes
    // Mutexes: owner thread id and recursion count (guarded by the table lock).
    DWORD owner = 0;
    ULONG recursion = 0;
    // Shared with the running thread's lambda, so the thread can still store its exit code after
    // the handle is closed. It holds STILL_ACTIVE until the start routine returns.
    std::shared_ptr<std::atomic<DWORD>> exitCode; // threads
    // A thread created suspended: what ResumeThread starts.
    LPTHREAD_START_ROUTINE pendingStart = nullptr;
    LPVOID pendingParameter = nullptr;
    // The duplicate of the thread handle that LaunchThread gives the new thread, which closes it
    // on exit.
    HANDLE pendingOwn = nullptr;
    DWORD threadId = 0;
};

// One record per object name. handles counts the table entries that carry this name.
struct Named {
    Kind kind;
    HANDLE keep; // a handle of the name table's own, closed with the name
    size_t handles = 0;
};

struct Table {
    std::mutex lock;
    std::map<HANDLE, Entry> entries;
    std::map<std::u16string, Named> names;
    // Advanced by 4 for each handle, so the first private handle is 0x7F000000 and the next
    // 0x7F000004.
    ULONG_PTR nextPrivate = 0x7F000000; // files and tasks: never a kernel handle value
    // files counts File records still alive, which may outlast their handles. tasks counts open
    // MMCSS task handles.
    size_t files = 0, tasks = 0;
    // Atomic because exiting threads decrement it without taking the table lock.
    std::atomic<size_t> threadsRunning{0};
    // Thread ids step by 4 from 0x1000. Threads made by CreateThread and other threads asking
    // GetCurrentThreadId share this one sequence, so their ids never collide.
    std::atomic<DWORD> nextThreadId{0x1000};
};

// Created once and never freed, so handles can still be closed during exit.
Table& T() {
    static auto* t = new Table();
    return *t;
}

// Drops one reference and walks up the parent chain while counts reach zero; the caller holds
// t.lock. If a filter's handle is closed while its pin is open, the filter goes from 2 to 1.
// Closing the pin later queues the pin's object and then the filter's, in that order.
void DropFileLocked(Table& t, File* f, std::vector<void*>* toClose) {
    while (f != nullptr && --f->refs == 0) {
        File* parent = f->parent;
        toClose->push_back(f->object);
        delete f;
        t.files--;
        f = parent;
    }
}

// Runs with no lock held, closing in queue order, so a pin's kernel object is closed before its
// filter's.
void CloseFiles(const std::vector<void*>& objects) {
    for (void* o : objects)
        ubridge::CloseFile(o);
}

// Zero until the thread first asks for its id or is started by LaunchThread.
thread_local DWORD threadId = 0;

} // namespace

// Maps by exact value, and several statuses share one Win32 code; both handle statuses give
// ERROR_INVALID_HANDLE, for instance. Any status not listed yields ERROR_MR_MID_NOT_FOUND rather
// than a failure of the mapping.
DWORD Win32FromStatus(NTSTATUS status) {
    switch ((ULONG)status) {
    case 0x00000000:
        return ERROR_SUCCESS;
    case 0x00000103:
        return ERROR_IO_PENDING;
    case 0x80000005:
        return ERROR_MORE_DATA; // STATUS_BUFFER_OVERFLOW
    case 0x8000001A:
        return ERROR_NO_MORE_ITEMS; // STATUS_NO_MORE_ENTRIES
    case 0xC0000001:
        return ERROR_GEN_FAILURE; // STATUS_UNSUCCESSFUL
    case 0xC0000002:
        return ERROR_INVALID_FUNCTION; // STATUS_NOT_IMPLEMENTED
    case 0xC0000008:
        return ERROR_INVALID_HANDLE;
    case 0xC000000D:
        return ERROR_INVALID_PARAMETER;
    case 0xC000000E:
        return ERROR_FILE_NOT_FOUND; // STATUS_NO_SUCH_DEVICE
    case 0xC0000010:
        return ERROR_INVALID_FUNCTION; // STATUS_INVALID_DEVICE_REQUEST
    case 0xC0000022:
        return ERROR_ACCESS_DENIED;
    case 0xC0000023:
        return ERROR_INSUFFICIENT_BUFFER; // STATUS_BUFFER_TOO_SMALL
    case 0xC0000024:
        return ERROR_INVALID_HANDLE; // STATUS_OBJECT_TYPE_MISMATCH
    case 0xC0000034:
        return ERROR_FILE_NOT_FOUND; // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC0000035:
        return ERROR_ALREADY_EXISTS; // STATUS_OBJECT_NAME_COLLISION
    case 0xC000009A:
        return ERROR_NO_SYSTEM_RESOURCES; // STATUS_INSUFFICIENT_RESOURCES
    case 0xC00000A3:
        return ERROR_NOT_READY; // STATUS_DEVICE_NOT_READY
    case 0xC00000AE:
        return ERROR_BUSY; // STATUS_PIPE_BUSY
    case 0xC00000BB:
        return ERROR_NOT_SUPPORTED;
    case 0xC0000120:
        return ERROR_OPERATION_ABORTED; // STATUS_CANCELLED
    case 0xC0000184:
        return ERROR_BAD_COMMAND; // STATUS_INVALID_DEVICE_STATE
    case 0xC0000206:
        return ERROR_INVALID_USER_BUFFER; // STATUS_INVALID_BUFFER_SIZE
    case 0xC0000225:
        return ERROR_NOT_FOUND;
    case 0xC0000272:
        return ERROR_NO_MATCH; // STATUS_NO_MATCH
    case 0xC00002B6:
        return ERROR_DEVICE_REMOVED; // STATUS_DEVICE_REMOVED
    case 0x80000011:
        return ERROR_BUSY; // STATUS_DEVICE_BUSY
    case 0xC000009D:
        return ERROR_DEVICE_NOT_CONNECTED; // STATUS_DEVICE_NOT_CONNECTED
    default:
        return ERROR_MR_MID_NOT_FOUND;
    }
}

// Null gives an empty string, so callers need not test for it.
std::u16string FromW(LPCWSTR text) {
    return text != nullptr ? std::u16string(text) : std::u16string();
}

// Converts UTF-16 to UTF-8. A high surrogate followed by a low one becomes one code point: D83D
// DE00 gives 0x1F600, written as F0 9F 98 80. A lone surrogate is encoded as a 3-byte sequence on
// its own.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        // The UTF-8 length follows the code point: below 0x80 one byte, below 0x800 two, below
        // 0x10000 three, otherwise four.
        if (c < 0x80) {
            out.push_back((char)c);
        } else if (c < 0x800) {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back((char)(0xE0 | (c >> 12)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (c >> 18)));
            out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Converts UTF-8 to UTF-16, taking the sequence length from the lead byte. For C3 A9, c starts at
// 3 and becomes (3 << 6) | 0x29 = 0xE9.
std::u16string Widen(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char b = (unsigned char)text[i];
        uint32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b >> 5) == 6) {
            c = b & 0x1F;
            n = 2;
        } else if ((b >> 4) == 14) {
            c = b & 0x0F;
            n = 3;
        } else {
            // Every other byte, stray continuation bytes included, is read as a 4-byte lead.
            // Continuation bytes are not checked beyond keeping their low 6 bits.
            c = b & 0x07;
            n = 4;
        }
        // A sequence cut off at the end of the text uses only the bytes present. i then steps past
        // the end, which stops the loop.
        for (size_t k = 1; k < n && i + k < text.size(); ++k)
            c = (c << 6) | ((unsigned char)text[i + k] & 0x3F);
        i += n;
        // Code points above the BMP are split into a pair: 0x1F600 minus 0x10000 is 0xF600, giving
        // D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back((char16_t)(0xD800 + (c >> 10)));
            out.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back((char16_t)c);
        }
    }
    return out;
}

// Only A to Z are folded; every other unit is compared unchanged.
char16_t FoldAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? (char16_t)(c + 32) : c;
}

// Adds a reference under the lock, so another thread closing the handle mid-call cannot free the
// File. Each non-null return must be matched by ReleaseFile. The result is the File record, and
// KernelFile unwraps it into the bridge object.
void* ReferenceFile(HANDLE handle, bool* overlapped) {
    Table& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.entries.find(handle);
    if (it == t.entries.end() || it->second.kind != Kind::File)
        return nullptr;
    File* f = it->second.file;
    f->refs++;
    if (overlapped != nullptr)
        *overlapped = f->overlapped;
    return f;
}

// The reference is dropped under the lock, and any objects freed by it are closed after the lock
// is released.
void ReleaseFile(void* file) {
    std::vector<void*> toClose;
    {
        Table& t = T();
        std::lock_guard<std::mutex> g(t.lock);
        DropFileLocked(t, (File*)file, &toClose);
    }
    CloseFiles(toClose);
}

static void* KernelFile(void* file) {
    return ((File*)file)->object;
}

// For a pin, the parent gains a reference here, which keeps the filter's kernel object open until
// the pin is gone.
HANDLE AddFile(void* object, bool overlapped, void* parentFile) {
    Table& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    File* f = new File();
    f->object = object;
    f->overlapped = overlapped;
    f->parent = (File*)parentFile;
    if (f->parent != nullptr)
        f->parent->refs++;
    HANDLE h = (HANDLE)t.nextPrivate;
    t.nextPrivate += 4;
    Entry e;
    e.kind = Kind::File;
    e.file = f;
    t.entries[h] = e;
    t.files++;
    return h;
}

} // namespace user
} // namespace plat

using namespace plat;
using namespace plat::user;

// ---- errors ---------------------------------------------------------------------------------

EXTERN_C DWORD WINAPI GetLastError(void) {
    // Reads the calling thread's value only.
    return lastError;
}

EXTERN_C void WINAPI SetLastError(DWORD dwErrCode) {
    lastError = dwErrCode;
}

// Sets the error and returns FALSE in one step, matching the BOOL convention of the Win32 calls
// below.
static BOOL Fail(DWORD error) {
    lastError = error;
    return FALSE;
}

// ---- handles ------------------------------------------------------------------------------

EXTERN_C BOOL WINAPI CloseHandle(HANDLE hObject) {
    // The entry is copied and erased under the lock, and the kernel closes happen afterwards.
    // Files release their File reference. Tasks only lower the task count. Events, mutexes and
    // handles not in the table are closed in the kernel.
    Table& t = T();
    Entry entry;
    std::vector<void*> toClose;
    bool closeKernel = false;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.entries.find(hObject);
        if (it == t.entries.end()) {
            closeKernel = true; // a kernel handle made outside the table (a test's event)
        } else {
            // Copied because the erase on the next line invalidates the iterator.
            entry = it->second;
            t.entries.erase(it);
            if (entry.kind == Kind::File)
                DropFileLocked(t, entry.file, &toClose);
            else if (entry.kind == Kind::Thread && entry.pendingOwn != nullptr)
                ubridge::CloseHandle(entry.pendingOwn); // never resumed: it never runs
            else if (entry.kind == Kind::Task)
                t.tasks--;
            else
                closeKernel = true;
            if (!entry.name.empty()) {
                // The name lives while any handle to the object is open.
                auto n = t.names.find(entry.name);
                // When the last handle carrying the name closes, the table's own handle is closed
                // and the name is dropped, so a later create with that name makes a new object.
                if (n != t.names.end() && --n->second.handles == 0) {
                    ubridge::CloseHandle(n->second.keep);
                    t.names.erase(n);
                }
            }
        }
    }
    CloseFiles(toClose);
    // Only a kernel close can fail here; a handle unknown to both the table and the kernel reports
    // ERROR_INVALID_HANDLE.
    if (closeKernel && !ubridge::CloseHandle(hObject))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// ---- files and device I/O ------------------------------------------------------------------

EXTERN_C HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                                   DWORD dwFlagsAndAttributes, HANDLE) {
    // Access, share mode and template are not used; only the name, the disposition and the
    // overlapped flag matter.
    if (lpFileName == nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != OPEN_ALWAYS) {
        // Devices are opened, never created.
        lastError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    void* file = nullptr;
    // The bridge resolves the device interface path. A failing status is turned into the Win32
    // error, such as ERROR_FILE_NOT_FOUND for a missing name.
    NTSTATUS status = ubridge::OpenInterface(FromW(lpFileName), &file);
    if (!NT_SUCCESS(status)) {
        lastError = Win32FromStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    lastError = ERROR_SUCCESS;
    // A file opened here has no parent. Its overlapped mode is fixed now and governs every
    // DeviceIoControl on the handle.
    return AddFile(file, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, nullptr);
}

namespace {

// Lives on DeviceIoControl's stack, which returns only after the wait ends.
struct SyncWait {
    void* event;
    NTSTATUS status;
    ULONG_PTR information;
};

// The status and count are stored before the signal, so the waiter reads final values once it
// wakes.
void SyncDone(NTSTATUS status, ULONG_PTR information, void* context) {
    SyncWait* w = (SyncWait*)context;
    w->status = status;
    w->information = information;
    ubridge::SignalEvent(w->event);
}

// Allocated per overlapped request and freed by AsyncDone.
struct AsyncContext {
    LPOVERLAPPED overlapped;
    void* event; // referenced, or null
};

// The event pointer is copied out before the context is deleted. InternalHigh is written before
// the release store of Internal, so a reader whose acquire load sees a final status also sees the
// byte count.
void AsyncDone(NTSTATUS status, ULONG_PTR information, void* context) {
    AsyncContext* c = (AsyncContext*)context;
    void* event = c->event;
    c->overlapped->InternalHigh = information;
    __atomic_store_n(&c->overlapped->Internal, (ULONG_PTR)(ULONG)status, __ATOMIC_RELEASE);
    delete c;
    if (event != nullptr) {
        ubridge::SignalEvent(event);
        ubridge::DereferenceEvent(event);
    }
}

// Warnings still return their byte count but fail: STATUS_BUFFER_OVERFLOW is not an error status,
// so the count is kept, yet it is not success either, so the result is FALSE with ERROR_MORE_DATA.
// STATUS_PENDING counts as success for NT_SUCCESS but is reported here as ERROR_IO_PENDING.
BOOL Finish(NTSTATUS status, ULONG_PTR information, LPDWORD returned) {
    if (returned != nullptr)
        *returned = NT_ERROR(status) ? 0 : (DWORD)information;
    if (NT_SUCCESS(status) && status != STATUS_PENDING) {
        lastError = ERROR_SUCCESS;
        return TRUE;
    }
    return Fail(Win32FromStatus(status));
}

// Used both when sending and in GetOverlappedResult, so both see the same handle.
HANDLE EventOf(LPOVERLAPPED o) {
    // The low bit asks that no completion-port packet be queued; it is not part of the handle.
    return (HANDLE)((ULONG_PTR)o->hEvent & ~(ULONG_PTR)1);
}

} // namespace

EXTERN_C BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                     DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                     LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    bool overlapped = false;
    // The reference keeps the File alive through the call even if another thread closes the
    // handle.
    void* file = ReferenceFile(hDevice, &overlapped);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    BOOL result;
    if (!overlapped) {
        // A private manual-reset event, referenced so SyncDone can signal it through the pointer.
        // For a handle opened without the flag, lpOverlapped is not used.
        HANDLE done = ubridge::NewEvent(true, false);
        SyncWait w{ubridge::ReferenceEvent(done), STATUS_PENDING, 0};
        ubridge::SendIoctl(KernelFile(file), dwIoControlCode, lpInBuffer, nInBufferSize,
                           lpOutBuffer, nOutBufferSize, SyncDone, &w);
        // Blocks until SyncDone has stored the result and signalled.
        ubridge::Wait(&done, 1, false, INFINITE);
        ubridge::DereferenceEvent(w.event);
        ubridge::CloseHandle(done);
        result = Finish(w.status, w.information, lpBytesReturned);
    } else if (lpOverlapped == nullptr) {
        // An overlapped handle requires an OVERLAPPED.
        result = Fail(ERROR_INVALID_PARAMETER);
    } else {
        void* event = nullptr;
        HANDLE eventHandle = EventOf(lpOverlapped);
        if (eventHandle != nullptr) {
            // Referenced so that AsyncDone can still signal it after the caller closes its handle;
            // AsyncDone drops this reference.
            event = ubridge::ReferenceEvent(eventHandle);
            if (event == nullptr) {
                ReleaseFile(file);
                return Fail(ERROR_INVALID_HANDLE);
            }
            // Reset before sending, so a signal left from earlier is not taken as this request's
            // completion.
            ubridge::ResetEvent(eventHandle);
        }
        // Marked pending before the send, because AsyncDone may run and store the result before
        // SendIoctl returns.
        lpOverlapped->InternalHigh = 0;
        __atomic_store_n(&lpOverlapped->Internal, (ULONG_PTR)STATUS_PENDING, __ATOMIC_RELEASE);
        AsyncContext* c = new AsyncContext{lpOverlapped, event};
        NTSTATUS status =
            ubridge::SendIoctl(KernelFile(file), dwIoControlCode, lpInBuffer, nInBufferSize,
                               lpOutBuffer, nOutBufferSize, AsyncDone, c);
        // Pending means the caller collects the result later through GetOverlappedResult.
        // Otherwise the status AsyncDone already stored is read back, with the same acquire and
        // release pairing.
        if (status == STATUS_PENDING) {
            if (lpBytesReturned != nullptr)
                *lpBytesReturned = 0;
            result = Fail(ERROR_IO_PENDING);
        } else {
            NTSTATUS final =
                (NTSTATUS)(ULONG)__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE);
            result = Finish(final, lpOverlapped->InternalHigh, lpBytesReturned);
        }
    }
    ReleaseFile(file);
    return result;
}

// hFile is not used; the result comes only from the OVERLAPPED that AsyncDone fills.
EXTERN_C BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    auto pending = [&] {
        return (NTSTATUS)(ULONG)__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) ==
               STATUS_PENDING;
    };
    if (pending()) {
        if (!bWait)
            return Fail(ERROR_IO_INCOMPLETE);
        HANDLE event = EventOf(lpOverlapped);
        // Checked again after every wake. With no event in the OVERLAPPED, it polls every
        // millisecond.
        while (pending()) {
            if (event != nullptr)
                ubridge::Wait(&event, 1, false, INFINITE);
            else
                ubridge::SleepMs(1);
        }
    }
    NTSTATUS status = (NTSTATUS)(ULONG)__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE);
    return Finish(status, lpOverlapped->InternalHigh, lpNumberOfBytesTransferred);
}

// ---- Kernel Streaming (ksuser.dll) ---------------------------------------------------------

EXTERN_C DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect,
                                  ACCESS_MASK DesiredAccess, PHANDLE ConnectionHandle) {
    // Unlike most calls here, this returns the Win32 error code directly and leaves the last error
    // alone.
    if (Connect == nullptr || ConnectionHandle == nullptr)
        return ERROR_INVALID_PARAMETER;
    bool overlapped = false;
    void* filter = ReferenceFile(FilterHandle, &overlapped);
    if (filter == nullptr)
        return ERROR_INVALID_HANDLE;
    // The connection is followed by its data format, FormatSize bytes long.
    KSDATAFORMAT format;
    // The KSDATAFORMAT header sits directly after KSPIN_CONNECT and is copied out so its
    // FormatSize can be read without depending on alignment.
    memcpy(&format, Connect + 1, sizeof(format));
    // The request carries the connection plus the whole format. A 100-byte format sends
    // sizeof(KSPIN_CONNECT) + 100 bytes, and a total above 0x8000 or a format smaller than its own
    // header is refused.
    ULONG bytes = (ULONG)sizeof(KSPIN_CONNECT) + format.FormatSize;
    if (format.FormatSize < sizeof(KSDATAFORMAT) || bytes > 0x8000) {
        ReleaseFile(filter);
        return ERROR_INVALID_PARAMETER;
    }
    void* pin = nullptr;
    NTSTATUS status = ubridge::CreatePin(KernelFile(filter), Connect, bytes, &pin);
    if (!NT_SUCCESS(status)) {
        ReleaseFile(filter);
        return Win32FromStatus(status);
    }
    *ConnectionHandle = AddFile(pin, true, filter);
    // Drops only the temporary reference; the pin's own reference keeps the filter alive.
    ReleaseFile(filter);
    return ERROR_SUCCESS;
}

// ---- events, mutexes, waits -----------------------------------------------------------------

static HANDLE CreateNamedObject(Kind kind, bool manual, bool initial, LPCWSTR lpName) {
    // Events and mutexes are both bridge events. An existing name of the same kind yields a new
    // duplicate of the table's handle with ERROR_ALREADY_EXISTS, and the manual and initial
    // arguments are then ignored. An existing name of the other kind fails.
    Table& t = T();
    std::u16string name = FromW(lpName);
    if (!name.empty()) {
        std::lock_guard<std::mutex> g(t.lock);
        auto n = t.names.find(name);
        if (n != t.names.end()) {
            if (n->second.kind != kind) {
                lastError = ERROR_INVALID_HANDLE;
                return nullptr;
            }
            HANDLE h = ubridge::DuplicateHandle(n->second.keep);
            if (h == nullptr) {
                lastError = ERROR_NO_SYSTEM_RESOURCES;
                return nullptr;
            }
            Entry e;
            e.kind = kind;
            e.name = name;
            t.entries[h] = e;
            n->second.handles++;
            // The handle is valid; the error only tells the caller that the object already
            // existed, which CreateMutexW checks.
            lastError = ERROR_ALREADY_EXISTS;
            return h;
        }
    }
    // Created outside the table lock; only the table update below takes it.
    HANDLE h = ubridge::NewEvent(manual, initial);
    if (h == nullptr) {
        lastError = ERROR_NO_SYSTEM_RESOURCES;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(t.lock);
    Entry e;
    e.kind = kind;
    e.name = name;
    t.entries[h] = e;
    if (!name.empty())
        t.names[name] = Named{kind, ubridge::DuplicateHandle(h), 1};
    lastError = ERROR_SUCCESS;
    return h;
}

EXTERN_C HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                                    LPCWSTR lpName) {
    return CreateNamedObject(Kind::Event, bManualReset != FALSE, bInitialState != FALSE, lpName);
}

EXTERN_C HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
    // Only names made by CreateEventW are found; a mutex name gives ERROR_FILE_NOT_FOUND.
    if (lpName == nullptr || lpName[0] == 0) {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    Table& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    auto n = t.names.find(FromW(lpName));
    if (n == t.names.end() || n->second.kind != Kind::Event) {
        lastError = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    HANDLE h = ubridge::DuplicateHandle(n->second.keep);
    Entry e;
    e.kind = Kind::Event;
    e.name = n->first;
    t.entries[h] = e;
    n->second.handles++;
    lastError = ERROR_SUCCESS;
    return h;
}

// A handle not in the table comes back as Event with known set to false, so SetEvent and
// ResetEvent pass kernel handles made outside the table straight to the bridge.
static Kind KindOf(HANDLE h, bool* known) {
    Table& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.entries.find(h);
    *known = it != t.entries.end();
    return *known ? it->second.kind : Kind::Event;
}

// Mutex, thread, file and task handles are refused here even where the object underneath is a
// bridge event.
EXTERN_C BOOL WINAPI SetEvent(HANDLE hEvent) {
    bool known;
    if (KindOf(hEvent, &known) != Kind::Event || !ubridge::SetEvent(hEvent))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

EXTERN_C BOOL WINAPI ResetEvent(HANDLE hEvent) {
    bool known;
    if (KindOf(hEvent, &known) != Kind::Event || !ubridge::ResetEvent(hEvent))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// Threads not started by CreateThread get an id on first use. Threads started by LaunchThread have
// theirs set before their start routine runs.
EXTERN_C DWORD WINAPI GetCurrentThreadId(void) {
    if (threadId == 0)
        threadId = T().nextThreadId.fetch_add(4);
    return threadId;
}

// A mutex is a synchronization event (signalled = free) with an owner and a
// recursion count kept here.
EXTERN_C HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    // A mutex not initially owned starts signalled. Opening an existing named mutex never takes
    // ownership, even with bInitialOwner set.
    HANDLE h = CreateNamedObject(Kind::Mutex, false, bInitialOwner == FALSE, lpName);
    if (h != nullptr && bInitialOwner && lastError != ERROR_ALREADY_EXISTS) {
        Table& t = T();
        std::lock_guard<std::mutex> g(t.lock);
        t.entries[h].owner = GetCurrentThreadId();
        t.entries[h].recursion = 1;
    }
    return h;
}

// Mutex ownership lives with the name (or the one handle) of the mutex: all
// handles of one named mutex share it through the first entry found.
static Entry* MutexEntryLocked(Table& t, HANDLE h) {
    // Walks the table in handle order and stops at the first same-named mutex entry that either
    // has an owner or is the handle's own entry. So with two handles to one mutex, a wait through
    // the second can be released through the first.
    auto it = t.entries.find(h);
    if (it == t.entries.end() || it->second.kind != Kind::Mutex)
        return nullptr;
    if (it->second.name.empty())
        return &it->second;
    for (auto& e : t.entries)
        if (e.second.kind == Kind::Mutex && e.second.name == it->second.name &&
            (e.second.owner != 0 || &e.second == &it->second))
            return &e.second;
    return &it->second;
}

// Only the owner can release, and each recursive acquisition needs its own release. The event is
// set after the lock is dropped, and only when the count reaches zero.
EXTERN_C BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    Table& t = T();
    bool release = false;
    {
        std::lock_guard<std::mutex> g(t.lock);
        Entry* m = MutexEntryLocked(t, hMutex);
        if (m == nullptr)
            return Fail(ERROR_INVALID_HANDLE);
        if (m->owner != GetCurrentThreadId() || m->recursion == 0)
            return Fail(ERROR_NOT_OWNER);
        if (--m->recursion == 0) {
            m->owner = 0;
            release = true;
        }
    }
    if (release)
        ubridge::SetEvent(hMutex);
    return TRUE;
}

EXTERN_C DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                             DWORD dwMilliseconds) {
    // Rejected before any lookup: zero handles, more than MAXIMUM_WAIT_OBJECTS, or a null array.
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return WAIT_FAILED;
    }
    Table& t = T();
    DWORD me = GetCurrentThreadId();
    {
        // A mutex the caller owns already is taken again at once.
        std::lock_guard<std::mutex> g(t.lock);
        // The recursion shortcut applies only to single-handle waits; it bumps the count without
        // touching the kernel.
        if (nCount == 1) {
            Entry* m = MutexEntryLocked(t, lpHandles[0]);
            if (m != nullptr && m->owner == me) {
                m->recursion++;
                return WAIT_OBJECT_0;
            }
        }
        for (DWORD i = 0; i < nCount; ++i) {
            auto it = t.entries.find(lpHandles[i]);
            // Task handles are private values with no kernel object behind them, so they cannot be
            // waited on.
            if (it != t.entries.end() && it->second.kind == Kind::Task) {
                lastError = ERROR_INVALID_HANDLE;
                return WAIT_FAILED;
            }
        }
    }
    NTSTATUS status = ubridge::Wait(lpHandles, nCount, bWaitAll != FALSE, dwMilliseconds);
    if (status == STATUS_TIMEOUT)
        return WAIT_TIMEOUT;
    // The bridge's success status is the index of the signalled handle. Any other success code at
    // or above nCount is treated as a failure.
    if (!NT_SUCCESS(status) || (ULONG)status >= nCount) {
        lastError = Win32FromStatus(status);
        return WAIT_FAILED;
    }
    std::lock_guard<std::mutex> g(t.lock);
    // Waiting for all makes the caller owner of every mutex in the list. Otherwise only the
    // signalled one changes owner: waiting on {event, mutex} with status 1 takes the mutex and
    // returns WAIT_OBJECT_0 + 1.
    for (DWORD i = 0; i < nCount; ++i) {
        if (!bWaitAll && i != (DWORD)status)
            continue;
        Entry* m = MutexEntryLocked(t, lpHandles[i]);
        if (m != nullptr) {
            m->owner = me;
            m->recursion = 1;
        }
    }
    return WAIT_OBJECT_0 + (DWORD)status;
}

EXTERN_C DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // Goes through the same path, so the mutex recursion and ownership rules hold here too.
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

// ---- threads and time ---------------------------------------------------------------------

namespace {

void LaunchThread(LPTHREAD_START_ROUTINE start, LPVOID parameter, HANDLE own,
                  std::shared_ptr<std::atomic<DWORD>> exitCode, DWORD id) {
    // Counted before the thread exists, so the leak counters never miss a thread that is still
    // starting.
    T().threadsRunning++;
    ubridge::ThreadExpect();
    std::thread([start, parameter, own, exitCode, id] {
        ubridge::ThreadAdopt("user thread");
        // Gives GetCurrentThreadId the same id that CreateThread reported.
        threadId = id;
        DWORD rc = start(parameter);
        // Stored before the handle is signalled, so a waiter that wakes then reads the real exit
        // code.
        exitCode->store(rc);
        // The event is referenced before the thread's own handle is closed, so it can still be
        // signalled after that close.
        void* done = ubridge::ReferenceEvent(own);
        ubridge::CloseHandle(own);
        ubridge::SignalEvent(done);
        ubridge::DereferenceEvent(done);
        // Counted out last: once the count drops, the thread holds nothing.
        T().threadsRunning--;
        ubridge::ThreadUnregister();
    }).detach();
}

} // namespace

EXTERN_C HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                                    LPVOID parameter, DWORD flags, LPDWORD threadIdOut) {
    // CREATE_SUSPENDED is the only flag accepted, and the stack size is not used.
    if (start == nullptr || (flags & ~(DWORD)CREATE_SUSPENDED) != 0) {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    HANDLE h = ubridge::NewEvent(true, false); // signalled when the thread ends
    // The duplicate belongs to the new thread, which closes it on exit, leaving the caller's
    // handle to the caller.
    HANDLE own = ubridge::DuplicateHandle(h);
    auto exitCode = std::make_shared<std::atomic<DWORD>>(STILL_ACTIVE);
    Table& t = T();
    // The id is fixed here, so it is known to the caller before the thread starts.
    DWORD id = t.nextThreadId.fetch_add(4);
    bool suspended = (flags & CREATE_SUSPENDED) != 0;
    {
        std::lock_guard<std::mutex> g(t.lock);
        Entry e;
        e.kind = Kind::Thread;
        e.exitCode = exitCode;
        e.threadId = id;
        // A suspended thread only records what to start; ResumeThread launches it.
        if (suspended) {
            e.pendingStart = start;
            e.pendingParameter = parameter;
            e.pendingOwn = own;
        }
        t.entries[h] = e;
    }
    if (!suspended)
        LaunchThread(start, parameter, own, exitCode, id);
    if (threadIdOut != nullptr)
        *threadIdOut = id;
    return h;
}

// The previous suspend count: 1 for a thread created suspended (it starts
// now), 0 for one already running.
EXTERN_C DWORD WINAPI ResumeThread(HANDLE hThread) {
    Table& t = T();
    Entry e;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.entries.find(hThread);
        if (it == t.entries.end() || it->second.kind != Kind::Thread) {
            lastError = ERROR_INVALID_HANDLE;
            return (DWORD)-1;
        }
        // The pending fields are cleared under the lock, so a second ResumeThread starts nothing,
        // and a later CloseHandle does not close the handle the running thread now owns.
        e = it->second;
        it->second.pendingStart = nullptr;
        it->second.pendingParameter = nullptr;
        it->second.pendingOwn = nullptr;
    }
    if (e.pendingStart == nullptr)
        return 0;
    LaunchThread(e.pendingStart, e.pendingParameter, e.pendingOwn, e.exitCode, e.threadId);
    return 1;
}

// Reads STILL_ACTIVE until the start routine has returned.
EXTERN_C BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    Table& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.entries.find(hThread);
    if (it == t.entries.end() || it->second.kind != Kind::Thread || lpExitCode == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    *lpExitCode = it->second.exitCode->load();
    return TRUE;
}

EXTERN_C void WINAPI Sleep(DWORD dwMilliseconds) {
    ubridge::SleepMs(dwMilliseconds);
}

EXTERN_C HANDLE WINAPI GetCurrentThread(void) {
    return (HANDLE)(LONG_PTR)-2; // the pseudo handle, as on Windows
}

EXTERN_C BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    // Only a null handle or a value outside -15 to 15 is refused.
    if (hThread == nullptr || nPriority < -15 || nPriority > 15)
        return Fail(ERROR_INVALID_PARAMETER);
    return TRUE; // the simulated clock has no priorities
}

EXTERN_C BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
    // A size smaller than OSVERSIONINFOW fails; only the version fields and an empty service-pack
    // string are written.
    if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // What Windows reports to a program without a compatibility manifest.
    info->dwMajorVersion = 6;
    info->dwMinorVersion = 2;
    info->dwBuildNumber = 9200;
    info->dwPlatformId = 2;
    info->szCSDVersion[0] = 0;
    return TRUE;
}

EXTERN_C DWORD WINAPI timeGetTime(void) {
    // The bridge's millisecond clock, cast to a DWORD.
    return (DWORD)ubridge::NowMs();
}

EXTERN_C HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex) {
    // The task name is matched case-insensitively against this fixed list.
    static const char16_t* const tasks[] = {u"Audio",          u"Capture",    u"Distribution",
                                            u"Games",          u"Playback",   u"Pro Audio",
                                            u"Window Manager", u"Low Latency"};
    if (TaskIndex == nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    bool found = false;
    for (const char16_t* name : tasks)
        if (TaskName != nullptr && lstrcmpiW(TaskName, name) == 0)
            found = true;
    if (!found) {
        lastError = 1550; // ERROR_INVALID_TASK_NAME
        return nullptr;
    }
    Table& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    // Each call makes a new private handle, even for the same name.
    HANDLE h = (HANDLE)t.nextPrivate;
    t.nextPrivate += 4;
    Entry e;
    e.kind = Kind::Task;
    t.entries[h] = e;
    t.tasks++;
    *TaskIndex = (DWORD)t.tasks;
    return h;
}

// Only handles from AvSetMmThreadCharacteristicsW are accepted; reverting one twice fails the
// second time.
EXTERN_C BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) {
    Table& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.entries.find(AvrtHandle);
    if (it == t.entries.end() || it->second.kind != Kind::Task)
        return Fail(ERROR_INVALID_HANDLE);
    t.entries.erase(it);
    t.tasks--;
    return TRUE;
}

// ---- strings and debug output ---------------------------------------------------------------

namespace {
std::mutex& DebugLock() {
    static auto* m = new std::mutex();
    return *m;
}
// Collects every debug string, in order, for the test hooks to read or clear.
std::string& DebugText() {
    static auto* s = new std::string();
    return *s;
}
} // namespace

EXTERN_C void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    // Converted to UTF-8 before taking the lock. Null appends nothing.
    std::string text = Narrow(FromW(lpOutputString));
    std::lock_guard<std::mutex> g(DebugLock());
    DebugText() += text;
}

EXTERN_C int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    // Null sorts before any string, and two nulls are equal.
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    // Compares code units after ASCII folding: abc against ABD stops at c and d and returns -1.
    for (;; ++a, ++b) {
        char16_t x = FoldAscii(*a), y = FoldAscii(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

// Compares raw code units, with the same null ordering as lstrcmpiW.
EXTERN_C int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    for (;; ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (*a == 0)
            return 0;
    }
}

// Null counts as length 0.
EXTERN_C int WINAPI lstrlenW(LPCWSTR s) {
    int n = 0;
    while (s != nullptr && s[n] != 0)
        ++n;
    return n;
}

EXTERN_C LPWSTR WINAPI CharLowerW(LPWSTR s) {
    for (LPWSTR p = s; p != nullptr && *p != 0; ++p) {
        // Lowercases A to Z and U+00C0 to U+00DE except U+00D7 by adding 32: U+00C9 becomes
        // U+00E9.
        if ((*p >= u'A' && *p <= u'Z') || (*p >= 0xC0 && *p <= 0xDE && *p != 0xD7))
            *p = (WCHAR)(*p + 32);
    }
    return s;
}

// ---- modules ------------------------------------------------------------------------------

namespace {

// One per shared object dlopen'd by LoadLibraryW. refs counts the loads not yet matched by
// FreeLibrary.
struct Module {
    std::u16string path; // as resolved on disk, or the system module's name
    void* dl = nullptr;  // null for system modules
    int refs = 0;
};

struct Modules {
    std::mutex lock;
    std::vector<Module*> loaded;
};

Modules& M() {
    static auto* m = new Modules();
    return *m;
}

// The system modules loaded by name: their exports are the layer's own.
Module ksuser{u"ksuser.dll", nullptr, 1};
// Handles to these are the addresses of these statics; GetProcAddress, FreeLibrary and
// GetModuleHandleW compare against them.
Module avrt{u"avrt.dll", nullptr, 1};
Module kernel32{u"kernel32.dll", nullptr, 1};

// Either separator ends a directory part; a path with neither is returned whole.
std::u16string BaseName(const std::u16string& path) {
    size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

bool SameText(const std::u16string& a, const std::u16string& b) {
    return lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

// Windows paths ignore case: each component is looked up in its directory
// without regard to case when the exact name does not exist.
std::string ResolveOnDisk(const std::string& path) {
    // Relative paths are returned unchanged. Each component is used as given if it exists,
    // otherwise as the first directory entry matching it without case, otherwise as given.
    // /Opt/LIB/x.so on a disk holding /opt/lib/x.so gives /opt/lib/x.so.
    if (path.empty() || path[0] != '/')
        return path;
    std::string out;
    size_t i = 1;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(i, end - i);
        i = end + 1;
        // Empty components from doubled or trailing slashes are dropped.
        if (part.empty())
            continue;
        std::string dir = out.empty() ? "/" : out;
        std::string chosen = part;
        std::string exact = out + "/" + part;
        // The directory is only listed when the exact name is missing.
        if (access(exact.c_str(), F_OK) != 0) {
            if (DIR* d = opendir(dir.c_str())) {
                while (dirent* e = readdir(d)) {
                    if (strcasecmp(e->d_name, part.c_str()) == 0) {
                        chosen = e->d_name;
                        break;
                    }
                }
                closedir(d);
            }
        }
        out += "/" + chosen;
    }
    return out.empty() ? "/" : out;
}

typedef BOOL(WINAPI* DllMainFn)(HINSTANCE, DWORD, LPVOID);

} // namespace

// The three system modules are not in the list and are never counted.
size_t plat::user::LoadedModules() {
    Modules& m = M();
    std::lock_guard<std::mutex> g(m.lock);
    return m.loaded.size();
}

EXTERN_C HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    std::u16string name = FromW(lpLibFileName);
    if (name.empty()) {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // The system modules are matched by name with or without .dll and keep no count; FreeLibrary
    // on them always succeeds.
    if (SameText(name, u"ksuser.dll") || SameText(name, u"ksuser"))
        return (HMODULE)&ksuser;
    if (SameText(name, u"avrt.dll") || SameText(name, u"avrt"))
        return (HMODULE)&avrt;
    if (SameText(name, u"kernel32.dll") || SameText(name, u"kernel32"))
        return (HMODULE)&kernel32;
    Modules& m = M();
    std::string resolved = ResolveOnDisk(Narrow(name));
    {
        std::lock_guard<std::mutex> g(m.lock);
        // Compared by resolved path, so two spellings differing only in case share one module and
        // raise its count.
        for (Module* mod : m.loaded) {
            if (Narrow(mod->path) == resolved) {
                mod->refs++;
                return (HMODULE)mod;
            }
        }
    }
    // RTLD_NOW resolves every symbol now, so an unresolved symbol fails here rather than at a
    // later call.
    void* dl = dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        lastError = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    // The module is listed before DllMain runs, so DllMain can look up its own handle.
    Module* mod = new Module{Widen(resolved), dl, 1};
    {
        std::lock_guard<std::mutex> g(m.lock);
        m.loaded.push_back(mod);
    }
    if (auto main = (DllMainFn)dlsym(dl, "DllMain")) {
        // On a failed attach, FreeLibrary drops the count from 1 to 0 and unloads the module
        // through Unload.
        if (!main((HINSTANCE)mod, DLL_PROCESS_ATTACH, nullptr)) {
            FreeLibrary((HMODULE)mod);
            lastError = 1114; // ERROR_DLL_INIT_FAILED
            return nullptr;
        }
    }
    return (HMODULE)mod;
}

EXTERN_C FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // The system modules export only these functions. GetLogicalProcessorInformation is offered
    // only while ProcessorReportExported() is true.
    if (hModule == (HMODULE)&ksuser) {
        if (lpProcName != nullptr && strcmp(lpProcName, "KsCreatePin") == 0)
            return (FARPROC)(void*)&KsCreatePin;
        lastError = ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    if (hModule == (HMODULE)&avrt) {
        if (lpProcName != nullptr && strcmp(lpProcName, "AvSetMmThreadCharacteristicsW") == 0)
            return (FARPROC)(void*)&AvSetMmThreadCharacteristicsW;
        if (lpProcName != nullptr && strcmp(lpProcName, "AvRevertMmThreadCharacteristics") == 0)
            return (FARPROC)(void*)&AvRevertMmThreadCharacteristics;
        lastError = ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    if (hModule == (HMODULE)&kernel32) {
        if (lpProcName != nullptr && strcmp(lpProcName, "GetLogicalProcessorInformation") == 0 &&
            ProcessorReportExported())
            return (FARPROC)(void*)&GetLogicalProcessorInformation;
        lastError = ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    Module* mod = nullptr;
    {
        Modules& m = M();
        std::lock_guard<std::mutex> g(m.lock);
        for (Module* x : m.loaded)
            if ((HMODULE)x == hModule)
                mod = x;
    }
    // A handle not in the list gives ERROR_INVALID_HANDLE; a known module without the symbol gives
    // ERROR_PROC_NOT_FOUND.
    void* proc = mod != nullptr && lpProcName != nullptr ? dlsym(mod->dl, lpProcName) : nullptr;
    if (proc == nullptr) {
        lastError = mod == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    return (FARPROC)proc;
}

// The last FreeLibrary of a module: DllMain hears of it, then it is unloaded.
static void Unload(Module* mod) {
    // Called outside the modules lock, after the module has already left the list.
    if (auto main = (DllMainFn)dlsym(mod->dl, "DllMain"))
        main((HINSTANCE)mod, DLL_PROCESS_DETACH, nullptr);
    dlclose(mod->dl);
    delete mod;
}

EXTERN_C BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    if (hLibModule == (HMODULE)&ksuser || hLibModule == (HMODULE)&avrt ||
        hLibModule == (HMODULE)&kernel32)
        return TRUE;
    Modules& m = M();
    Module* gone = nullptr;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(m.lock);
        for (auto it = m.loaded.begin(); it != m.loaded.end(); ++it) {
            if ((HMODULE)*it == hLibModule) {
                found = true;
                // Only the last release takes the module out of the list; it is then unloaded
                // after the lock is dropped.
                if (--(*it)->refs == 0) {
                    gone = *it;
                    m.loaded.erase(it);
                }
                break;
            }
        }
    }
    if (!found)
        return Fail(ERROR_INVALID_HANDLE);
    if (gone != nullptr)
        Unload(gone);
    return TRUE;
}

EXTERN_C HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    // The handle for null is the address of the module registry and is not in the list, so
    // GetProcAddress on it reports ERROR_INVALID_HANDLE.
    if (lpModuleName == nullptr)
        return (HMODULE)&M(); // the program itself
    std::u16string name = FromW(lpModuleName);
    // Unlike LoadLibraryW, ksuser and avrt are only recognised with .dll here. Loaded modules
    // match by full path or base name, and the count is not raised.
    if (SameText(name, u"ksuser.dll"))
        return (HMODULE)&ksuser;
    if (SameText(name, u"avrt.dll"))
        return (HMODULE)&avrt;
    if (SameText(name, u"kernel32.dll") || SameText(name, u"kernel32"))
        return (HMODULE)&kernel32;
    Modules& m = M();
    std::lock_guard<std::mutex> g(m.lock);
    for (Module* mod : m.loaded)
        if (SameText(mod->path, name) || SameText(BaseName(mod->path), name))
            return (HMODULE)mod;
    lastError = ERROR_MOD_NOT_FOUND;
    return nullptr;
}

EXTERN_C DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::u16string path;
    {
        Modules& m = M();
        std::lock_guard<std::mutex> g(m.lock);
        for (Module* mod : m.loaded)
            if ((HMODULE)mod == hModule)
                path = mod->path;
    }
    // Among the system modules only ksuser has a name to return; avrt, kernel32 and the program
    // handle give ERROR_MOD_NOT_FOUND.
    if (hModule == (HMODULE)&ksuser)
        path = ksuser.path;
    if (path.empty()) {
        lastError = ERROR_MOD_NOT_FOUND;
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        lastError = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    // Truncated to the buffer and terminated; the length copied is returned.
    DWORD n = (DWORD)path.size() < nSize ? (DWORD)path.size() : nSize - 1;
    memcpy(lpFilename, path.data(), n * sizeof(WCHAR));
    lpFilename[n] = 0;
    lastError = n < path.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS;
    return n < path.size() ? nSize : n;
}

// ---- event tracing --------------------------------------------------------------------

namespace {
std::mutex& TraceLock() {
    static auto* m = new std::mutex();
    return *m;
}
std::vector<std::pair<GUID, std::string>>& TraceEvents() {
    static auto* v = new std::vector<std::pair<GUID, std::string>>();
    return *v;
}
std::map<REGHANDLE, GUID>& TraceProviders() {
    static auto* m = new std::map<REGHANDLE, GUID>();
    return *m;
}
} // namespace

EXTERN_C ULONG WINAPI EventRegister(LPCGUID ProviderId, PENABLECALLBACK EnableCallback,
                                    PVOID CallbackContext, PREGHANDLE RegHandle) {
    if (ProviderId == nullptr || RegHandle == nullptr)
        return ERROR_INVALID_PARAMETER;
    ULONGLONG handle = 0;
    NTSTATUS status =
        ubridge::EtwRegister(ProviderId, (void*)EnableCallback, CallbackContext, &handle);
    if (!NT_SUCCESS(status))
        return Win32FromStatus(status);
    std::lock_guard<std::mutex> g(TraceLock());
    TraceProviders()[handle] = *ProviderId;
    *RegHandle = handle;
    return ERROR_SUCCESS;
}

EXTERN_C ULONG WINAPI EventUnregister(REGHANDLE RegHandle) {
    {
        std::lock_guard<std::mutex> g(TraceLock());
        TraceProviders().erase(RegHandle);
    }
    NTSTATUS status = ubridge::EtwUnregister(RegHandle);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Only records the string, as UTF-8 and tagged with the provider; the level and keyword are not
// used. An unregistered handle fails.
EXTERN_C ULONG WINAPI EventWriteString(REGHANDLE RegHandle, UCHAR, ULONGLONG, PCWSTR String) {
    std::lock_guard<std::mutex> g(TraceLock());
    auto it = TraceProviders().find(RegHandle);
    if (it == TraceProviders().end())
        return ERROR_INVALID_HANDLE;
    TraceEvents().push_back({it->second, Narrow(FromW(String))});
    return ERROR_SUCCESS;
}

ULONG plat_user_trace_registrations(const GUID* provider) {
    return ubridge::EtwRegistrations(provider);
}

// A null provider returns every recorded string, in write order.
std::vector<std::string> plat_user_trace_strings(const GUID* provider) {
    std::lock_guard<std::mutex> g(TraceLock());
    std::vector<std::string> out;
    for (const auto& e : TraceEvents())
        if (provider == nullptr || IsEqualGUID(e.first, *provider))
            out.push_back(e.second);
    return out;
}

// ---- test hooks ------------------------------------------------------------------------------

PlatUserCounts plat_user_counts() {
    // The table figures are read together under one lock. Each other figure comes from its own
    // source in turn, so the whole is not a single atomic snapshot.
    PlatUserCounts c;
    Table& t = T();
    {
        std::lock_guard<std::mutex> g(t.lock);
        c.userHandles = t.entries.size();
        c.files = t.files;
        c.namedObjects = t.names.size();
    }
    c.threadsRunning = t.threadsRunning.load();
    c.registryKeys = OpenRegistryKeys();
    c.deviceInfoSets = OpenDeviceInfoSets();
    c.modules = LoadedModules();
    c.windows = LiveWindows();
    c.deviceNotifications = LiveDeviceNotifications();
    ubridge::KernelCounts k = ubridge::Counts();
    c.kernelHandles = k.handles;
    c.kernelObjects = k.objects;
    c.irps = k.irps;
    c.userMappings = k.userMappings;
    return c;
}

std::string plat_user_counts_diff(const PlatUserCounts& a, const PlatUserCounts& b) {
    // Lists only the fields that changed, as name old -> new joined by commas, such as files 1 ->
    // 0, irps 2 -> 0. The result is empty when nothing changed.
    std::string out;
    auto one = [&](const char* name, size_t x, size_t y) {
        if (x == y)
            return;
        if (!out.empty())
            out += ", ";
        out += std::string(name) + " " + std::to_string(x) + " -> " + std::to_string(y);
    };
    one("user handles", a.userHandles, b.userHandles);
    one("files", a.files, b.files);
    one("registry keys", a.registryKeys, b.registryKeys);
    one("device info sets", a.deviceInfoSets, b.deviceInfoSets);
    one("modules", a.modules, b.modules);
    one("named objects", a.namedObjects, b.namedObjects);
    one("kernel handles", a.kernelHandles, b.kernelHandles);
    one("kernel objects", a.kernelObjects, b.kernelObjects);
    one("irps", a.irps, b.irps);
    one("user mappings", a.userMappings, b.userMappings);
    one("threads running", a.threadsRunning, b.threadsRunning);
    one("windows", a.windows, b.windows);
    one("device notifications", a.deviceNotifications, b.deviceNotifications);
    return out;
}

std::string plat_user_debug_output() {
    // Returns a copy, so later debug output does not change the caller's string.
    std::lock_guard<std::mutex> g(DebugLock());
    return DebugText();
}

void plat_user_debug_clear() {
    std::lock_guard<std::mutex> g(DebugLock());
    DebugText().clear();
}

// The same count that decides the next AvSetMmThreadCharacteristicsW index.
size_t plat_user_mmcss_tasks() {
    Table& t = T();
    std::lock_guard<std::mutex> g(t.lock);
    return t.tasks;
}

std::string plat_user_narrow(const char16_t* text) {
    // Null is converted as an empty string.
    return Narrow(text != nullptr ? std::u16string(text) : std::u16string());
}

std::u16string plat_user_widen(const char* text) {
    return Widen(text != nullptr ? text : "");
}
