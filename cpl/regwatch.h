// Watch threads on the settings key: each arms its own change notification
// on the key and its subtree and calls OnChange for every change, until the
// stop event is set. The thread count comes from the machine's processor
// report (one more thread than logical processors, 1 to 16 of them).
#pragma once

#include <windows.h>

#include <vector>

class CAsioControlPanelDlg;

class CRegKeyWatcher {
public:
    CRegKeyWatcher(HKEY root, LPCWSTR subKey);
    virtual ~CRegKeyWatcher();
    CRegKeyWatcher(const CRegKeyWatcher&) = delete;
    CRegKeyWatcher& operator=(const CRegKeyWatcher&) = delete;

    virtual void OnChange() {}

    // 0, or the Win32 error that stopped it.
    DWORD Start();
    // Sets the stop event and waits for every thread to end; the object can
    // then be destroyed. Idempotent.
    void Stop();

    // The processor report: 0 done, 1 the call is missing, 2 allocation
    // failed, 3 the call failed. Sets threadCount on success.
    int ReportProcessors();

    HANDLE stopEvent;
    HKEY rootKey;
    WCHAR* subKey;
    std::vector<HANDLE> threads;
    ULONG threadCount;

private:
    static DWORD WINAPI WatchProc(LPVOID parameter);
};

// Posts WM_APP to the dialog for every change of the settings key.
class CRegistryNotify : public CRegKeyWatcher {
public:
    CRegistryNotify();
    void OnChange() override;

    CAsioControlPanelDlg* target;
};
