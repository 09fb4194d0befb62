// RtlQueryRegistryValues over the in-memory registry, and counted strings.
#include "kernel_test.h"

namespace {

// Every query here uses RTL_REGISTRY_ABSOLUTE, so the full path from the registry root is given.
const WCHAR kKey[] = u"\\Registry\\Machine\\SOFTWARE\\VORN\\Sample Device Performance";

class RegistryTest : public KernelTest {
protected:
    // The base SetUp runs first so that its baselines are taken before anything else, and the
    // registry is emptied so that each test starts with no keys.
    void SetUp() override {
        KernelTest::SetUp();
        plat_registry_clear();
    }
    void TearDown() override {
        // The registry is emptied before the base TearDown runs its leak checks.
        plat_registry_clear();
        KernelTest::TearDown();
    }
    // The driver's pattern: two direct REG_DWORD queries with defaults.
    NTSTATUS QueryPair(ULONG* first, ULONG* second, ULONG def1, ULONG def2, ULONG extraFlags = 0) {
        // Three zeroed entries, of which only two are filled. The all-zero third entry, with no
        // QueryRoutine and no Name, ends the table.
        RTL_QUERY_REGISTRY_TABLE table[3] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | extraFlags;
        table[0].Name = const_cast<PWSTR>(u"param1");
        table[0].EntryContext = first;
        table[0].DefaultType = REG_DWORD;
        // DefaultData points at the by-value parameter def1, which lives until
        // RtlQueryRegistryValues has returned.
        table[0].DefaultData = &def1;
        table[0].DefaultLength = sizeof(ULONG);
        table[1].Flags = RTL_QUERY_REGISTRY_DIRECT | extraFlags;
        table[1].Name = const_cast<PWSTR>(u"param2");
        table[1].EntryContext = second;
        table[1].DefaultType = REG_DWORD;
        table[1].DefaultData = &def2;
        table[1].DefaultLength = sizeof(ULONG);
        return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, table, NULL, NULL);
    }
};

TEST_F(RegistryTest, MissingKeyFailsTheWholeQuery) {
    ULONG a = 77, b = 77;
    // With the key absent, the whole call fails and neither target is written, not even with its
    // default, so both keep the 77 set here.
    EXPECT_EQ(QueryPair(&a, &b, 4, 3), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(a, 77u);
    EXPECT_EQ(b, 77u);
}

TEST_F(RegistryTest, MissingValuesTakeTheirDefaultsAndStoredOnesWin) {
    plat_registry_create_key(kKey);
    ULONG a = 0, b = 0;
    EXPECT_EQ(QueryPair(&a, &b, 4, 3), STATUS_SUCCESS);
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(b, 3u);
    // param2 is stored as 0, and param1 is stored under an upper-case name.
    plat_registry_set_dword(kKey, u"param2", 0);
    plat_registry_set_dword(kKey, u"PARAM1", 9);
    EXPECT_EQ(QueryPair(&a, &b, 4, 3), STATUS_SUCCESS);
    EXPECT_EQ(a, 9u) << "value names ignore case";
    EXPECT_EQ(b, 0u) << "a stored zero is returned as zero, not as the default";
}

TEST_F(RegistryTest, KeyPathIgnoresCaseAndTrailingSeparator) {
    // This path differs from kKey in case and ends in a separator. set_dword creates the key, so
    // no plat_registry_create_key call is needed.
    plat_registry_set_dword(u"\\REGISTRY\\MACHINE\\software\\vorn\\sample device performance\\",
                            u"param1", 2);
    ULONG a = 0, b = 0;
    EXPECT_EQ(QueryPair(&a, &b, 4, 3), STATUS_SUCCESS);
    EXPECT_EQ(a, 2u);
}

TEST_F(RegistryTest, RequiredValueMustExist) {
    plat_registry_set_dword(kKey, u"param1", 5);
    ULONG a = 0, b = 0;
    // The REQUIRED flag goes on both entries. param1 exists and param2 does not, so the query
    // fails at the second entry.
    EXPECT_EQ(QueryPair(&a, &b, 4, 3, RTL_QUERY_REGISTRY_REQUIRED), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(a, 5u) << "entries before the missing one were already stored";
}

TEST_F(RegistryTest, NoDefaultLeavesTheTargetUntouched) {
    plat_registry_create_key(kKey);
    ULONG value = 1234;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"absent");
    table[0].EntryContext = &value;
    // REG_NONE as the default type means there is no default. Because the entry is not REQUIRED,
    // the absent value is skipped with success.
    table[0].DefaultType = REG_NONE;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, table, NULL, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 1234u);
}

