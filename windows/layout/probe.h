// The probes' macros: every entry of a layout list becomes a constant under a
// symbol that names it, so the generator can read the sizes, offsets and
// vtable slots the Windows compiler computed from the kit's own headers.
#pragma once

#include <stddef.h>

#define TL_CAT2(a, b) a##b
#define TL_CAT(a, b) TL_CAT2(a, b)
#define TL_VALUE(key, value)                                                                       \
    extern "C" const unsigned long long TL_CAT(tl_value_, __COUNTER__) __asm__(key) = (value);

#define TL_SIZE(T) TL_VALUE("tl|size|" #T "|", sizeof(T))
#define TL_FIELD(T, member)                                                                        \
    TL_VALUE("tl|offset|" #T "|" #member, offsetof(T, member))                                     \
    TL_VALUE("tl|fieldsize|" #T "|" #member, sizeof(((T*)0)->member))
// A pointer to a virtual member function holds 1 + the method's byte offset in
// the vtable (the Itanium C++ ABI, which mingw-w64's g++ follows).
#define TL_SLOT_STRUCT_RETURN(I, method)                                                           \
    extern "C" const decltype(&I::method) TL_CAT(tl_slot_, __COUNTER__) __asm__(                   \
        "tl|slot|" #I "|" #method) = &I::method;
#define TL_SLOT(I, method)                                                                         \
    static_assert(!TlReturnsStructure<decltype(&I::method)>::value,                                \
                  #I "::" #method " returns a structure by value: list it with "                   \
                     "TL_SLOT_STRUCT_RETURN and give it an out-pointer");                          \
    TL_SLOT_STRUCT_RETURN(I, method)

// Whether a member function returns a class or union by value.
template <typename Pmf> struct TlReturnsStructure;
template <typename R, typename C, typename... A> struct TlReturnsStructure<R (C::*)(A...)> {
    static const bool value = __is_class(R) || __is_union(R);
};
