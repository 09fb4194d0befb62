// The dialog's logic; see control_panel_dlg.h.
#include "cpl/control_panel_dlg.h"

#include "common/settings.h"
#include "cpl/cpltext.h"
#include "cpl/cpltrace.h"
#include "cpl/resource.h"
#include "kslib/settings.h"

#include <dbt.h>

#include <cstring>

// The rate combo lists these labels in table order, so a combo index is a table index; RateIndexOf
// maps a stored rate back to it.
const RateEntry RateTable[11] = {
    {32000, WSTR("32000 Hz")},    {44100, WSTR("44100 Hz")},    {48000, WSTR("48000 Hz")},
    {88200, WSTR("88200 Hz")},    {96000, WSTR("96000 Hz")},    {176400, WSTR("176400 Hz")},
    {192000, WSTR("192000 Hz")},  {352800, WSTR("352800 Hz")},  {384000, WSTR("384000 Hz")},
    {2822400, WSTR("2.8224MHz")}, {5644800, WSTR("5.6448MHz")},
};

// An entry is matched by bits and formatCode together, and the depth combo index is the table
// index.
const DepthEntry DepthTable[3] = {
    {24, WSTR("24 bits"), 0},
    {32, WSTR("32 bits"), 0},
    {8, WSTR("DSD"), 2},
};

namespace {

// Slider positions count 32-sample steps: 2 gives 64 and 120 gives 3840, the same bounds
// ClampBufferSize keeps, so every position maps into that range.
const int kSliderMin = 2, kSliderMax = 120;

// KSCATEGORY_AUDIO {6994AD04-93EF-11D0-A3CC-00A0C9223196}
const GUID kAudioCategory = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Linear search; a rate that is not listed gives -1, including the 0 left behind by a failed read.
LONG RateIndexOf(ULONG rate) {
    for (LONG i = 0; i < 11; ++i)
        if (RateTable[i].rate == rate)
            return i;
    return -1;
}

// Stores the number as its four ULONG bytes under the setting id.
void WriteNumber(int id, ULONG value) {
    WriteSetting(id, &value, sizeof(value));
}

} // namespace

// For example, 40 gives 64, 5000 gives 3840, and a missing value read as 0 gives 64, which is
// slider position 2.
ULONG ClampBufferSize(ULONG samples) {
    if (samples < 64)
        return 64;
    if (samples > 3840)
        return 3840;
    return samples;
}

// The character count is bounded by 128, and n characters are written as n*2 bytes, so a
// 5-character id writes 10 bytes; an empty id stores one zero WCHAR rather than a zero-length
// value.
void WriteSelected(const WCHAR* id) {
    size_t n = TextLength(id, 128);
    if (n == 0) {
        WCHAR none = 0;
        WriteSetting(TA_SETTING_SELECTED, &none, sizeof(WCHAR));
        return;
    }
    WriteSetting(TA_SETTING_SELECTED, id, (ULONG)(n * sizeof(WCHAR)));
}

