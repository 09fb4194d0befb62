// The Windows user-mode API subset the user-mode deliverables are written
// against: handles and errors, files and device I/O control, events, mutexes,
// waits and threads, modules, the registry, debug output and wide strings.
//
// Names, signatures, layouts and constants follow the documented API; the
// implementation lives in platform/user. A translation unit includes either
// this header or the kernel's <wdm.h>, never both, as on Windows.
#pragma once

#ifdef _WDMDDK_
#error "<windows.h> in a kernel-mode translation unit"
#endif
#ifndef _WINDOWS_
#define _WINDOWS_
#endif

#include <ntdef.h>

#define WINAPI
#define APIENTRY
#define CALLBACK
#define WINBASEAPI
#define DECLSPEC_IMPORT

// An int, not bool: any nonzero value counts as true, so results are tested against FALSE rather
// than compared with TRUE.
typedef int BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef LONG* LPLONG;
// Signed 32 bits: SUCCEEDED and FAILED below only test whether the value is negative.
typedef int32_t HRESULT;
// WPARAM, LPARAM and LRESULT are pointer-sized, so a pointer fits in any of them.
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef HANDLE* LPHANDLE;
typedef DWORD REGSAM;

// Each handle kind is a pointer to its own incomplete struct, so an HKEY cannot be passed where an
// HINSTANCE is expected. HMODULE is the same type as HINSTANCE.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
// A generic function pointer. The result of GetProcAddress must be cast to the real signature
// before it is called.
typedef INT_PTR(WINAPI* FARPROC)();

// {00000000-0000-0000-0000-000000000000}
DEFINE_GUID(GUID_NULL, 0x00000000L, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);

// -1 goes through LONG_PTR so every bit is set at pointer width. This value is distinct from a
// null handle; CreateFileW reports failure with it, while CreateEventW, CreateMutexW and
// CreateThread return null.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFF

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// ---- errors -----------------------------------------------------------------------------

#define ERROR_SUCCESS 0L
// Equal to ERROR_SUCCESS; either name reads as success.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_COMMAND 22L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
// Registry queries report a buffer that is too small with ERROR_MORE_DATA, where other calls use
// ERROR_INSUFFICIENT_BUFFER (122). Code that retries with a larger buffer has to check the right
// one.
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_KEY_DELETED 1018L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NOT_FOUND 1168L
#define ERROR_NO_MATCH 1169L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_TIMEOUT 1460L
#define ERROR_DEVICE_REMOVED 1617L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_INVALID_DEVICE_STATE 5023L
#define ERROR_DEVICE_NOT_CONNECTED 1167L

// ---- HRESULT ----------------------------------------------------------------------------

