// The ASIO driver's COM server as Windows uses it: self-registration writes
// exactly its keys and values and unregistration removes exactly those;
// hosts create the driver object through CoCreateInstance with the class id
// as interface id; the module's unload rules follow its objects and locks.
#include "asio/comserver.h"

#include <gtest/gtest.h>
#include <plat/user.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The class's key under HKEY_CLASSES_ROOT.
const char16_t kClassKey[] = u"CLSID\\{6F9754DA-2036-4E9C-A616-AAF438E1A83D}";
// The ASIO driver list entry under HKEY_LOCAL_MACHINE.
const char16_t kAsioKey[] = u"SOFTWARE\\ASIO\\Talvo ASIO Device";

// The signature of the exports called through Call, which take no arguments.
typedef HRESULT(STDAPICALLTYPE* VoidFn)();

// {1BD6AE97-0FA4-4961-B3CE-C7726572715A}
DEFINE_GUID(TraceProvider, 0x1BD6AE97L, 0x0FA4, 0x4961, 0xB3, 0xCE, 0xC7, 0x72, 0x65, 0x72, 0x71,
            0x5A);
// The signature of DllGetClassObject as looked up in the module.
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);

std::u16string Wide(const char* s) {
    return plat_user_widen(s);
}

// Every key path below a root, for "nothing else changed".
void Keys(HKEY root, const std::u16string& path, std::vector<std::u16string>* out) {
    HKEY key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    WCHAR name[260];
    for (DWORD i = 0; RegEnumKeyW(key, i, name, 260) == ERROR_SUCCESS; ++i) {
        std::u16string child = path.empty() ? std::u16string(name) : path + u"\\" + name;
        out->push_back(child);
        Keys(root, child, out);
    }
    RegCloseKey(key);
}

// Class keys appear here under SOFTWARE\Classes, which is why the expected list of added keys
// names that path.
std::vector<std::u16string> AllKeys() {
    std::vector<std::u16string> keys;
    Keys(HKEY_LOCAL_MACHINE, u"", &keys);
    return keys;
}

// A value's type and bytes; type REG_NONE and no bytes when missing.
std::pair<DWORD, std::u16string> Value(HKEY root, const std::u16string& path,
                                       const char16_t* name) {
    HKEY key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {REG_NONE, u""};
    // The byte count passed leaves the last character out, so it stays zero. A value stored with
    // its terminator comes back with the trailing zero, as the Other Driver check expects.
    WCHAR data[400] = {};
    DWORD size = sizeof(data) - 2, type = REG_NONE;
    if (RegQueryValueExW(key, name, nullptr, &type, (BYTE*)data, &size) != ERROR_SUCCESS)
        type = REG_NONE;
    RegCloseKey(key);
    // Stored without a terminator: the size tells the length.
    return {type, std::u16string(data, size / 2)};
}

// Stores the terminating zero as part of the value. A null name sets the key's default value.
void SetString(HKEY root, const std::u16string& path, const char16_t* name,
               const std::u16string& value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyW(root, path.c_str(), &key), ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)value.c_str(),
                   (DWORD)((value.size() + 1) * 2));
    RegCloseKey(key);
}

class ComServer : public ::testing::Test {
protected:
    // Removes the class key and the whole SOFTWARE\ASIO tree left by earlier runs, so each test
    // starts with neither present.
    void SetUp() override {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO");
        // Every Windows machine has the class registry's CLSID key.
        HKEY clsid;
        ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID", &clsid), ERROR_SUCCESS);
        RegCloseKey(clsid);
        // The baseline of live user-mode counts. TearDown requires an empty difference after the
        // module is freed.
        before = plat_user_counts();
    }
    void TearDown() override {
        if (module != nullptr)
            FreeLibrary(module);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO");
        EXPECT_EQ(plat_user_counts_diff(before, plat_user_counts()), "");
    }
    // Keeps the module path as reported, and also in lower case, which is the form registration is
    // expected to write.
    void Load(const char* path) {
        module = LoadLibraryW(Wide(path).c_str());
        ASSERT_NE(module, nullptr) << path;
        // Checks that the loaded module is found by this module name.
        ASSERT_EQ(GetModuleHandleW(u"TA_USBAUDIO_ASIO.DLL"), module);
        WCHAR file[360];
        ASSERT_GT(GetModuleFileNameW(module, file, 360), 0u);
        modulePath = file;
        CharLowerW(file);
        lowerPath = file;
    }
    // A missing export records a failure and returns E_FAIL instead of calling through null.
    HRESULT Call(const char* name) {
        auto fn = (VoidFn)(void*)GetProcAddress(module, name);
        EXPECT_NE(fn, nullptr) << name;
        return fn != nullptr ? fn() : E_FAIL;
    }
    PlatUserCounts before;
    HMODULE module = nullptr;
    std::u16string modulePath, lowerPath;
};

