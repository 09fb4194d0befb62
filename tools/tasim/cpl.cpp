// tasim cpl: the control panel's dialog logic on simulated devices, shown as
// text: the device list (cursor and the selected device), the group box, the
// buffer size and the sampling rate the dialog would show, a choice given as
// options applied as the user would make it, and what the settings key holds
// and whether a running driver object was signalled.
#include "tasim/commands.h"
#include "tasim/cpl_machine.h"

#include "common/settings.h"
#include "cpl/control_panel_dlg.h"
#include "cpl/resource.h"
#include "kslib/settings.h"
#include "sim/panel/recording_view.h"

#include <plat/user.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tasim {

namespace {

using TextView = sim::RecordingPanelView;

// Narrows UTF-16 text through plat_user_narrow so it can be passed to printf.
std::string Utf8(const std::u16string& s) {
    return plat_user_narrow(s.c_str());
}

// Handles what the watch threads and device notifications posted until the
// dialog comes to rest.
void Settle(CAsioControlPanelDlg& dialog) {
    // Runs at most 50 rounds of a 1 ms sleep followed by one dispatch, stopping at the first round
    // that handles nothing; a dialog still receiving posts after that is printed as it stands.
    for (int round = 0; round < 50; ++round) {
        Sleep(1);
        if (dialog.DispatchQueued() == 0)
            return;
    }
}

void PrintDialog(CAsioControlPanelDlg& dialog, TextView& view) {
    // Each row shows > at the list's cursor and * at the dialog's active device, plus the hardware
    // id when a device record exists for that index.
    sim::PanelControl& list = view.controls[IDC_DEVICE_LIST];
    std::printf("The dialog shows:\n  devices (> cursor, * the selected device in heavy type):\n");
    if (list.items.empty())
        std::printf("    (none)\n");
    for (size_t i = 0; i < list.items.size(); ++i) {
        DeviceRecord* r = dialog.devInfo.getDeviceRecord((LONG)i);
        std::printf("    %c%c %zu  %-24s %s\n", (LONG)i == list.selection ? '>' : ' ',
                    (LONG)i == dialog.activeIndex ? '*' : ' ', i, Utf8(list.items[i]).c_str(),
                    r != nullptr ? Utf8(r->hwid).c_str() : "");
    }
    sim::PanelControl& slider = view.controls[IDC_BUFFER_SLIDER];
    std::printf("  group box: \"%s\"\n", Utf8(view.controls[IDC_SETTING_GROUP].text).c_str());
    // Shows the trackbar's raw position, its range and whether it is enabled, next to the sample
    // count text.
    std::printf("  buffer size: %s (trackbar %d of %d..%d%s)\n",
                Utf8(view.controls[IDC_BUFFER_SAMPLES].text).c_str(), slider.position,
                slider.minimum, slider.maximum, slider.enabled ? "" : ", disabled");
    sim::PanelControl& rate = view.controls[IDC_RATE_COMBO];
    // A rate combo whose selection is below 0 prints (none).
    std::printf("  sampling rate: %s\n",
                rate.selection >= 0 ? Utf8(rate.items[rate.selection]).c_str() : "(none)");
}

void PrintKey() {
    std::printf("The settings key holds:");
    WCHAR id[128] = {};
    // A return of 0 means the value was read; any value that cannot be read is left out of the
    // line.
    if (ReadSetting(TA_SETTING_SELECTED, id, sizeof(id)) == 0)
        std::printf(" selected \"%s\"", Utf8(id).c_str());
    struct Number {
        int id;
        const char* name;
    } numbers[] = {{TA_SETTING_BUFFER_SIZE, "buffer_size"},
                   {TA_SETTING_SAMPLING_RATE, "sampling_rate"},
                   {TA_SETTING_BIT_DEPTH, "bit_depth"},
                   {TA_SETTING_STREAMING, "streaming"}};
    for (const Number& n : numbers) {
        ULONG v = 0;
        // Each numeric setting is read as 4 bytes into a ULONG; the format below is a single byte.
        if (ReadSetting(n.id, &v, 4) == 0)
            std::printf(", %s %lu", n.name, (unsigned long)v);
    }
    BYTE format = 0;
    if (ReadSetting(TA_SETTING_FORMAT, &format, 1) == 0)
        std::printf(", format %u", format);
    std::printf("\n");
}

} // namespace

