// A call that may raise a kernel exception, made where the exception is caught.
//
// Some kernel routines report failure by raising instead of returning, e.g.
// MmMapLockedPagesSpecifyCache with UserMode when the process has no room for
// the view. Unhandled, that is a bug check. gcc has no __try/__except, so the
// driver's runtime provides this one guarded frame: the Windows image an
// assembly routine with a scope-table entry for __C_specific_handler, the
// Linux platform its own equivalent.
#pragma once

#include <wdm.h>

typedef PVOID (*TA_GUARDED_ROUTINE)(PVOID context);

// routine(context), or onException when anything it calls raises.
EXTERN_C PVOID TaCallGuarded(TA_GUARDED_ROUTINE routine, PVOID context, PVOID onException);