#define _HRESULT_TYPEDEF_(x) ((HRESULT)(x))
// S_FALSE is a success code that is not S_OK: SUCCEEDED accepts it, but a test of == S_OK treats
// it as failure.
#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
// Failure codes have bit 31 set, so as a signed 32-bit HRESULT they are negative.
#define E_NOTIMPL _HRESULT_TYPEDEF_(0x80004001L)
#define E_NOINTERFACE _HRESULT_TYPEDEF_(0x80004002L)
#define E_POINTER _HRESULT_TYPEDEF_(0x80004003L)
#define E_ABORT _HRESULT_TYPEDEF_(0x80004004L)
#define E_FAIL _HRESULT_TYPEDEF_(0x80004005L)
#define E_UNEXPECTED _HRESULT_TYPEDEF_(0x8000FFFFL)
// Equals HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED): 5 | (7 << 16) | 0x80000000 = 0x80070005.
// E_HANDLE, E_OUTOFMEMORY and E_INVALIDARG are built the same way from 6, 14 and 87.
#define E_ACCESSDENIED _HRESULT_TYPEDEF_(0x80070005L)
#define E_HANDLE _HRESULT_TYPEDEF_(0x80070006L)
#define E_OUTOFMEMORY _HRESULT_TYPEDEF_(0x8007000EL)
#define E_INVALIDARG _HRESULT_TYPEDEF_(0x80070057L)
#define CLASS_E_NOAGGREGATION _HRESULT_TYPEDEF_(0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE _HRESULT_TYPEDEF_(0x80040111L)
#define REGDB_E_CLASSNOTREG _HRESULT_TYPEDEF_(0x80040154L)
#define CO_E_NOTINITIALIZED _HRESULT_TYPEDEF_(0x800401F0L)
#define CO_E_DLLNOTFOUND _HRESULT_TYPEDEF_(0x800401F8L)
#define CO_E_ERRORINDLL _HRESULT_TYPEDEF_(0x800401F9L)
#define RPC_E_CHANGED_MODE _HRESULT_TYPEDEF_(0x80010106L)
#define FACILITY_WIN32 7
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// For 0x80070057, HRESULT_CODE keeps 0x57 = 87, which is ERROR_INVALID_PARAMETER. HRESULT_FACILITY
// shifts to 0xFFFF8007 (arithmetic shift of a negative value) and masks it to 7, FACILITY_WIN32.
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
// Values that are zero or negative as an HRESULT pass through unchanged: 0 stays S_OK, and an
// existing HRESULT such as 0x80070005 is not wrapped again. Any other value keeps its low 16 bits
// under facility 7 with the sign bit set, so 2 becomes 0x80070002. A code above 0xFFFF loses its
// high bits, so 0x10005 also gives 0x80070005.
inline HRESULT HRESULT_FROM_WIN32(unsigned long x) {
    return (HRESULT)(x) <= 0 ? (HRESULT)(x)
                             : (HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

EXTERN_C DWORD WINAPI GetLastError(void);
EXTERN_C void WINAPI SetLastError(DWORD dwErrCode);

// ---- handles, files and device I/O ---------------------------------------------------------

typedef struct _SECURITY_ATTRIBUTES {
    // The caller sets nLength to sizeof(SECURITY_ATTRIBUTES).
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Internal and InternalHigh are filled in at completion, with the status and the byte count.
// Offset/OffsetHigh share storage with Pointer through the union, so only one of the two is used.
// The struct and hEvent must stay valid until the operation completes.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// Access rights in the top four bits, ORed together, for example GENERIC_READ | GENERIC_WRITE =
// 0xC0000000.
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
// Creation dispositions are values 1 to 4, not bits; exactly one is passed, never an OR of
// several.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// With this flag DeviceIoControl may return FALSE with ERROR_IO_PENDING. The result then comes
// from GetOverlappedResult on the same OVERLAPPED.
#define FILE_FLAG_OVERLAPPED 0x40000000

#ifndef CTL_CODE
// Skipped if CTL_CODE is already defined, so these method and access names are never defined
// twice.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// Device type in bits 16 and up, access in bits 14-15, function in bits 2-13, method in bits 0-1.
// For example, CTL_CODE(0x22, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) = 0x220000 | 0x2000 =
// 0x222000.
#define CTL_CODE(DeviceType, Function, Method, Access)                                             \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#endif

EXTERN_C BOOL WINAPI CloseHandle(HANDLE hObject);
EXTERN_C HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                   LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                   HANDLE hTemplateFile);
EXTERN_C BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                     DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                     LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
// With bWait FALSE and the I/O still running, the call fails with ERROR_IO_INCOMPLETE. With bWait
// TRUE it blocks until the I/O completes.
EXTERN_C BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait);

// ---- synchronisation and threads -------------------------------------------------------------

#define WAIT_OBJECT_0 0x00000000L
// Wait results are offsets: the i-th handle of WaitForMultipleObjects gives WAIT_OBJECT_0 + i, or
// WAIT_ABANDONED_0 + i when it is a mutex whose owner ended without releasing it.
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED 0xFFFFFFFF
// Upper bound for nCount in WaitForMultipleObjects.
#define MAXIMUM_WAIT_OBJECTS 64

#define SYNCHRONIZE 0x00100000L
#define EVENT_MODIFY_STATE 0x0002
// EVENT_ALL_ACCESS includes SYNCHRONIZE (0x100000) together with the standard rights and both
// event bits: 0x100000 | 0xF0000 | 0x3.
#define EVENT_ALL_ACCESS 0x1F0003
#define MUTEX_ALL_ACCESS 0x1F0001

// With bManualReset FALSE the event resets itself after one waiter is released. A manual-reset
// event stays signalled until ResetEvent.
EXTERN_C HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                    BOOL bInitialState, LPCWSTR lpName);
EXTERN_C HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
EXTERN_C BOOL WINAPI SetEvent(HANDLE hEvent);
EXTERN_C BOOL WINAPI ResetEvent(HANDLE hEvent);
EXTERN_C HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                    LPCWSTR lpName);
EXTERN_C BOOL WINAPI ReleaseMutex(HANDLE hMutex);
EXTERN_C DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
EXTERN_C DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                             DWORD dwMilliseconds);

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;
// A thread created with this flag does not start until ResumeThread.
#define CREATE_SUSPENDED 0x00000004
EXTERN_C HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                    DWORD dwCreationFlags, LPDWORD lpThreadId);
EXTERN_C BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
EXTERN_C DWORD WINAPI GetCurrentThreadId(void);
// GetExitCodeThread reports 259 while a thread runs. A thread that returns 259 as its exit code
// therefore looks as if it is still running.
#define STILL_ACTIVE 259
EXTERN_C void WINAPI Sleep(DWORD dwMilliseconds);

#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
// Returns a pseudo-handle for the calling thread, which needs no CloseHandle.
EXTERN_C HANDLE WINAPI GetCurrentThread(void);
EXTERN_C BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);

