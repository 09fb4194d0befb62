// The control panel's window layer without windows: each control is a record
// of what the dialog put into it. Tests read the records; tasim prints them.
#pragma once

#include "cpl/control_panel_dlg.h"
#include "cpl/panel_view.h"

#include <plat/user.h>

#include <map>
#include <string>
#include <vector>

namespace sim {

// What a list box, combo box, trackbar or static shows.
struct PanelControl {
    std::vector<std::u16string> items;
    LONG selection = -1;
    std::u16string text;
    bool enabled = true;
    int minimum = 0, maximum = 100, position = 0;
    int redraws = 0;
};

class RecordingPanelView : public IPanelView {
public:
    // A top-level window under the dialog's title, so the single-instance
    // lookup and WM_APP posts find it.
    RecordingPanelView() : window(plat_user_create_window(TA_PANEL_TITLE)) {}
    ~RecordingPanelView() override { DestroyWindow(window); }
    RecordingPanelView(const RecordingPanelView&) = delete;
    RecordingPanelView& operator=(const RecordingPanelView&) = delete;

    HWND Window() override { return window; }
    void SetText(int id, LPCWSTR text) override { controls[id].text = text; }
    void Enable(int id, bool enable) override { controls[id].enabled = enable; }
    void SetItems(int id, const std::vector<LPCWSTR>& items) override {
        PanelControl& c = controls[id];
        c.items.assign(items.begin(), items.end());
        c.selection = -1;
    }
    // Like a list box: an index past the items clears the selection.
    void Select(int id, LONG index) override {
        PanelControl& c = controls[id];
        c.selection = index >= 0 && (size_t)index < c.items.size() ? index : -1;
    }
    LONG Selection(int id) override { return controls[id].selection; }
    void SetRange(int id, int minimum, int maximum) override {
        controls[id].minimum = minimum;
        controls[id].maximum = maximum;
    }
    // Like a trackbar: the position is held within the range.
    void SetPosition(int id, int position) override {
        PanelControl& c = controls[id];
        c.position = position < c.minimum ? c.minimum : position > c.maximum ? c.maximum : position;
    }
    int Position(int id) override { return controls[id].position; }
    void Redraw(int id) override { controls[id].redraws++; }
    void ShowAbout() override { aboutShown++; }

    HWND window;
    std::map<int, PanelControl> controls;
    int aboutShown = 0;
};

} // namespace sim
