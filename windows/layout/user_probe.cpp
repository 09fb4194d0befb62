// Compiled to assembly only (never linked), like probe.cpp: the user-mode
// layout list against the kit's user-mode headers, as the ASIO driver, the
// control panel program and the applet see them.
#include <windows.h>
#include <winuser.h>
#include <dbt.h>
#include <cpl.h>
#include <commctrl.h>
#include <setupapi.h>
#include <evntprov.h>
#include <evntrace.h>
#include <unknwn.h>
#include <objbase.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
#include "windows/layout/probe.h"

#include "tests/layout/user_entries.inc"
