// The control panel's dialog logic: which device is selected, what is
// written to the settings key, when a running ASIO driver is signalled, how
// the buffer size is clamped and stepped, and the refresh after every change
// of the key or of the audio devices. The window layer is an IPanelView.
#pragma once

#include <windows.h>

#include "cpl/panel_view.h"
#include "cpl/regwatch.h"
#include "kslib/cdevinfo.h"

struct RateEntry {
    ULONG rate;
    const WCHAR* label;
};
struct DepthEntry {
    ULONG bits;
    const WCHAR* label;
    BYTE formatCode;
};
extern const RateEntry RateTable[11];
extern const DepthEntry DepthTable[3];

// The dialog's caption, which also identifies a running instance.
#define TA_PANEL_TITLE WSTR("Talvo USB Audio Driver")

class CAsioControlPanelDlg {
public:
    explicit CAsioControlPanelDlg(IPanelView* view);
    ~CAsioControlPanelDlg();
    CAsioControlPanelDlg(const CAsioControlPanelDlg&) = delete;
    CAsioControlPanelDlg& operator=(const CAsioControlPanelDlg&) = delete;

    HWND Window() const { return view->Window(); }

    // WM_INITDIALOG after the window layer's own set-up (font, icons).
    BOOL OnInitDialog();
    // WM_HSCROLL from the trackbar: scroll code and the message's position.
    void OnHScroll(UINT code, UINT position);
    // LBN_SELCHANGE of the device list, CBN_SELCHANGE of the two combos.
    void OnDeviceListSelChange();
    void OnRateSelChange();
    void OnDepthSelChange();
    // WM_APP.
    LRESULT OnRefresh();
    // WM_DEVICECHANGE: always TRUE.
    BOOL OnDeviceChange(WPARAM event, LPARAM data);
    // WM_SYSCOMMAND: true when the command was the about box's.
    bool OnSysCommand(UINT id);
    // The dialog ends: the watcher stops and the device notification goes.
    void OnDestroy();
    // The messages both window layers route here (WM_APP, WM_DEVICECHANGE);
    // false when msg is not one of them.
    bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
    // Where there is no window system: takes every message queued for the
    // window and handles it as the dialog would. The number handled.
    int DispatchQueued();

    // The samples label for a trackbar position.
    void RefreshSamplesLabel(int position);
    // The signal to a running driver object: changedEvent set when aliveEvent exists.
    static void NotifyDriver();

    IPanelView* view;
    CRegistryNotify watcher;
    HDEVNOTIFY deviceNotify;
    HANDLE markerEvent;
    CDevInfo devInfo;
    LONG listIndex;
    LONG activeIndex;
    LONG rateIndex;
    LONG depthIndex;
    ULONG samplingRate;
    ULONG bitDepth;
    BYTE formatCode;

private:
    static ULONG Streaming();
    void FillDeviceList();
    void SelectFirstDevice();
    void ShowGroupName(LONG index);
    bool IsRecord(LONG index);
};

// The instance id as the settings store keeps it: REG_SZ of twice its
// character count, no terminator; an empty id as one NUL character.
void WriteSelected(const WCHAR* id);
// Direct reads of the refresh: the key opened (created with its defaults
// when missing), the value queried with the schema's size as capacity, its
// type not compared. Numbers: 0 when unreadable. The id: empty when
// unreadable, always terminated.
ULONG ReadNumberDirect(int id);
void ReadSelectedDirect(WCHAR id[128]);
// Clamped to 64 ... 3840 samples.
ULONG ClampBufferSize(ULONG samples);
