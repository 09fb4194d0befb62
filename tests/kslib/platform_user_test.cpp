// The platform's user-mode API itself: handles and errors, events shared by
// name and with the kernel, mutex ownership, waits and threads on simulated
// time, device I/O control errors, the registry's rules and the Setup API's
// buffer protocol.
#include "leak_check.h"

#include <avrt.h>
#include <evntprov.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmsystem.h>
#include <setupapi.h>

#include <cstring>
#include <vector>

namespace {

using PlatformUser = LeakCheckedTest;

// Tests the simulated Win32 user-mode layer directly, each case on the leak-checking fixture, so
// every handle a case opens must be closed by its end. Waits run on simulated time: timeouts and
// Sleep advance timeGetTime by exactly their length, and zero-timeout waits advance it by nothing.
// The device case plugs a simulated device, walks the Setup API enumeration and its two-call
// detail protocol, then opens the filter and sends property requests before and after unplugging.
// The registry, multimedia task, module and trace provider cases check error codes and object
// lifetimes, among them a second close, revert, destroy or unregister that fails.
TEST_F(PlatformUser, EventHandlesResolveInTheKernelAndByName) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    // A zero timeout only polls, and the manual-reset event starts unsignalled.
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_TRUE(world::KernelSetsEvent(e)); // as a driver given the handle does
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
    // Once closed, the handle no longer resolves for the kernel, and a second close fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(world::KernelSetsEvent(e));
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, u"Test.Shared");
    // The first create of a name leaves ERROR_SUCCESS; the second create below opens the same
    // event and reports ERROR_ALREADY_EXISTS.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    HANDLE b = CreateEventW(nullptr, TRUE, TRUE, u"Test.Shared"); // opens the same auto event
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"test.shared"), nullptr); // names keep their case
    EXPECT_TRUE(SetEvent(b));
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), (DWORD)WAIT_TIMEOUT); // auto-reset: taken once
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(PlatformUser, WaitsTimeOutInSimulatedTimeAndPickTheLowestSignalled) {
    HANDLE e[3];
    for (HANDLE& h : e)
        h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD start = timeGetTime();
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 250), (DWORD)WAIT_TIMEOUT);
    // The simulated clock moves by exactly the 250 ms timeout.
    EXPECT_EQ(timeGetTime() - start, 250u);
    SetEvent(e[2]);
    SetEvent(e[1]);
    // With events 1 and 2 signalled, a wait for any of them returns the lowest index,
    // WAIT_OBJECT_0 + 1.
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Waiting for all of them fails while event 0 is still unsignalled.
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), (DWORD)WAIT_TIMEOUT);
    SetEvent(e[0]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
    Sleep(40);
    // 250 from the timed-out wait plus 40 from Sleep gives 290; the zero-timeout waits added
    // nothing.
    EXPECT_EQ(timeGetTime() - start, 290u);
    for (HANDLE h : e)
        CloseHandle(h);
    // A count of zero is rejected with WAIT_FAILED.
    EXPECT_EQ(WaitForMultipleObjects(0, e, FALSE, 0), WAIT_FAILED);
}

struct MutexUse {
    HANDLE mutex;
    DWORD waitResult = 0;
    // Starts as TRUE, so the test can see TakeMutex's failed release set it to FALSE.
    BOOL releasedByOther = TRUE;
};

DWORD WINAPI TakeMutex(LPVOID context) {
    MutexUse* m = (MutexUse*)context;
    m->releasedByOther = ReleaseMutex(m->mutex); // not the owner
    // Blocks until the main thread has given up both of its holds.
    m->waitResult = WaitForSingleObject(m->mutex, INFINITE);
    ReleaseMutex(m->mutex);
    // The exit code 7 is checked through GetExitCodeThread.
    return 7;
}

TEST_F(PlatformUser, MutexBelongsToOneThreadAndCountsRecursion) {
    MutexUse use;
    // Created owned, the mutex has a hold count of 1, and the wait below raises it to 2.
    use.mutex = CreateMutexW(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(use.mutex, 0), WAIT_OBJECT_0); // recursion
    HANDLE thread = CreateThread(nullptr, 0, TakeMutex, &use, 0, nullptr);
    // The thread stays blocked for the 50 ms while the main thread holds the mutex.
    EXPECT_EQ(WaitForSingleObject(thread, 50), (DWORD)WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(use.mutex));
    EXPECT_EQ(WaitForSingleObject(thread, 50), (DWORD)WAIT_TIMEOUT); // still held once
    EXPECT_TRUE(ReleaseMutex(use.mutex));
    // The second release frees the mutex, so the thread takes it, releases it and exits.
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_OBJECT_0);
    EXPECT_FALSE(use.releasedByOther);
    EXPECT_EQ(use.waitResult, WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 7u);
    // The mutex is now free, so a release by the main thread fails with ERROR_NOT_OWNER.
    EXPECT_FALSE(ReleaseMutex(use.mutex));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
    CloseHandle(thread);
    CloseHandle(use.mutex);
}