TEST_F(RegistryTest, TypeCheckRejectsAValueOfAnotherType) {
    // 4 bytes are two WCHARs: the digit and its terminator.
    plat_registry_set_value(kKey, u"param1", REG_SZ, u"4", 4);
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(u"param1");
    table[0].EntryContext = &value;
    // The upper bits of DefaultType name the type expected by the check, and the low REG_NONE
    // gives no default. A stored REG_SZ against an expected REG_DWORD yields a mismatch, and value
    // is not written.
    table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, table, NULL, NULL),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(value, 0u);
}

TEST_F(RegistryTest, DirectStringFillsAUnicodeString) {
    // 12 bytes are five characters plus the terminator.
    plat_registry_set_value(kKey, u"name", REG_SZ, u"Talvo", 12);
    WCHAR buffer[8];
    // The fields are Length 0, MaximumLength 16 bytes, and the buffer. For a direct string query,
    // EntryContext must be a UNICODE_STRING, and the value is copied into its buffer.
    UNICODE_STRING s = {0, sizeof buffer, buffer};
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"name");
    table[0].EntryContext = &s;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, table, NULL, NULL),
              STATUS_SUCCESS);
    UNICODE_STRING expected;
    RtlInitUnicodeString(&expected, u"Talvo");
    EXPECT_TRUE(RtlEqualUnicodeString(&s, &expected, FALSE));
    WCHAR tiny[3];
    // 6 bytes of room are less than the 10 bytes of the stored five characters, so the query fails
    // rather than truncating.
    UNICODE_STRING small = {0, sizeof tiny, tiny};
    table[0].EntryContext = &small;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, table, NULL, NULL),
              STATUS_BUFFER_TOO_SMALL);
}

// context is the Context argument passed to RtlQueryRegistryValues, here &sum, and entryContext is
// the entry's own EntryContext, here &calls. DWORD data is added to sum only when its length is 4,
// and every call is counted.
NTSTATUS Collect(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context,
                 PVOID entryContext) {
    auto* sum = static_cast<ULONG*>(context);
    if (type == REG_DWORD && length == 4)
        *sum += *static_cast<ULONG*>(data);
    ++*static_cast<int*>(entryContext);
    return STATUS_SUCCESS;
}

TEST_F(RegistryTest, QueryRoutineSeesValuesAndDefaults) {
    plat_registry_set_dword(kKey, u"a", 5);
    ULONG def = 7, sum = 0;
    int calls = 0;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    // Entry "a" has no default but its value exists. Entry "b" is absent, so the routine is called
    // with the default data as if it had been stored, which gives 5 + 7 = 12 over 2 calls.
    table[0].QueryRoutine = Collect;
    table[0].Name = const_cast<PWSTR>(u"a");
    table[0].EntryContext = &calls;
    table[1].QueryRoutine = Collect;
    table[1].Name = const_cast<PWSTR>(u"b");
    table[1].EntryContext = &calls;
    table[1].DefaultType = REG_DWORD;
    table[1].DefaultData = &def;
    table[1].DefaultLength = sizeof def;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kKey, table, &sum, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(sum, 12u);
}