// Returns 2 when a device cannot be plugged, otherwise 0.
int RunCpl(const Options& options) {
    CplMachine machine;
    for (unsigned i = 0; i < options.cplDevices; ++i) {
        std::string error;
        char name[32];
        // Names are numbered from 1, and the second argument to Plug alternates between 0x0201 for
        // even i and 0x0202 for odd i.
        std::snprintf(name, sizeof(name), "Talvo USB DAC %u", i + 1);
        if (!machine.Plug(options.devicePath, 0x0201 + (i % 2), plat_user_widen(name), &error)) {
            std::fprintf(stderr, "tasim: device %u: %s\n", i + 1, error.c_str());
            return 2;
        }
    }
    // What a running driver object left in the key before the dialog opens.
    NotificationEvents driver = {};
    // Creates the named events and sets the alive event, as a running driver object would.
    if (options.cplDriver && CreateNotificationEvents(&driver))
        SetEvent(driver.aliveEvent);
    // The settings key is created only when a streaming flag or a rate has to be written before
    // the dialog opens.
    if (options.cplStreaming >= 0 || options.cplRate != 0)
        CreateSettingsKey();
    if (options.cplStreaming >= 0)
        NotifyAsioRunning(options.cplStreaming != 0);
    if (options.cplRate != 0) {
        ULONG rate = options.cplRate;
        WriteSetting(TA_SETTING_SAMPLING_RATE, &rate, 4);
    }

    int status = 0;
    {
        TextView view;
        CAsioControlPanelDlg dialog(&view);
        dialog.OnInitDialog();
        // Settled before the first print so that work posted during init shows in the output.
        Settle(dialog);
        std::printf("Control panel \"%s\" with %zu device(s)%s\n", Utf8(TA_PANEL_TITLE).c_str(),
                    machine.Count(),
                    options.cplDriver ? ", a driver object running" : ", no driver object");
        PrintDialog(dialog, view);
        PrintKey();

        bool acted = false;
        if (options.cplSelect >= 0) {
            std::printf("\nThe user clicks device %d.\n", options.cplSelect);
            view.Select(IDC_DEVICE_LIST, options.cplSelect);
            dialog.OnDeviceListSelChange();
            acted = true;
        }
        if (options.cplBuffer != 0) {
            // Trackbar positions are in steps of 32 samples: 256 samples gives position 8, and 100
            // gives 3 because the division truncates.
            int position = (int)(options.cplBuffer / 32);
            std::printf("\nThe user drags the trackbar to %u samples and lets go.\n",
                        options.cplBuffer);
            dialog.OnHScroll(5, (UINT)position); // TB_THUMBTRACK
            dialog.OnHScroll(4, (UINT)position); // TB_THUMBPOSITION
            // Set afterwards on the view so the printed trackbar position matches the drag.
            view.SetPosition(IDC_BUFFER_SLIDER, position);
            acted = true;
        }
        if (options.cplUnplug >= 0) {
            std::printf("\nDevice %d is unplugged.\n", options.cplUnplug);
            // The dialog learns of the unplug only through the notifications that Settle
            // dispatches.
            machine.Unplug((size_t)options.cplUnplug);
            acted = true;
        }
        if (acted) {
            Settle(dialog);
            PrintDialog(dialog, view);
            PrintKey();
        }
        if (options.cplDriver) {
            int signals = 0;
            // Polls with zero wait and counts each signal found; one or more signals is reported
            // as set.
            while (WaitForSingleObject(driver.changedEvent, 0) == WAIT_OBJECT_0)
                signals++;
            std::printf("changedEvent: %s\n",
                        signals ? "set (the driver takes the values over)" : "not set");
        } else {
            std::printf("changedEvent: not set (no driver object: the values are read at its "
                        "next init)\n");
        }
    }
    // Called after the dialog has left scope at the end of the block.
    CloseNotificationEvents(&driver);
    return status;
}

} // namespace tasim
