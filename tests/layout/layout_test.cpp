// The driver is tested here against platform/'s headers and shipped built
// against the kit's. Every size, offset and vtable slot it relies on must be the
// same in both, or the tests exercise a layout the real driver never sees.
#include <wdm.h>
#include <portcls.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbbusif.h>
#include <usbioctl.h>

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
#include "tests/layout/entries.inc"
#undef TL_SIZE
#undef TL_FIELD
#undef TL_SLOT
#undef TL_SLOT_STRUCT_RETURN
    return m;
}

std::map<Key, unsigned long long> WindowsLayout() {
    std::map<Key, unsigned long long> m;
#define TL_WINDOWS(kind, type, member, value) m[{kind, type, member}] = value;
#include "tests/layout/windows_x64.inc"
#undef TL_WINDOWS
    return m;
}

TEST(LayoutTest, TheWindowsTableCoversTheSameEntries) {
    // A difference means entries.inc changed without the Windows build
    // regenerating windows_x64.inc (or the other way round).
    const auto platform = PlatformLayout();
    const auto windows = WindowsLayout();
    for (const auto& [key, value] : platform)
        EXPECT_TRUE(windows.count(key)) << Describe(key) << " has no Windows value";
    for (const auto& [key, value] : windows)
        EXPECT_TRUE(platform.count(key)) << Describe(key) << " is not in the entry list";
}

TEST(LayoutTest, PlatformMatchesWindowsX64) {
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
