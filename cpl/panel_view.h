// What the dialog's logic asks of its window layer, by control id: texts,
// enabling, the items and selection of the list box and the combo boxes,
// the trackbar's range and position, redrawing and the about box. The Win32
// dialog implements it over its controls; tests implement it with a
// recording view.
#pragma once

#include <windows.h>

#include <vector>

class IPanelView {
public:
    virtual ~IPanelView() = default;
    // The window WM_APP and device notifications go to.
    virtual HWND Window() = 0;
    // Id 0 is the dialog's caption.
    virtual void SetText(int id, LPCWSTR text) = 0;
    virtual void Enable(int id, bool enable) = 0;
    // List box or combo box: emptied, then the items added in order.
    virtual void SetItems(int id, const std::vector<LPCWSTR>& items) = 0;
    // Index -1 or one past the items clears the selection.
    virtual void Select(int id, LONG index) = 0;
    // -1 when nothing is selected.
    virtual LONG Selection(int id) = 0;
    virtual void SetRange(int id, int minimum, int maximum) = 0;
    virtual void SetPosition(int id, int position) = 0;
    virtual int Position(int id) = 0;
    // Id 0 redraws the whole dialog.
    virtual void Redraw(int id) = 0;
    virtual void ShowAbout() = 0;
};
