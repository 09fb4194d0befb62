// Force-included first into every kernel-mode source of the Windows build.
// Works around gaps and faults of mingw-w64's (version 10) kernel headers. It
// defines no layout: only what those headers use without defining it.
#pragma once

// ddk/wdm.h defines these two inline for kernel mode, and psdk_inc/intrin-impl.h
// defines them again in C++; marking them present keeps the wdm.h versions.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// ddk/punknown.h uses these, but only winnt.h (user mode) defines them; they are
// hints for Microsoft's compiler, so empty is right for gcc.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW
#endif

// ksmedia.h uses TCHAR, which kernel mode does not define; the kernel is Unicode.
#define TCHAR WCHAR

// ddk/portcls.h names these WaveRT types in method signatures, but no mingw-w64
// header defines them. The driver has no WaveRT port, so incomplete types do:
// any use that needs their layout fails to compile instead of guessing it.
#ifdef __cplusplus
struct KSRTAUDIO_HWLATENCY;
struct KSRTAUDIO_HWREGISTER;
#else
typedef struct KSRTAUDIO_HWLATENCY KSRTAUDIO_HWLATENCY;
typedef struct KSRTAUDIO_HWREGISTER KSRTAUDIO_HWREGISTER;
#endif

// The control codes of an event-tracing enable callback (evntprov.h in the kit);
// mingw-w64 declares the callback, whose code is 1 for "enable", but not the names.
#define EVENT_CONTROL_CODE_DISABLE_PROVIDER 0
#define EVENT_CONTROL_CODE_ENABLE_PROVIDER 1
#define EVENT_CONTROL_CODE_CAPTURE_STATE 2