TEST_F(ComServer, RegistersExactlyItsKeysAndValuesAndUnregistersThem) {
    ASSERT_NO_FATAL_FAILURE(Load(TA_ASIO_DLL));
    // An unrelated ASIO entry and class key that registration and unregistration must both leave
    // alone.
    SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Other Driver", u"CLSID", u"{1}");
    SetString(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}", nullptr, u"x");
    std::vector<std::u16string> keysBefore = AllKeys();
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);

    // Only the keys that registration added, sorted so that the comparison does not depend on
    // enumeration order.
    std::vector<std::u16string> added;
    for (const std::u16string& k : AllKeys())
        if (std::find(keysBefore.begin(), keysBefore.end(), k) == keysBefore.end())
            added.push_back(k);
    std::vector<std::u16string> expected = {
        u"SOFTWARE\\ASIO\\Talvo ASIO Device",
        u"SOFTWARE\\Classes\\CLSID\\{6F9754DA-2036-4E9C-A616-AAF438E1A83D}",
        u"SOFTWARE\\Classes\\CLSID\\{6F9754DA-2036-4E9C-A616-AAF438E1A83D}\\InprocServer32"};
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, expected);

    using V = std::pair<DWORD, std::u16string>;
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kClassKey, nullptr), V(REG_SZ, u"Talvo ASIO Device"));
    // The server path is stored in the lower-case form of the module file name.
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\InprocServer32", nullptr),
              V(REG_SZ, lowerPath));
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\InprocServer32",
                    u"ThreadingModel"),
              V(REG_SZ, u"Apartment"));
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kAsioKey, u"CLSID"),
              V(REG_SZ, u"{6F9754DA-2036-4E9C-A616-AAF438E1A83D}"));
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kAsioKey, u"Description"), V(REG_SZ, u"Talvo ASIO Device"));

    ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
    // Unregistration removes exactly the added keys, SOFTWARE\ASIO included, and leaves everything
    // that existed before.
    EXPECT_EQ(AllKeys(), keysBefore);
    // The trace provider was given back by both exports.
    EXPECT_EQ(plat_user_trace_registrations(&TraceProvider), 0u);
    // Written by SetString with its terminator, so the zero comes back as part of the value.
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Other Driver", u"CLSID").second,
              std::u16string(u"{1}") + u'\0');
    // Nothing registered: still success, nothing changes.
    ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
    EXPECT_EQ(AllKeys(), keysBefore);
    // TearDown removes only the class's own key, so the test removes the extra class key itself.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}");
}

// Registering again rewrites the ASIO entry every time. It keeps the class key only while the
// registered server path names this module.
TEST_F(ComServer, RegisteringAgainKeepsTheClassKeyUnlessTheModuleMoved) {
    ASSERT_NO_FATAL_FAILURE(Load(TA_ASIO_DLL));
    ASSERT_EQ(Call("DllRegisterServer"), S_OK); // also creates the missing SOFTWARE\ASIO
    SetString(HKEY_CLASSES_ROOT, kClassKey, u"Marker", u"kept");
    SetString(HKEY_LOCAL_MACHINE, kAsioKey, u"Marker", u"rewritten");
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    // The marker survives because the class key was kept; the ASIO key was rebuilt, so its marker
    // is gone.
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kClassKey, u"Marker").first, (DWORD)REG_SZ);
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kAsioKey, u"Marker").first, (DWORD)REG_NONE);

    // The path compares without regard to case.
    std::u16string upper = modulePath;
    // Upper-cases ASCII letters only, which is enough for a case-only difference from the real
    // path.
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z')
            c = (char16_t)(c - 32);
    SetString(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\InprocServer32", nullptr, upper);
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kClassKey, u"Marker").first, (DWORD)REG_SZ);

    // A different server path makes registration replace the whole class key, unknown subkeys and
    // values included.
    SetString(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\InprocServer32", nullptr,
              u"/old/place/ta_usbaudio_asio.dll");
    SetString(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\Extra", u"x", u"y");
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kClassKey, u"Marker").first, (DWORD)REG_NONE);
    HKEY extra;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::u16string(kClassKey) + u"\\Extra").c_str(), 0,
                            KEY_READ, &extra),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(
        Value(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\InprocServer32", nullptr).second,
        lowerPath);
    ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
}

