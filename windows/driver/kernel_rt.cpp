// What the compiler's C++ output needs from a runtime, for a kernel image that
// links no C or C++ runtime at all.
#include <wdm.h>

namespace {

// The code a fast-fail carries (FAST_FAIL_FATAL_APP_EXIT in winnt.h).
const unsigned int kFastFailFatalExit = 7;

} // namespace

// A pure virtual function was called: an object used during its construction or
// after its destruction. There is no way to go on; the fast-fail interrupt stops
// the system with KERNEL_SECURITY_CHECK_FAILURE and this code as its parameter.
extern "C" __attribute__((noreturn)) void __cxa_pure_virtual() {
    __asm__ __volatile__("int $0x29" : : "c"(kFastFailFatalExit) : "memory");
    __builtin_unreachable();
}
