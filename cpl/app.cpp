// The application object; see app.h.
#include "cpl/app.h"

#include "cpl/control_panel_dlg.h"
#include "cpl/cpltrace.h"

#include <commctrl.h>
#include <objbase.h>

// A null runner is accepted; InitInstance then still initialises and tears down, but shows no
// dialog.
CAsioControlPanelApp::CAsioControlPanelApp(DialogRunner runDialog, void* context)
    : runDialog_(runDialog), context_(context) {}

BOOL CAsioControlPanelApp::InitInstance() {
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    // Tracing is registered first, so the COM failure path has only tracing to undo;
    // CoUninitialize is skipped there because initialisation did not succeed.
    CplTraceRegister(WSTR("TA_USBAUDIO_ASIO"));
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        CplTraceUnregister();
        return FALSE;
    }
    // One instance per logon session, found by its caption alone.
    HWND running = FindWindowW(nullptr, TA_PANEL_TITLE);
    // An existing window with the panel's caption is restored and brought forward instead of
    // opening a second dialog.
    if (running != nullptr) {
        ShowWindow(running, SW_SHOWNORMAL);
        SetForegroundWindow(running);
        CplTrace(TRACE_LEVEL_ERROR, TraceAnotherInstance);
    } else if (runDialog_ != nullptr) {
        runDialog_(context_);
    }
    CplTraceUnregister();
    CoUninitialize();
    return FALSE;
}
