// The product is tested here against platform/'s headers and shipped built
// against the kit's. Every size, offset and vtable slot it relies on must be the
// same in both, or the tests exercise a layout the real binaries never see.
// Built twice: for the driver's kernel-mode list, and with TL_USER_MODE for
// the user-mode programs' list against platform/user.
#ifdef TL_USER_MODE
#include <windows.h>
#include <winuser.h>
#include <dbt.h>
#include <cpl.h>
#include <commctrl.h>
#include <setupapi.h>
#include <evntprov.h>
#include <evntrace.h>
#include <unknwn.h>
#include <objbase.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
#define TL_ENTRIES "tests/layout/user_entries.inc"
#define TL_TABLE "tests/layout/windows_x64_user.inc"
#define TL_SUITE UserLayoutTest
#else
#include <wdm.h>
#include <portcls.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbbusif.h>
#include <usbioctl.h>
#define TL_ENTRIES "tests/layout/entries.inc"
#define TL_TABLE "tests/layout/windows_x64.inc"
#define TL_SUITE LayoutTest
#endif

#include <cstddef>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Key {
    std::string kind, type, member;
    bool operator<(const Key& o) const {
        return std::tie(kind, type, member) < std::tie(o.kind, o.type, o.member);
    }
};

std::string Describe(const Key& k) {
    return k.kind + " " + k.type + (k.member.empty() ? "" : "." + k.member);
}

// The vtable slot of a virtual method: a pointer to it holds 1 + its byte
// offset in the vtable (Itanium C++ ABI, used by gcc here and by mingw-w64).
template <typename Pmf> unsigned long long SlotOf(Pmf pmf) {
    static_assert(sizeof(Pmf) == 2 * sizeof(void*), "a pointer to member function");
    unsigned long long raw[2];
    std::memcpy(raw, &pmf, sizeof raw);
    return (raw[0] - 1) / sizeof(void*);
}

std::map<Key, unsigned long long> PlatformLayout() {
    std::map<Key, unsigned long long> m;
#define TL_SIZE(T) m[{"size", #T, ""}] = sizeof(T);
#define TL_FIELD(T, member)                                                                        \
    m[{"offset", #T, #member}] = offsetof(T, member);                                              \
    m[{"fieldsize", #T, #member}] = sizeof(((T*)nullptr)->member);
#define TL_SLOT(I, method) m[{"slot", #I, #method}] = SlotOf(&I::method);
#define TL_SLOT_STRUCT_RETURN(I, method) TL_SLOT(I, method)
#include TL_ENTRIES
#undef TL_SIZE
#undef TL_FIELD
#undef TL_SLOT
#undef TL_SLOT_STRUCT_RETURN
    return m;
}

std::map<Key, unsigned long long> WindowsLayout() {
    std::map<Key, unsigned long long> m;
#define TL_WINDOWS(kind, type, member, value) m[{kind, type, member}] = value;
#include TL_TABLE
#undef TL_WINDOWS
    return m;
}

TEST(TL_SUITE, TheWindowsTableCoversTheSameEntries) {
    // A difference means the entry list changed without the Windows build
    // regenerating its table (or the other way round).
    const auto platform = PlatformLayout();
    const auto windows = WindowsLayout();
    for (const auto& [key, value] : platform)
        EXPECT_TRUE(windows.count(key)) << Describe(key) << " has no Windows value";
    for (const auto& [key, value] : windows)
        EXPECT_TRUE(platform.count(key)) << Describe(key) << " is not in the entry list";
}

TEST(TL_SUITE, PlatformMatchesWindowsX64) {
    const auto platform = PlatformLayout();
    const auto windows = WindowsLayout();
    ASSERT_FALSE(windows.empty());
    for (const auto& [key, expected] : windows) {
        auto it = platform.find(key);
        if (it != platform.end()) {
            EXPECT_EQ(it->second, expected) << Describe(key) << ": platform/ differs from Windows";
        }
    }
}

} // namespace