typedef struct _OSVERSIONINFOW {
    // The caller sets this to sizeof(OSVERSIONINFOW) before calling GetVersionExW.
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;
EXTERN_C BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

// Increment and decrement return the new value (add_fetch). InterlockedExchange returns the old
// one. All three are full barriers.
inline LONG InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

// ---- modules ------------------------------------------------------------------------------

EXTERN_C HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
// The export name is narrow (LPCSTR) even in this wide-character API. A null result means the name
// was not found.
EXTERN_C FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Each successful LoadLibraryW needs one FreeLibrary; until it comes, the plat_user_counts modules
// count stays raised.
EXTERN_C BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// Adds no reference, so a handle obtained this way is not passed to FreeLibrary.
EXTERN_C HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
// nSize counts characters, not bytes.
EXTERN_C DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// ---- strings and debug output ------------------------------------------------------------

EXTERN_C void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
// Returns a negative number, 0 or a positive number; lstrcmpiW ignores case.
EXTERN_C int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
EXTERN_C int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
EXTERN_C int WINAPI lstrlenW(LPCWSTR lpString);
// Lowercases the caller's buffer in place and returns it.
EXTERN_C LPWSTR WINAPI CharLowerW(LPWSTR lpsz);

// ---- registry ---------------------------------------------------------------------------

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// A run of null-terminated strings ending with one more null, so "a", "b" is stored as a\0b\0\0.
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
// Under plat_user_set_wow64(true), opens below HKEY_LOCAL_MACHINE\SOFTWARE without this bit are
// sent to SOFTWARE\WOW6432Node.
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
// KEY_READ = READ_CONTROL 0x20000 | QUERY_VALUE 1 | ENUMERATE_SUB_KEYS 8 | NOTIFY 0x10 = 0x20019.
// KEY_WRITE = 0x20000 | 2 | 4 = 0x20006.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define REG_NOTIFY_CHANGE_NAME 0x00000001L
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002L
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004L
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008L

// Registry calls return their error code directly rather than through GetLastError.
typedef LONG LSTATUS;

EXTERN_C LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                        DWORD dwOptions, REGSAM samDesired,
                                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                        PHKEY phkResult, LPDWORD lpdwDisposition);
EXTERN_C LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
EXTERN_C LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions,
                                      REGSAM samDesired, PHKEY phkResult);
EXTERN_C LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
// lpcbData is in bytes, in and out, and a string's count includes its terminator. A buffer that is
// too small gives ERROR_MORE_DATA along with the size needed.
EXTERN_C LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                         LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
EXTERN_C LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                       const BYTE* lpData, DWORD cbData);
EXTERN_C LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
EXTERN_C LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// RegDeleteKeyW fails on a key that still has subkeys. RegDeleteTreeW removes the whole subtree.
EXTERN_C LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// dwIndex counts up from 0 until ERROR_NO_MORE_ITEMS. cchName is in characters.
EXTERN_C LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName);
EXTERN_C LSTATUS WINAPI RegCloseKey(HKEY hKey);
// With fAsynchronous TRUE, hEvent is signalled on the next matching change. Each registration
// reports one change, so watching again takes another call.
EXTERN_C LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter,
                                                HANDLE hEvent, BOOL fAsynchronous);

// ---- processors ---------------------------------------------------------------------------

typedef enum _LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
    RelationGroup = 4,
    RelationAll = 0xffff
} LOGICAL_PROCESSOR_RELATIONSHIP;

typedef enum _PROCESSOR_CACHE_TYPE {
    CacheUnified,
    CacheInstruction,
    CacheData,
    CacheTrace
} PROCESSOR_CACHE_TYPE;

typedef struct _CACHE_DESCRIPTOR {
    BYTE Level;
    BYTE Associativity;
    WORD LineSize;
    DWORD Size;
    PROCESSOR_CACHE_TYPE Type;
} CACHE_DESCRIPTOR, *PCACHE_DESCRIPTOR;

// Relationship selects the valid union member: ProcessorCore, NumaNode or Cache. ProcessorMask has
// one bit for each logical processor the entry covers.
typedef struct _SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
    ULONG_PTR ProcessorMask;
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    union {
        struct {
            BYTE Flags;
        } ProcessorCore;
        struct {
            DWORD NodeNumber;
        } NumaNode;
        CACHE_DESCRIPTOR Cache;
        ULONGLONG Reserved[2];
    };
} SYSTEM_LOGICAL_PROCESSOR_INFORMATION, *PSYSTEM_LOGICAL_PROCESSOR_INFORMATION;

// Exported by kernel32; programs that must run where it is missing look it up
// with GetProcAddress.
EXTERN_C BOOL WINAPI GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION Buffer,
                                                    PDWORD ReturnedLength);

// Returns the previous suspend count: 1 means the thread is now running, and (DWORD)-1 means
// failure.
EXTERN_C DWORD WINAPI ResumeThread(HANDLE hThread);

// ---- processes ----------------------------------------------------------------------------

typedef struct _STARTUPINFOW {
    // The caller sets cb to sizeof(STARTUPINFOW).
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

// After a successful CreateProcessW the caller owns both hProcess and hThread and closes each.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020

// lpCommandLine is writable (LPWSTR) because the call may modify the buffer, so it must not point
// at a string literal.
EXTERN_C BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                    DWORD dwCreationFlags, LPVOID lpEnvironment,
                                    LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                    LPPROCESS_INFORMATION lpProcessInformation);

#include <winuser.h>
