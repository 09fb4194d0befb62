// Test side of the platform's event-tracing providers: which providers are
// registered, and a trace session enabling or disabling one.
#pragma once

#include "../wdm.h"

// Registrations of the provider currently alive.
EXTERN_C ULONG plat_etw_registrations(LPCGUID provider);
// Calls the enable callback of every live registration of the provider, as a
// trace session starting (enable TRUE) or stopping does. Returns how many
// callbacks ran.
EXTERN_C ULONG plat_etw_enable(LPCGUID provider, BOOLEAN enable, UCHAR level, ULONGLONG keywords);
