// The driver runtime's guarded call on Linux, and the raise it catches: a raise
// returns to the innermost guarded call on the thread, as the exception
// dispatcher would unwind to its handler, and without one it is the bug check
// Windows gives an unhandled exception in kernel mode.
#include "internal.h"

#include "driver/guarded_call.h"

#include <csetjmp>

namespace {

thread_local std::jmp_buf* t_guard = nullptr;

} // namespace

extern "C" PVOID TaCallGuarded(TA_GUARDED_ROUTINE routine, PVOID context, PVOID onException) {
    std::jmp_buf here;
    std::jmp_buf* const outer = t_guard;
    if (setjmp(here) != 0) {
        t_guard = outer;
        return onException;
    }
    t_guard = &here;
    PVOID result = routine(context);
    t_guard = outer;
    return result;
}

namespace plat {

void RaiseStatus(NTSTATUS status, const char* what) {
    if (t_guard == nullptr)
        BugCheck(KMODE_EXCEPTION_NOT_HANDLED, (ULONG_PTR)(ULONG)status, 0, 0, 0, what);
    // Only plain frames lie between: the raising routine raises before it holds anything.
    std::longjmp(*t_guard, 1);
}

} // namespace plat
