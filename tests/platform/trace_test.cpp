// The trace sink: names, levels, capture and silence.
#include "kernel_test.h"

#include <plat/trace.h>

#include "driver/trace.h"

#include <string>
#include <vector>

// Defined elsewhere; it emits one trace through the driver's trace macro, which
// MacroCarriesLevelNameAndText checks.
void KernelFlagsTraceProbe(ULONG value);

namespace {

struct Captured {
    ULONG level;
    std::string name;
    std::string text;
};

// Sink callback: context is the fixture's vector, and each trace is appended with std::string
// copies of its name and text.
void Capture(ULONG level, const char* name, const char* text, void* context) {
    static_cast<std::vector<Captured>*>(context)->push_back({level, name, text});
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { plat_trace_set_callback(Capture, &seen_); }
    // Clears the callback before seen_ is destroyed, so no later trace writes into a vector that
    // is gone.
    void TearDown() override { plat_trace_set_callback(nullptr, nullptr); }
    std::vector<Captured> seen_;
};

struct NameCase {
    const char* pretty;
    const char* expected;
};

class FunctionNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FunctionNameTest, ReducesToClassAndMethod) {
    char out[128];
    // Reduction drops the return type, qualifiers such as virtual and static, the parameter list,
    // the template binding and anonymous-namespace prefixes, as the cases below show; operator()
    // keeps its own parentheses.
    EXPECT_STREQ(plat_trace_function_name(GetParam().pretty, out, sizeof out), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, FunctionNameTest,
    ::testing::Values(
        NameCase{"NTSTATUS CAdapterUsbAudio::StopStream(bool)", "CAdapterUsbAudio::StopStream"},
        NameCase{"virtual ULONG CUnknown::Release()", "CUnknown::Release"},
        NameCase{"NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)", "DriverEntry"},
        NameCase{"static NTSTATUS CUSBCL::UrbCompletion(PDEVICE_OBJECT, PIRP, PVOID)",
                 "CUSBCL::UrbCompletion"},
        NameCase{"void* CPool<T>::Get(int) [with T = int]", "CPool<T>::Get"},
        NameCase{"const char* {anonymous}::CProbe::Name()", "CProbe::Name"},
        NameCase{"PUCHAR (anonymous namespace)::Helper(const UCHAR*)", "Helper"},
        NameCase{"bool CStream::operator()(int)", "CStream::operator()"},
        NameCase{"CAdapterUsbAudio::CAdapterUsbAudio(PUNKNOWN)",
                 "CAdapterUsbAudio::CAdapterUsbAudio"}));

TEST_F(TraceTest, MacroCarriesLevelNameAndText) {
    KernelFlagsTraceProbe(48000);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].level, TRACE_LEVEL_CONTROL);
    EXPECT_EQ(seen_[0].name, "CTraceProbe::Emit");
    EXPECT_EQ(seen_[0].text, "value 48000");
}

TEST_F(TraceTest, DbgPrintReachesTheSameSink) {
    DbgPrint("UsbAudio!DriverEntry\n");
    // KdPrint takes its printf arguments inside an extra pair of parentheses.
    KdPrint(("rate %u\n", 44100u));
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].level, PLAT_TRACE_DBGPRINT);
    // DbgPrint output has no function name and keeps its trailing newline.
    EXPECT_EQ(seen_[0].name, "");
    EXPECT_EQ(seen_[0].text, "UsbAudio!DriverEntry\n");
    EXPECT_EQ(seen_[1].text, "rate 44100\n");
}

TEST_F(TraceTest, LongMessagesAreCutNotOverrun) {
    std::string longText(5000, 'x');
    TraceEvents(TRACE_LEVEL_DATA, "%s", longText.c_str());
    ASSERT_EQ(seen_.size(), 1u);
    // The exact limit is not fixed here, only that the text is cut somewhere between 500 and 5000
    // bytes.
    EXPECT_GT(seen_[0].text.size(), 500u);
    EXPECT_LT(seen_[0].text.size(), 5000u);
}

TEST(TraceSilenceTest, NothingListeningIsHarmless) {
    plat_trace_set_callback(nullptr, nullptr);
    // With no callback and a print mask of 0, neither the macro nor DbgPrint may write to stderr.
    plat_trace_set_print_mask(0);
    testing::internal::CaptureStderr();
    TraceEvents(TRACE_LEVEL_ERROR, "status %08X", (unsigned)STATUS_UNSUCCESSFUL);
    DbgPrint("quiet\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    plat_trace_set_print_mask(TRACE_LEVEL_ERROR);
    testing::internal::CaptureStderr();
    TraceEvents(TRACE_LEVEL_ERROR, "status %08X", (unsigned)STATUS_UNSUCCESSFUL);
    TraceEvents(TRACE_LEVEL_FLOW, "not selected");
    std::string printed = testing::internal::GetCapturedStderr();
    // Reset before the checks, so a failing expectation does not leave error printing on for later
    // tests.
    plat_trace_set_print_mask(0);
    // The printed line starts with the reduced name of the enclosing function, gtest's TestBody,
    // and %08X renders STATUS_UNSUCCESSFUL as C0000001.
    EXPECT_NE(printed.find("TestBody: status C0000001"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("not selected"), std::string::npos);
}

} // namespace