TEST_F(PlatformUser, FilesAndDeviceControlReportWin32Errors) {
    // No plugged device has this interface path, so the open fails with ERROR_FILE_NOT_FOUND.
    HANDLE none = CreateFileW(u"\\\\?\\ROOT#NOTHING#0000#{00000000-0000-0000-0000-000000000000}",
                              GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    DWORD got = 5;
    EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, IOCTL_KS_PROPERTY, nullptr, 0, nullptr, 0,
                                 &got, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

    std::string error;
    auto device = world::Device::Plug(world::DeviceOptions(), &error);
    ASSERT_NE(device, nullptr) << error;
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    // The set holds exactly one audio interface: index 0 enumerates it and index 1 reports
    // ERROR_NO_MORE_ITEMS.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 1, &data));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
    DWORD needed = 0;
    // The detail call with no buffer fails but writes the size it needs, the first half of the
    // two-call protocol.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(needed);
    auto* detail = (PSP_DEVICE_INTERFACE_DETAIL_DATA_W)buffer.data();
    detail->cbSize = 6; // not the structure's fixed size
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER);
    // cbSize must be the fixed part's size even though the buffer is needed bytes long; devInfo
    // then receives the device that the interface belongs to.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA devInfo = {};
    devInfo.cbSize = sizeof(devInfo);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, &devInfo));
    WCHAR instance[201];
    // 201 characters of room for the instance id, which must match the one the plugged device
    // reports.
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &devInfo, instance, 201, nullptr));
    EXPECT_EQ(std::u16string(instance), device->InstanceId());
    DWORD type = 0, size = 0;
    // A null buffer makes the call fail with ERROR_INSUFFICIENT_BUFFER and set size in bytes,
    // halved below for the WCHAR count.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &devInfo, SPDRP_HARDWAREID, &type, nullptr,
                                                   0, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<WCHAR> ids(size / 2);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &devInfo, SPDRP_HARDWAREID, &type,
                                                  (PBYTE)ids.data(), size, nullptr));
    EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
    EXPECT_EQ(std::u16string(ids.data()), u"USB\\VID_2E5A&PID_0201&REV_0100&MI_00");
    // REG_MULTI_SZ packs the strings back to back: the first id has 36 characters, so with its
    // terminator the second starts at index 37.
    EXPECT_EQ(std::u16string(ids.data() + 37), u"USB\\VID_2E5A&PID_0201&MI_00");

    HANDLE filter = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    // The device handles no property 0x7777 in the audio set, so the overlapped request fails with
    // ERROR_NOT_FOUND.
    KSPROPERTY bogus = {KSPROPSETID_Audio, 0x7777, KSPROPERTY_TYPE_GET};
    ULONG value = 0;
    OVERLAPPED o = {};
    o.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_FALSE(
        DeviceIoControl(filter, IOCTL_KS_PROPERTY, &bogus, sizeof(bogus), &value, 4, &got, &o));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
    EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &bogus, sizeof(bogus), &value, 4, &got,
                                 nullptr)); // an overlapped handle needs an OVERLAPPED
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // A device removed under an open handle answers, and the handle still closes.
    device->Unplug();
    EXPECT_FALSE(
        DeviceIoControl(filter, IOCTL_KS_PROPERTY, &bogus, sizeof(bogus), &value, 4, &got, &o));
    // Only a failure is required here; the exact code after the unplug is not checked.
    EXPECT_NE(GetLastError(), (DWORD)ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(filter));
    CloseHandle(o.hEvent);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // A destroyed set cannot be destroyed a second time.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    device.reset();
}