namespace {

// The value's bytes as stored, up to capacity; false when the key does not
// open (even after creating it) or the value is missing or larger.
bool ReadDirect(LPCWSTR name, void* buffer, DWORD capacity) {
    HKEY key = nullptr;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    // Only a missing key is created and opened again; any other open error returns false.
    if (rc == ERROR_FILE_NOT_FOUND && CreateSettingsKey())
        rc = RegOpenKeyExW(HKEY_CURRENT_USER, TA_SETTINGS_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (rc != ERROR_SUCCESS)
        return false;
    // The value's type is not checked, so any type that fits in capacity is accepted.
    DWORD type = 0, size = capacity;
    rc = RegQueryValueExW(key, name, nullptr, &type, (LPBYTE)buffer, &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

} // namespace

// Goes straight to the registry by the name found in SettingsSchema; an unknown id or a failed
// read returns 0, which callers cannot tell from a stored 0.
ULONG ReadNumberDirect(int id) {
    LPCWSTR name = nullptr;
    for (ULONG i = 0; i < SettingsSchemaCount; ++i)
        if (SettingsSchema[i].id == (ULONG)id)
            name = SettingsSchema[i].name;
    ULONG value = 0;
    if (name == nullptr || !ReadDirect(name, &value, sizeof(value)))
        return 0;
    return value;
}

void ReadSelectedDirect(WCHAR id[128]) {
    // On failure the buffer is zeroed again, so callers always get an empty id rather than partial
    // bytes.
    memset(id, 0, 128 * sizeof(WCHAR));
    if (!ReadDirect(WSTR("selected"), id, 128 * sizeof(WCHAR)))
        memset(id, 0, 128 * sizeof(WCHAR));
    id[127] = 0; // a full 256-byte value carries no terminator
}

// The indices start at -1, meaning no cursor, active device, rate or depth yet.
CAsioControlPanelDlg::CAsioControlPanelDlg(IPanelView* v)
    : view(v), deviceNotify(nullptr), markerEvent(nullptr), listIndex(-1), activeIndex(-1),
      rateIndex(-1), depthIndex(-1), samplingRate(0), bitDepth(0), formatCode(0) {}

// OnDestroy runs here as well; because it clears deviceNotify, a second call does not unregister
// the notification again.
CAsioControlPanelDlg::~CAsioControlPanelDlg() {
    OnDestroy();
    if (markerEvent != nullptr)
        CloseHandle(markerEvent);
    markerEvent = nullptr;
}

void CAsioControlPanelDlg::OnDestroy() {
    watcher.Stop();
    // The target is cleared only after the watcher has stopped.
    watcher.target = nullptr;
    if (deviceNotify != nullptr)
        UnregisterDeviceNotification(deviceNotify);
    deviceNotify = nullptr;
}

// A failed read counts as not streaming.
ULONG CAsioControlPanelDlg::Streaming() {
    ULONG value = 0;
    if (ReadSetting(TA_SETTING_STREAMING, &value, sizeof(value)) != 0)
        return 0;
    return value;
}

void CAsioControlPanelDlg::NotifyDriver() {
    SignalSettingsChanged();
}

// The label follows the position only: position 16 shows "512 Samples".
void CAsioControlPanelDlg::RefreshSamplesLabel(int position) {
    WCHAR text[64];
    FormatText(text, 64, "%lu Samples", (unsigned long)position * 32);
    view->SetText(IDC_BUFFER_SAMPLES, text);
}

bool CAsioControlPanelDlg::IsRecord(LONG index) {
    return index >= 0 && (ULONG)index < devInfo.RecordCount();
}

void CAsioControlPanelDlg::ShowGroupName(LONG index) {
    DeviceRecord* r = devInfo.getDeviceRecord(index);
    if (r != nullptr)
        view->SetText(IDC_SETTING_GROUP, r->devName);
}

// The list is filled in activeList order, so a list index is a record index, which IsRecord
// checks.
void CAsioControlPanelDlg::FillDeviceList() {
    std::vector<LPCWSTR> names;
    for (ULONG i = 0; i < devInfo.RecordCount(); ++i)
        names.push_back(devInfo.activeList[i].devName);
    view->SetItems(IDC_DEVICE_LIST, names);
}

// Index 0 becomes the selected device; its id is written when it has one.
void CAsioControlPanelDlg::SelectFirstDevice() {
    listIndex = activeIndex = 0;
    devInfo.setCurrentSelectedByIndex(0);
    WCHAR id[128];
    memset(id, 0, sizeof(id));
    devInfo.getCurrentSelectedInstanceId(id);
    // An empty id is not written, so the stored selection stays as it was.
    if (id[0] != 0)
        WriteSelected(id);
}

BOOL CAsioControlPanelDlg::OnInitDialog() {
    view->SetText(0, TA_PANEL_TITLE);
    // The named manual-reset event is created unsignalled; the handle is kept until the destructor
    // closes it.
    markerEvent = CreateEventW(nullptr, TRUE, FALSE, TA_EVENT_MARKER);

    devInfo.makeActiveDeviceList();
    if (devInfo.RecordCount() != 0) {
        WCHAR id[128];
        memset(id, 0, sizeof(id));
        // A failed read leaves an empty id, which matches no listed device.
        if (ReadSetting(TA_SETTING_SELECTED, id, sizeof(id)) != 0)
            memset(id, 0, sizeof(id));
        // A stored device that is still listed becomes both the cursor and the active device;
        // otherwise the first device is taken only while nothing streams.
        if (devInfo.setCurrentSelectedIfListed(id)) {
            devInfo.getCurrentSelectedIndex(&activeIndex);
            listIndex = activeIndex;
        } else if (Streaming() == 0) {
            SelectFirstDevice();
        }
        // Otherwise the driver streams on a device that is gone: nothing selected.
    }
    FillDeviceList();
    // With listIndex still -1 the list is left without a selection.
    if (listIndex >= 0) {
        view->Select(IDC_DEVICE_LIST, listIndex);
        ShowGroupName(listIndex);
        view->Redraw(IDC_DEVICE_LIST);
    }

    std::vector<LPCWSTR> rates;
    for (const RateEntry& e : RateTable)
        rates.push_back(e.label);
    view->SetItems(IDC_RATE_COMBO, rates);
    if (ReadSetting(TA_SETTING_SAMPLING_RATE, &samplingRate, sizeof(samplingRate)) != 0)
        samplingRate = 0;
    rateIndex = RateIndexOf(samplingRate);
    // A missing or unlisted stored rate is replaced by writing entry 0 back, so the stored setting
    // names a listed rate.
    if (rateIndex < 0) {
        view->Select(IDC_RATE_COMBO, 0);
        WriteNumber(TA_SETTING_SAMPLING_RATE, RateTable[0].rate);
    } else {
        view->Select(IDC_RATE_COMBO, rateIndex);
    }

    std::vector<LPCWSTR> depths;
    for (const DepthEntry& e : DepthTable)
        depths.push_back(e.label);
    view->SetItems(IDC_DEPTH_COMBO, depths);
    if (ReadSetting(TA_SETTING_BIT_DEPTH, &bitDepth, sizeof(bitDepth)) != 0)
        bitDepth = 0;
    if (ReadSetting(TA_SETTING_FORMAT, &formatCode, sizeof(formatCode)) != 0)
        formatCode = 0;
    // If several entries matched, the last would win; for example bits 8 with format 2 selects
    // index 2, "DSD".
    depthIndex = -1;
    for (LONG i = 0; i < 3; ++i)
        if (DepthTable[i].bits == bitDepth && DepthTable[i].formatCode == formatCode)
            depthIndex = i;
    if (depthIndex < 0) {
        view->Select(IDC_DEPTH_COMBO, 0);
        WriteNumber(TA_SETTING_BIT_DEPTH, DepthTable[0].bits);
        BYTE format = DepthTable[0].formatCode;
        // The format is stored as a single byte, not a ULONG.
        WriteSetting(TA_SETTING_FORMAT, &format, 1);
    } else {
        view->Select(IDC_DEPTH_COMBO, depthIndex);
    }

    view->SetRange(IDC_BUFFER_SLIDER, kSliderMin, kSliderMax);
    // The buffer size is read directly from the registry and clamped, so a missing value shows as
    // position 2.
    int position = (int)(ClampBufferSize(ReadNumberDirect(TA_SETTING_BUFFER_SIZE)) / 32);
    view->SetPosition(IDC_BUFFER_SLIDER, position);
    RefreshSamplesLabel(position);

    WCHAR product[256];
    FormatText(product, 256, "Talvo ASIO Device\r\nVersion %s  built %02d/%02d/%04d\r\n%s",
               "2.0.3.0", 11, 6, 2017,
               "ASIO Driver Technology by Steinberg Media Technologies\r\n");
    view->SetText(IDC_PRODUCT_TEXT, product);
    // Both combos start disabled; only the slider and device list take input.
    view->Enable(IDC_RATE_COMBO, false);
    view->Enable(IDC_DEPTH_COMBO, false);

    // The target is set before the watcher starts; OnDestroy stops it and then clears the target.
    watcher.target = this;
    watcher.Start();

    DEV_BROADCAST_DEVICEINTERFACE_W filter;
    memset(&filter, 0, sizeof(filter));
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kAudioCategory;
    // Arrivals and removals of audio-category interfaces reach the window as WM_DEVICECHANGE and
    // are handled by OnDeviceChange.
    deviceNotify =
        RegisterDeviceNotificationW(view->Window(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return TRUE;
}

void CAsioControlPanelDlg::OnHScroll(UINT code, UINT position) {
    if (code > 7) // TB_ENDTRACK and beyond: the default handling only
        return;
    int p;
    // Thumb messages carry the position; every other code reads it from the control.
    if (code == 5 || code == 4) { // TB_THUMBTRACK, TB_THUMBPOSITION
        p = (int)position;
        // The message's position is the control's; it is kept to the range
        // all the same, so no size outside 64 ... 3840 is ever written.
        if (p < kSliderMin)
            p = kSliderMin;
        if (p > kSliderMax)
            p = kSliderMax;
    } else {
        p = view->Position(IDC_BUFFER_SLIDER);
    }
    RefreshSamplesLabel(p);
    // While the thumb is dragged (code 5) only the label moves; the size is written and the driver
    // signalled when the thumb is released at, say, position 16, writing 512.
    if (code == 5)
        return;
    WriteNumber(TA_SETTING_BUFFER_SIZE, (ULONG)p * 32);
    NotifyDriver();
}

void CAsioControlPanelDlg::OnDeviceListSelChange() {
    LONG index = view->Selection(IDC_DEVICE_LIST);
    if (index < 0)
        return;
    // The cursor and group name always follow the click, even while streaming.
    listIndex = index;
    ShowGroupName(index);
    LONG current = -1;
    devInfo.getCurrentSelectedIndex(&current);
    // The active device changes only when nothing streams and the click is on another device.
    if (Streaming() == 0 && index != current) {
        if (IsRecord(index))
            devInfo.setCurrentSelectedByIndex(index);
        // activeIndex is read back from devInfo rather than copied from index, so it follows what
        // devInfo accepted.
        devInfo.getCurrentSelectedIndex(&activeIndex);
        WCHAR id[128];
        memset(id, 0, sizeof(id));
        devInfo.getCurrentSelectedInstanceId(id);
        if (id[0] != 0)
            WriteSelected(id);
    }
    // Redrawing the whole dialog lets the list show the active device and the cursor anew.
    view->Redraw(0);
}

void CAsioControlPanelDlg::OnRateSelChange() {
    LONG index = view->Selection(IDC_RATE_COMBO);
    int position = view->Position(IDC_BUFFER_SLIDER);
    // An index outside 0 to 10 resets to entry 0 and writes it; picking the rate already held
    // writes nothing.
    if (index < 0 || index > 10 || RateTable[index].rate == 0) {
        view->Select(IDC_RATE_COMBO, 0);
        rateIndex = 0;
        samplingRate = RateTable[0].rate;
        WriteNumber(TA_SETTING_SAMPLING_RATE, samplingRate);
    } else if (RateTable[index].rate != samplingRate) {
        rateIndex = index;
        samplingRate = RateTable[index].rate;
        WriteNumber(TA_SETTING_SAMPLING_RATE, samplingRate);
    }
    // The position is unchanged, so the label is redrawn with the same sample count.
    RefreshSamplesLabel(position);
}

void CAsioControlPanelDlg::OnDepthSelChange() {
    LONG index = view->Selection(IDC_DEPTH_COMBO);
    // Choosing the current depth again writes nothing and does not signal the driver.
    if (index == depthIndex || index < 0 || index > 2)
        return;
    depthIndex = index;
    bitDepth = DepthTable[index].bits;
    formatCode = DepthTable[index].formatCode;
    WriteNumber(TA_SETTING_BIT_DEPTH, bitDepth);
    WriteSetting(TA_SETTING_FORMAT, &formatCode, 1);
    NotifyDriver();
}

// Rebuilds the list and reconciles cursor, active device, slider and rate with the stored
// settings; it runs from WM_APP, posted by OnDeviceChange.
LRESULT CAsioControlPanelDlg::OnRefresh() {
    ULONG streaming = Streaming();
    devInfo.makeActiveDeviceList();
    FillDeviceList();
    if (devInfo.RecordCount() != 0) {
        WCHAR id[128];
        ReadSelectedDirect(id);
        if (streaming == 0) {
            // While nothing streams the slider is enabled and the stored device, or else the first
            // one, becomes active.
            view->Enable(IDC_BUFFER_SLIDER, true);
            if (devInfo.setCurrentSelectedIfListed(id)) {
                devInfo.getCurrentSelectedIndex(&activeIndex);
                listIndex = activeIndex;
            } else {
                SelectFirstDevice();
            }
        } else {
            if (devInfo.setCurrentSelectedIfListed(id)) {
                LONG d = -1;
                devInfo.getCurrentSelectedIndex(&d);
                // While streaming, a changed active device moves the cursor to 0, and the slider
                // is enabled only when the cursor is on the active device.
                if (d != activeIndex) {
                    activeIndex = d;
                    listIndex = 0;
                }
                // The cursor may have stood on a device that is gone.
                if (!IsRecord(listIndex))
                    listIndex = activeIndex;
                view->Enable(IDC_BUFFER_SLIDER, activeIndex == listIndex);
            } else {
                // The streamed device is gone, so the first device is taken and the driver is
                // told.
                SelectFirstDevice();
                NotifyDriver();
            }
        }
        view->Select(IDC_DEVICE_LIST, listIndex);
        // The handler is called directly so the group name and active device follow the new
        // cursor.
        OnDeviceListSelChange();
    } else {
        // With no devices both indices are 0, though IsRecord(0) is false.
        listIndex = activeIndex = 0;
        // Written only when not empty yet: the write changes the key, and
        // every change of the key brings another refresh.
        WCHAR id[128];
        ReadSelectedDirect(id);
        if (id[0] != 0)
            WriteSelected(WSTR(""));
        // While streaming with no device left, the slider is enabled again and the driver is told.
        if (streaming != 0) {
            view->Enable(IDC_BUFFER_SLIDER, true);
            NotifyDriver();
        }
    }

    int position = (int)(ClampBufferSize(ReadNumberDirect(TA_SETTING_BUFFER_SIZE)) / 32);
    // The slider is moved only when the stored size differs from its position.
    if (position != view->Position(IDC_BUFFER_SLIDER))
        view->SetPosition(IDC_BUFFER_SLIDER, position);

    ULONG g = ReadNumberDirect(TA_SETTING_SAMPLING_RATE);
    // A rate changed in the registry is adopted if listed; otherwise entry 0 is written back, and
    // the refresh that write causes reads 32000, which equals samplingRate, so no further write
    // follows.
    if (g != samplingRate) {
        LONG index = g != 0 ? RateIndexOf(g) : -1;
        if (index >= 0) {
            samplingRate = g;
            rateIndex = index;
            view->Select(IDC_RATE_COMBO, index);
            RefreshSamplesLabel(view->Position(IDC_BUFFER_SLIDER));
        } else {
            rateIndex = 0;
            view->Select(IDC_RATE_COMBO, 0);
            samplingRate = RateTable[0].rate;
            RefreshSamplesLabel(view->Position(IDC_BUFFER_SLIDER));
            WriteNumber(TA_SETTING_SAMPLING_RATE, samplingRate);
        }
        NotifyDriver();
    }
    return 0;
}

BOOL CAsioControlPanelDlg::OnDeviceChange(WPARAM event, LPARAM data) {
    CplTrace(TRACE_LEVEL_INFORMATION, TraceDeviceChange, (ULONG)event, (ULONG_PTR)data);
    // Only arrival and complete removal post WM_APP, so the refresh runs later from the queue
    // instead of inside the notification.
    if (event == DBT_DEVICEARRIVAL || event == DBT_DEVICEREMOVECOMPLETE)
        PostMessageW(view->Window(), WM_APP, 0, 0);
    else
        CplTrace(TRACE_LEVEL_INFORMATION, TraceDeviceChangeIgnored, (ULONG)event);
    return TRUE;
}

bool CAsioControlPanelDlg::OnSysCommand(UINT id) {
    // The low four bits of a system command id are used by Windows itself, so they are masked off
    // before the compare.
    if ((id & 0xFFF0) != IDM_ABOUTBOX)
        return false;
    view->ShowAbout();
    return true;
}

bool CAsioControlPanelDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (msg == WM_APP) {
        *result = OnRefresh();
        return true;
    }
    if (msg == WM_DEVICECHANGE) {
        *result = OnDeviceChange(wParam, lParam);
        return true;
    }
    // False tells the window layer to apply its default handling.
    return false;
}

int CAsioControlPanelDlg::DispatchQueued() {
    int handled = 0;
    MSG msg;
    // Only this window's messages are removed, and they go to OnMessage alone; ones it does not
    // handle are dropped but still counted.
    while (PeekMessageW(&msg, view->Window(), 0, 0, PM_REMOVE)) {
        LRESULT result = 0;
        OnMessage(msg.message, msg.wParam, msg.lParam, &result);
        handled++;
    }
    return handled;
}