// DllGetClassObject and the factory answer the wrong class, the wrong interface and null pointers.
TEST_F(ComServer, ExportsAnswerUnknownClassesAndInterfaces) {
    ASSERT_NO_FATAL_FAILURE(Load(TA_ASIO_DLL));
    auto get = (GetClassObjectFn)(void*)GetProcAddress(module, "DllGetClassObject");
    ASSERT_NE(get, nullptr);
    // A non-null marker, used to see whether a failing call writes through its out pointer.
    void* out = (void*)1;
    // The right class with an interface other than IClassFactory.
    EXPECT_EQ(get(CLSID_VornAsioDriver, CLSID_VornAsioDriver, &out), E_NOINTERFACE);
    EXPECT_EQ(out, (void*)1); // untouched
    EXPECT_EQ(get(IID_IClassFactory, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(CLSID_VornAsioDriver, IID_IClassFactory, (void**)&factory), S_OK);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, (void**)&unknown), S_OK);
    // The count of 1 left after Release shows that the factory's own reference is still held.
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(factory->QueryInterface(CLSID_VornAsioDriver, (void**)&unknown), E_NOINTERFACE);
    // A failed QueryInterface clears its out pointer, unlike the DllGetClassObject failure above.
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_VornAsioDriver, nullptr), E_POINTER);
    // Aggregation asks for IUnknown only.
    EXPECT_EQ(factory->CreateInstance(factory, CLSID_VornAsioDriver, (void**)&unknown),
              E_NOINTERFACE);
    // A class factory alone does not hold the module; a lock does.
    EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
    // The lock count alone decides DllCanUnloadNow here: locking makes it S_FALSE and unlocking
    // makes it S_OK again.
    factory->LockServer(TRUE);
    EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
    factory->LockServer(FALSE);
    EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
    // The last reference, taken by DllGetClassObject.
    EXPECT_EQ(factory->Release(), 0u);
}

// Creation is followed to the end with the stand-in driver object; the
// driver object of the product (CVornAsioDriver) is not in this build.
TEST_F(ComServer, HostCreatesOneDriverObjectPerProcessThroughCoCreateInstance) {
    // Registration writes this module's path, from which COM later loads it.
    ASSERT_NO_FATAL_FAILURE(Load(TA_STANDIN_DLL));
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    auto destroyed = (int (*)())(void*)GetProcAddress(module, "StandInDestroyed");
    ASSERT_NE(destroyed, nullptr);
    // Freed so that CoCreateInstance must load the module itself. TearDown skips it while module
    // is null.
    FreeLibrary(module); // COM loads it again from the registered path
    module = nullptr;

    IUnknown* driver = nullptr;
    // Creation fails before the thread has called CoInitializeEx.
    EXPECT_EQ(CoCreateInstance(CLSID_VornAsioDriver, nullptr, CLSCTX_INPROC_SERVER,
                               CLSID_VornAsioDriver, (void**)&driver),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_VornAsioDriver, nullptr, CLSCTX_INPROC_SERVER,
                               CLSID_VornAsioDriver, (void**)&driver),
              S_OK);
    ASSERT_NE(driver, nullptr);
    // The module that COM loaded, found by its lower-case name. Its exports are looked up again
    // because the earlier handle is gone.
    HMODULE loaded = GetModuleHandleW(u"ta_usbaudio_asio.dll");
    ASSERT_NE(loaded, nullptr);
    auto canUnload = (VoidFn)(void*)GetProcAddress(loaded, "DllCanUnloadNow");
    destroyed = (int (*)())(void*)GetProcAddress(loaded, "StandInDestroyed");
    EXPECT_EQ(canUnload(), S_FALSE);
    IUnknown* second = nullptr;
    // A second object is refused while the first lives, and the out pointer is cleared.
    EXPECT_EQ(CoCreateInstance(CLSID_VornAsioDriver, nullptr, CLSCTX_INPROC_SERVER,
                               CLSID_VornAsioDriver, (void**)&second),
              E_OUTOFMEMORY);
    EXPECT_EQ(second, nullptr);
    IUnknown* same = nullptr;
    ASSERT_EQ(driver->QueryInterface(IID_IUnknown, (void**)&same), S_OK);
    EXPECT_EQ(same->Release(), 1u);
    // The driver object does not answer for the class factory interface.
    EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, (void**)&same), E_NOINTERFACE);
    // The module stays while the object lives.
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleW(u"ta_usbaudio_asio.dll"), loaded);
    EXPECT_EQ(driver->Release(), 0u);
    // The StandInDestroyed export counts destroyed objects, so 1 confirms that the last Release
    // destroyed the object.
    EXPECT_EQ(destroyed(), 1);
    EXPECT_EQ(canUnload(), S_OK);
    // After the first is gone a new one can be made.
    ASSERT_EQ(CoCreateInstance(CLSID_VornAsioDriver, nullptr, CLSCTX_INPROC_SERVER,
                               CLSID_VornAsioDriver, (void**)&driver),
              S_OK);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(destroyed(), 2);
    // With no objects and no locks left, COM unloads the module.
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleW(u"ta_usbaudio_asio.dll"), nullptr);

    // Registered away: the class is no longer found.
    module = LoadLibraryW(Wide(TA_STANDIN_DLL).c_str());
    ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_VornAsioDriver, nullptr, CLSCTX_INPROC_SERVER,
                               CLSID_VornAsioDriver, (void**)&driver),
              REGDB_E_CLASSNOTREG);
    // Balances the successful CoInitializeEx above.
    CoUninitialize();
}

} // namespace
