// Run under Wine: the driver runtime's guarded call (windows/driver/
// guarded_call.cpp) built into a user-mode program, where the same unwind data
// and __C_specific_handler catch what a routine raises. Exit code 0 when every
// case holds; each failure is printed.
#include <windows.h>

#include <cstdio>

extern "C" void* TaCallGuarded(void* (*routine)(void*), void* context, void* onException);

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAIL: %s\n", what);
        ++failures;
    }
}

void* Returns(void* context) {
    return context;
}
void* Raises(void*) {
    RaiseException(0xC000009A, 0, 0, nullptr); // STATUS_INSUFFICIENT_RESOURCES
    return (void*)1;
}
void* FaultsOnNull(void* context) {
    *static_cast<volatile int*>(context) = 1;
    return (void*)1;
}
// A guarded call inside a routine: the inner one catches, the outer returns its value.
void* Nested(void*) {
    return TaCallGuarded(Raises, nullptr, (void*)0x22);
}
// Deep frames between the guard and the raise, each holding callee-saved registers.
void* Deep(void* depth) {
    volatile UINT_PTR keep = (UINT_PTR)depth * 3;
    if ((UINT_PTR)depth == 0)
        return Raises(nullptr);
    void* r = Deep((void*)((UINT_PTR)depth - 1));
    return (void*)((UINT_PTR)r + keep);
}

} // namespace

int main() {
    int marker = 0;
    Expect(TaCallGuarded(Returns, &marker, nullptr) == &marker, "a routine's value comes back");
    Expect(TaCallGuarded(Raises, nullptr, (void*)0x11) == (void*)0x11,
           "a raised status gives the fallback");
    Expect(TaCallGuarded(FaultsOnNull, nullptr, (void*)0x33) == (void*)0x33,
           "an access violation gives the fallback");
    Expect(TaCallGuarded(Nested, nullptr, (void*)0x44) == (void*)0x22,
           "the innermost guard catches");
    Expect(TaCallGuarded(Deep, (void*)40, (void*)0x55) == (void*)0x55,
           "a raise 40 frames down gives the fallback");
    // Every catch must leave the stack as it was: many in a row, then a normal call.
    bool all = true;
    for (int i = 0; i < 10000; ++i)
        all = all &&
              TaCallGuarded(Raises, nullptr, (void*)(UINT_PTR)(i + 1)) == (void*)(UINT_PTR)(i + 1);
    Expect(all, "10000 catches in a row");
    Expect(TaCallGuarded(Returns, &marker, nullptr) == &marker, "a call after the catches");
    if (failures == 0)
        std::printf("guarded call: ok\n");
    return failures == 0 ? 0 : 1;
}