TEST_F(RegistryTest, DriverWritesAreReadable) {
    plat_registry_create_key(kKey);
    ULONG v = 33;
    // The length is 4 bytes, the size of a ULONG.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, u"param3", REG_DWORD, &v, 4),
              STATUS_SUCCESS);
    ULONG back = 0;
    // The value is read back under a different case of its name, so the lookup ignores case.
    EXPECT_TRUE(plat_registry_get_dword(kKey, u"Param3", &back));
    EXPECT_EQ(back, 33u);
    // The write needs an existing key: the absent key is not created, and the call fails.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Nope", u"x",
                                    REG_DWORD, &v, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// ---- counted strings ------------------------------------------------------------------

TEST(UnicodeStringTest, CompareAndEqualFollowTheCaseFlag) {
    UNICODE_STRING a, b, prefix;
    RtlInitUnicodeString(&a, u"UsbAudio");
    RtlInitUnicodeString(&b, u"USBAUDIO");
    RtlInitUnicodeString(&prefix, u"UsbAud");
    // Length counts the 8 characters as 16 bytes, without the terminator. MaximumLength adds 2
    // bytes for the terminator.
    EXPECT_EQ(a.Length, 16);
    EXPECT_EQ(a.MaximumLength, 18);
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    // Case-sensitive comparison: index 1 holds 's' in a and 'S' in b, and the lower-case letter
    // has the higher code, so a sorts after b.
    EXPECT_GT(RtlCompareUnicodeString(&a, &b, FALSE), 0);
    EXPECT_GT(RtlCompareUnicodeString(&a, &prefix, FALSE), 0) << "longer sorts after its prefix";
    // Ignoring case, "UsbAud" matches the first six characters of a and is shorter, so it sorts
    // first.
    EXPECT_LT(RtlCompareUnicodeString(&prefix, &a, TRUE), 0);
}

TEST(UnicodeStringTest, CopyAndAppendRespectTheDestinationSize) {
    WCHAR buffer[6];
    // 6 WCHARs give a MaximumLength of 12 bytes.
    UNICODE_STRING dest = {0, sizeof buffer, buffer};
    UNICODE_STRING src;
    RtlInitUnicodeString(&src, u"abcdefgh");
    // Only 12 bytes ("abcdef") fit, which leaves no room for a terminator.
    RtlCopyUnicodeString(&dest, &src);
    EXPECT_EQ(dest.Length, sizeof buffer) << "copy truncates to MaximumLength";
    EXPECT_EQ(buffer[5], u'f');
    // 6 bytes keep the three characters "abc". Appending "xyzw" needs 8 more, and 14 is more than
    // 12, so the call fails.
    dest.Length = 6;
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"xyzw"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dest.Length, 6) << "nothing appended on failure";
    // "xy" adds 4 bytes, giving 10 bytes: 'x' lands at index 3, 'y' at index 4, and 2 bytes
    // remain, which hold the terminator at index 5.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"xy"), STATUS_SUCCESS);
    EXPECT_EQ(dest.Length, 10);
    EXPECT_EQ(buffer[4], u'y');
    EXPECT_EQ(buffer[5], 0) << "terminated when there is room";
}

TEST(UnicodeStringTest, IntegersConvertBothWays) {
    WCHAR buffer[12];
    UNICODE_STRING s = {0, sizeof buffer, buffer};
    // "48000" takes 10 bytes of the 24 available.
    EXPECT_EQ(RtlIntegerToUnicodeString(48000, 10, &s), STATUS_SUCCESS);
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 48000u);
    UNICODE_STRING hex;
    RtlInitUnicodeString(&hex, u"0x1F");
    // Base 0 takes the base from the prefix: "0x" selects 16, and 1F in base 16 is 31.
    EXPECT_EQ(RtlUnicodeStringToInteger(&hex, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 31u);
    WCHAR two[2];
    UNICODE_STRING tooSmall = {0, sizeof two, two};
    // "123" needs 6 bytes but MaximumLength is 4, so the conversion fails with
    // STATUS_BUFFER_OVERFLOW.
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &tooSmall), STATUS_BUFFER_OVERFLOW);
}

} // namespace