TEST_F(PlatformUser, RegistryKeepsWindowsRules) {
    HKEY root;
    DWORD disposition = 0;
    // Creating a key two levels below SOFTWARE in one call reports REG_CREATED_NEW_KEY.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PlatTest\\Deep", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &root, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    RegCloseKey(root);
    HKEY parent;
    // The path is opened in lower case: lookup ignores case, while enumeration returns the
    // spelling the key was created with.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\plattest", 0, KEY_READ, &parent),
              ERROR_SUCCESS);
    WCHAR name[16];
    ASSERT_EQ(RegEnumKeyW(parent, 0, name, 16), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Deep"); // the case it was created with
    // Deep is the only subkey, so index 1 ends the enumeration.
    EXPECT_EQ(RegEnumKeyW(parent, 1, name, 16), ERROR_NO_MORE_ITEMS);
    // Room for 2 characters cannot hold Deep and its terminator, so the call reports
    // ERROR_MORE_DATA.
    EXPECT_EQ(RegEnumKeyW(parent, 0, name, 2), ERROR_MORE_DATA);
    DWORD v = 1;
    // The parent was opened with KEY_READ only, so writing a value is denied.
    EXPECT_EQ(RegSetValueExW(parent, u"x", 0, REG_DWORD, (BYTE*)&v, 4), ERROR_ACCESS_DENIED);
    // A key with a subkey cannot be deleted; once Deep is removed the same call succeeds.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PlatTest"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PlatTest\\Deep"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PlatTest"), ERROR_SUCCESS);
    DWORD size = 4;
    // The open handle outlives its key: a query through it reports ERROR_KEY_DELETED, yet the
    // handle still closes once.
    EXPECT_EQ(RegQueryValueExW(parent, u"x", nullptr, nullptr, (BYTE*)&v, &size),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(parent), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PlatTest", 0, KEY_READ, &parent),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformUser, RegistryTreeDeleteTakesEverythingBelowAndNothingBeside) {
    // Builds a three-deep branch and a second branch under PlatTree, each key holding a DWORD,
    // plus a sibling whose name only begins like PlatTree.
    for (const char16_t* path : {u"SOFTWARE\\PlatTree\\A\\B\\C", u"SOFTWARE\\PlatTree\\A\\D",
                                 u"SOFTWARE\\PlatTreeSibling"}) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, path, &key), ERROR_SUCCESS);
        DWORD v = 7;
        ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, (BYTE*)&v, 4), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PlatTree\\Missing"),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
    // Deleting the root of the tree removes every subkey and value below it in one call.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PlatTree"), ERROR_SUCCESS);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PlatTree", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // A key whose name starts like the deleted one is not below it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PlatTreeSibling", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The sibling is removed by hand, so the registry ends as the test found it.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PlatTreeSibling"), ERROR_SUCCESS);
}

TEST_F(PlatformUser, ProAudioTaskAndKsUserModule) {
    DWORD index = 0;
    // Registering the thread as a Pro Audio task counts one MMCSS task until it is reverted, and
    // an unknown task name gives nullptr.
    HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(plat_user_mmcss_tasks(), 1u);
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"No Such Task", &index), nullptr);
    EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
    // A reverted task handle cannot be reverted again.
    EXPECT_FALSE(AvRevertMmThreadCharacteristics(task));
    HMODULE ksuser = LoadLibraryW(u"KsUser.dll");
    ASSERT_NE(ksuser, nullptr);
    // The KS user module exports KsCreatePin but not KsCreateClock, and a missing export sets
    // ERROR_PROC_NOT_FOUND.
    EXPECT_NE(GetProcAddress(ksuser, "KsCreatePin"), nullptr);
    EXPECT_EQ(GetProcAddress(ksuser, "KsCreateClock"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(u"/no/such/module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    // A module that was never loaded here has no handle.
    EXPECT_EQ(GetModuleHandleW(u"ta_usbaudio_asio.dll"), nullptr);
}

// {1BD6AE97-0FA4-4961-B3CE-C7726572715A}
DEFINE_GUID(TestProvider, 0x1BD6AE97L, 0x0FA4, 0x4961, 0xB3, 0xCE, 0xC7, 0x72, 0x65, 0x72, 0x71,
            0x5A);

TEST_F(PlatformUser, TraceProviderRegistrationAndItsStrings) {
    // Registrations are counted relative to the number at the start, so only this test's own
    // registration is checked.
    ULONG before = plat_user_trace_registrations(&TestProvider);
    REGHANDLE handle = 0;
    ASSERT_EQ(EventRegister(&TestProvider, nullptr, nullptr, &handle), (ULONG)ERROR_SUCCESS);
    EXPECT_EQ(plat_user_trace_registrations(&TestProvider), before + 1);
    // Level 4 and keyword 0; the string is recorded for the provider and read back as a narrow
    // string.
    EXPECT_EQ(EventWriteString(handle, 4, 0, u"message 7"), (ULONG)ERROR_SUCCESS);
    std::vector<std::string> strings = plat_user_trace_strings(&TestProvider);
    ASSERT_FALSE(strings.empty());
    EXPECT_EQ(strings.back(), "message 7");
    EXPECT_EQ(EventUnregister(handle), (ULONG)ERROR_SUCCESS);
    EXPECT_EQ(plat_user_trace_registrations(&TestProvider), before);
    // After unregistering, the handle fails both for writes and for a second unregister.
    EXPECT_EQ(EventWriteString(handle, 4, 0, u"late"), (ULONG)ERROR_INVALID_HANDLE);
    EXPECT_EQ(EventUnregister(handle), (ULONG)ERROR_INVALID_HANDLE);
}

} // namespace
