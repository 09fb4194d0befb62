// The control panel program's window layer on Win32: the dialog from
// resource 102 with its font, icons and logo, the owner-drawn device list,
// the about box, and the Win32 view the dialog's logic talks to. The logic
// (control_panel_dlg.cpp) decides; this file only shows and forwards.
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <objidl.h>

#include <gdiplus.h>

#include "cpl/app.h"
#include "cpl/control_panel_dlg.h"
#include "cpl/resource.h"

#include <cstring>
#include <vector>

namespace {

// Set in wWinMain before any dialog exists. Every resource load uses it.
HINSTANCE instance = nullptr;

// ---- the logo: a PNG resource decoded by GDI+ into a premultiplied DIB ----------------

// GDI+ runs while at least one logo image exists.
LONG gdiplusUsers = 0;
// Shared by every logo image: the first image to decode starts GDI+, and the last one destroyed
// shuts it down.
ULONG_PTR gdiplusToken = 0;

class CLogoImage {
public:
    CLogoImage() = default;
    // An image only shuts GDI+ down when it counted itself as a user in Decode.
    ~CLogoImage() {
        if (bitmap_ != nullptr)
            DeleteObject(bitmap_);
        if (started_ && --gdiplusUsers == 0)
            Gdiplus::GdiplusShutdown(gdiplusToken);
    }
    CLogoImage(const CLogoImage&) = delete;
    CLogoImage& operator=(const CLogoImage&) = delete;

    // A missing or undecodable resource leaves the logo empty.
    void Load(HINSTANCE module, int id) {
        // The logo is a resource of type "PNG". A missing resource leaves bitmap_ null, and Draw
        // then does nothing.
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), L"PNG");
        if (found == nullptr)
            return;
        DWORD size = SizeofResource(module, found);
        HGLOBAL loaded = LoadResource(module, found);
        const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
        if (bytes == nullptr || size == 0)
            return;
        // CreateStreamOnHGlobal needs a global memory block, so the resource bytes are copied into
        // one. With FALSE the stream does not free the block, so it is freed here after the stream
        // has been released.
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
        if (block == nullptr)
            return;
        void* copy = GlobalLock(block);
        if (copy != nullptr) {
            memcpy(copy, bytes, size);
            GlobalUnlock(block);
            IStream* stream = nullptr;
            if (SUCCEEDED(CreateStreamOnHGlobal(block, FALSE, &stream))) {
                Decode(stream);
                stream->Release();
            }
        }
        GlobalFree(block);
    }

    // Draws at the image's own size with per-pixel alpha and full constant alpha.
    void Draw(HDC dc, int x, int y) const {
        if (bitmap_ == nullptr)
            return;
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(source, bitmap_);
        BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        AlphaBlend(dc, x, y, width_, height_, source, 0, 0, width_, height_, blend);
        SelectObject(source, old);
        DeleteDC(source);
    }

private:
    void Decode(IStream* stream) {
        // Each image joins GDI+ at most once. If startup fails, nothing is counted and no image is
        // decoded.
        if (!started_) {
            if (gdiplusUsers == 0) {
                Gdiplus::GdiplusStartupInput input;
                if (Gdiplus::GdiplusStartup(&gdiplusToken, &input, nullptr) != Gdiplus::Ok)
                    return;
            }
            ++gdiplusUsers;
            started_ = true;
        }
        Gdiplus::GpBitmap* image = nullptr;
        // A stream that does not decode leaves bitmap_ null. GDI+ stays counted until this image
        // is destroyed.
        if (Gdiplus::DllExports::GdipCreateBitmapFromStream(stream, &image) != Gdiplus::Ok)
            return;
        UINT w = 0, h = 0;
        Gdiplus::DllExports::GdipGetImageWidth(image, &w);
        Gdiplus::DllExports::GdipGetImageHeight(image, &h);
        Gdiplus::GpRect rect(0, 0, (INT)w, (INT)h);
        Gdiplus::BitmapData data;
        // The pixels are locked as 32bppARGB whatever the source format, so every pixel reads as
        // B, G, R, A bytes. This matches the 32-bit BI_RGB layout, which needs only the alpha
        // premultiplied.
        if (w != 0 && h != 0 &&
            Gdiplus::DllExports::GdipBitmapLockBits(image, &rect, Gdiplus::ImageLockModeRead,
                                                    PixelFormat32bppARGB, &data) == Gdiplus::Ok) {
            BITMAPINFO info;
            memset(&info, 0, sizeof(info));
            info.bmiHeader.biSize = sizeof(info.bmiHeader);
            info.bmiHeader.biWidth = (LONG)w;
            info.bmiHeader.biHeight = -(LONG)h; // top-down
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            void* bits = nullptr;
            bitmap_ = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
            if (bitmap_ != nullptr) {
                for (UINT row = 0; row < h; ++row) {
                    // Source rows are stepped by Stride, which may differ from w * 4. Destination
                    // rows are packed at w * 4 bytes, because 32-bit DIB rows are always
                    // DWORD-aligned.
                    const BYTE* from = (const BYTE*)data.Scan0 + (INT_PTR)row * data.Stride;
                    BYTE* to = (BYTE*)bits + (size_t)row * w * 4;
                    for (UINT x = 0; x < w; ++x, from += 4, to += 4) {
                        // AlphaBlend wants colours premultiplied by alpha.
                        BYTE a = from[3];
                        for (int c = 0; c < 3; ++c)
                            to[c] = a == 255 ? from[c] : (BYTE)((from[c] * a + 127) / 255);
                        to[3] = a;
                    }
                }
                // The size is set only once the bitmap exists, so Draw never blends an empty size
                // from a real bitmap.
                width_ = (int)w;
                height_ = (int)h;
            }
            Gdiplus::DllExports::GdipBitmapUnlockBits(image, &data);
        }
        Gdiplus::DllExports::GdipDisposeImage(image);
    }

    HBITMAP bitmap_ = nullptr;
    int width_ = 0, height_ = 0;
    bool started_ = false;
};

// ---- the owner-drawn device list --------------------------------------------------------

class CAsioListBox {
public:
    // Holds a pointer to the logic's activeIndex and reads it on every draw. The bold item
    // therefore follows the logic with no extra calls, as long as the logic outlives the list.
    explicit CAsioListBox(const LONG* active) : activeIndex(active) {}

    void DrawItem(const DRAWITEMSTRUCT* item) const {
        // An empty list still asks for focus drawing with item -1. There is no text to draw then.
        if (item->itemID == (UINT)-1)
            return;
        HWND list = item->hwndItem;
        LRESULT length = SendMessageW(list, LB_GETTEXTLEN, item->itemID, 0);
        if (length == LB_ERR)
            return;
        std::vector<WCHAR> text((size_t)length + 1, 0);
        SendMessageW(list, LB_GETTEXT, item->itemID, (LPARAM)text.data());
        HDC dc = item->hDC;
        bool selected = (item->itemState & ODS_SELECTED) != 0;
        COLORREF oldText = GetTextColor(dc), oldBack = GetBkColor(dc);
        if (selected) {
            FillRect(dc, &item->rcItem, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
            SetBkColor(dc, GetSysColor(COLOR_HIGHLIGHT));
        } else {
            // An unselected item is filled with the DC's current background colour.
            HBRUSH back = CreateSolidBrush(oldBack);
            FillRect(dc, &item->rcItem, back);
            DeleteObject(back);
        }
        if (item->itemState & ODS_FOCUS)
            DrawFocusRect(dc, &item->rcItem);
        HFONT heavy = nullptr;
        HGDIOBJ oldFont = nullptr;
        // The active device is drawn with a heavy copy of the DC's current font. The copy is
        // selected only for this item and deleted after its text is drawn.
        if (*activeIndex >= 0 && (UINT)*activeIndex == item->itemID) {
            LOGFONTW font;
            if (GetObjectW(GetCurrentObject(dc, OBJ_FONT), sizeof(font), &font) != 0) {
                font.lfWeight = FW_HEAVY;
                heavy = CreateFontIndirectW(&font);
                if (heavy != nullptr)
                    oldFont = SelectObject(dc, heavy);
            }
        }
        RECT r = item->rcItem;
        // Transparent mode keeps the text from painting a background box over the highlight fill.
        int oldMode = SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, text.data(), -1, &r, DT_SINGLELINE | DT_VCENTER);
        SetBkMode(dc, oldMode);
        if (heavy != nullptr) {
            SelectObject(dc, oldFont);
            DeleteObject(heavy);
        }
        // The DC's colours are restored, because the same DC is used for the list's other drawing.
        SetTextColor(dc, oldText);
        SetBkColor(dc, oldBack);
    }

    const LONG* activeIndex;
};

// ---- the about box ----------------------------------------------------------------------

class CAboutDlg {
public:
    static void DoModal(HWND parent) {
        // Modal: this returns only when OK or Cancel ends the about box.
        DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_ABOUTBOX), parent, Proc, 0);
    }

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT msg, WPARAM wParam, LPARAM) {
        if (msg == WM_INITDIALOG)
            return TRUE;
        if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    }
};

// ---- the Win32 view ---------------------------------------------------------------------

class CWin32PanelView : public IPanelView {
public:
    HWND Window() override { return dialog; }
    void SetText(int id, LPCWSTR text) override {
        if (id == 0)
            SetWindowTextW(dialog, text);
        else
            SetDlgItemTextW(dialog, id, text);
    }
    void Enable(int id, bool enable) override {
        EnableWindow(GetDlgItem(dialog, id), enable ? TRUE : FALSE);
    }
    void SetItems(int id, const std::vector<LPCWSTR>& items) override {
        // Only the device list is a list box. Every other id is treated as a combo box and gets
        // CB_ messages.
        bool list = id == IDC_DEVICE_LIST;
        SendDlgItemMessageW(dialog, id, list ? LB_RESETCONTENT : CB_RESETCONTENT, 0, 0);
        for (LPCWSTR item : items)
            SendDlgItemMessageW(dialog, id, list ? LB_ADDSTRING : CB_ADDSTRING, 0, (LPARAM)item);
    }
    void Select(int id, LONG index) override {
        // An index of -1 passes through as WPARAM and clears the selection.
        SendDlgItemMessageW(dialog, id, id == IDC_DEVICE_LIST ? LB_SETCURSEL : CB_SETCURSEL,
                            (WPARAM)index, 0);
    }
    LONG Selection(int id) override {
        LRESULT r = SendDlgItemMessageW(dialog, id,
                                        id == IDC_DEVICE_LIST ? LB_GETCURSEL : CB_GETCURSEL, 0, 0);
        // LB_ERR and CB_ERR are negative, and both map to -1.
        return r < 0 ? -1 : (LONG)r;
    }
    void SetRange(int id, int minimum, int maximum) override {
        // MAKELPARAM packs each bound into 16 bits, so both bounds must lie between 0 and 65535.
        SendDlgItemMessageW(dialog, id, TBM_SETRANGE, TRUE, MAKELPARAM(minimum, maximum));
    }
    void SetPosition(int id, int position) override {
        SendDlgItemMessageW(dialog, id, TBM_SETPOS, TRUE, position);
    }
    int Position(int id) override { return (int)SendDlgItemMessageW(dialog, id, TBM_GETPOS, 0, 0); }
    void Redraw(int id) override {
        // TRUE erases the background before the repaint.
        InvalidateRect(id == 0 ? dialog : GetDlgItem(dialog, id), nullptr, TRUE);
    }
    void ShowAbout() override { CAboutDlg::DoModal(dialog); }

    HWND dialog = nullptr;
};

// ---- the dialog -------------------------------------------------------------------------

// What the running dialog holds besides its logic.
struct PanelWindow {
    // Members are built in declaration order: the view before the logic that is given its address,
    // and the logic before the list that points at its activeIndex.
    CWin32PanelView view;
    CAsioControlPanelDlg logic{&view};
    CAsioListBox deviceList{&logic.activeIndex};
    CLogoImage logo;
    HICON icon = nullptr;
    HFONT textFont = nullptr;
};

void InitWindow(PanelWindow* w, HWND dialog) {
    // The dialog handle is set before OnInitDialog runs, so the logic's first view calls reach
    // real controls.
    w->view.dialog = dialog;
    // The product text's own font: the default GUI font's, 10 units Segoe UI.
    LOGFONTW font;
    if (GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(font), &font) != 0) {
        // A negative height asks for a character height of 10 logical units, without the internal
        // leading.
        font.lfHeight = -10;
        font.lfOutPrecision = OUT_TT_PRECIS;
        font.lfQuality = PROOF_QUALITY;
        wcscpy_s(font.lfFaceName, LF_FACESIZE, L"Segoe UI");
        w->textFont = CreateFontIndirectW(&font);
        if (w->textFont != nullptr)
            SendDlgItemMessageW(dialog, IDC_PRODUCT_TEXT, WM_SETFONT, (WPARAM)w->textFont, TRUE);
    }
    // The same icon serves as both the big and the small icon.
    SendMessageW(dialog, WM_SETICON, ICON_BIG, (LPARAM)w->icon);
    SendMessageW(dialog, WM_SETICON, ICON_SMALL, (LPARAM)w->icon);
    // The system menu's about entry (string 101), before its separator.
    HMENU menu = GetSystemMenu(dialog, FALSE);
    WCHAR about[128];
    if (menu != nullptr && LoadStringW(instance, IDS_ABOUTBOX, about, 128) > 0) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about);
    }
}

void Paint(PanelWindow* w, HWND dialog) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(dialog, &ps);
    if (IsIconic(dialog)) {
        SendMessageW(dialog, WM_ICONERASEBKGND, (WPARAM)dc, 0);
        RECT client;
        GetClientRect(dialog, &client);
        // The icon is centred in the client area, with +1 rounding the half up: a 36-unit width
        // and a 32-unit icon give (36 - 32 + 1) / 2 = 2.
        int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
        int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
        DrawIcon(dc, x, y, w->icon);
    } else {
        RECT placeholder;
        // The logo is drawn at the top-left corner of the IDC_LOGO control, converted from screen
        // to dialog client coordinates.
        GetWindowRect(GetDlgItem(dialog, IDC_LOGO), &placeholder);
        POINT corner = {placeholder.left, placeholder.top};
        ScreenToClient(dialog, &corner);
        w->logo.Draw(dc, corner.x, corner.y);
    }
    EndPaint(dialog, &ps);
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG stores the pointer. Messages that arrive earlier get the default
    // handling.
    PanelWindow* w = (PanelWindow*)GetWindowLongPtrW(dialog, DWLP_USER);
    if (msg == WM_INITDIALOG) {
        w = (PanelWindow*)lParam;
        SetWindowLongPtrW(dialog, DWLP_USER, (LONG_PTR)w);
        InitWindow(w, dialog);
        // The logic's answer is the dialog's answer. TRUE lets the system set the default focus.
        return w->logic.OnInitDialog();
    }
    if (w == nullptr)
        return FALSE;
    LRESULT result = 0;
    // The dialog procedure returns only handled or not handled, so the logic's own result goes
    // back through DWLP_MSGRESULT.
    if (w->logic.OnMessage(msg, wParam, lParam, &result)) {
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
        return TRUE;
    }
    switch (msg) {
    case WM_HSCROLL:
        // Only the buffer slider is forwarded. Other horizontal scroll sources are ignored.
        if ((HWND)lParam == GetDlgItem(dialog, IDC_BUFFER_SLIDER))
            w->logic.OnHScroll(LOWORD(wParam), HIWORD(wParam));
        return FALSE; // then the default handling
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_DEVICE_LIST && HIWORD(wParam) == LBN_SELCHANGE)
            w->logic.OnDeviceListSelChange();
        else if (LOWORD(wParam) == IDC_RATE_COMBO && HIWORD(wParam) == CBN_SELCHANGE)
            w->logic.OnRateSelChange();
        else if (LOWORD(wParam) == IDC_DEPTH_COMBO && HIWORD(wParam) == CBN_SELCHANGE)
            w->logic.OnDepthSelChange();
        else if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)
            EndDialog(dialog, LOWORD(wParam)); // Enter and Esc close it
        // Every command is reported as handled, including those that match no branch.
        return TRUE;
    case WM_SYSCOMMAND:
        if (w->logic.OnSysCommand((UINT)wParam)) {
            // The about command is answered here. Other system commands such as move or close
            // return FALSE and get the default handling.
            SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
            return TRUE;
        }
        return FALSE;
    case WM_DRAWITEM:
        if (wParam == IDC_DEVICE_LIST) {
            w->deviceList.DrawItem((const DRAWITEMSTRUCT*)lParam);
            return TRUE;
        }
        return FALSE;
    case WM_PAINT:
        Paint(w, dialog);
        return TRUE;
    case WM_QUERYDRAGICON:
        // One of the messages whose value a dialog procedure returns directly.
        return (INT_PTR)w->icon;
    case WM_CLOSE:
        // The close box ends the dialog as Cancel does.
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    case WM_DESTROY:
        // The logic stops its watcher here, while PanelWindow and its view are still alive.
        w->logic.OnDestroy();
        return FALSE;
    }
    return FALSE;
}

void RunDialog(void*) {
    // The window state lives on the heap and reaches DialogProc through WM_INITDIALOG's lParam. It
    // is deleted only after the modal loop has ended and WM_DESTROY has run.
    PanelWindow* w = new PanelWindow();
    w->icon = LoadIconW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME));
    w->logo.Load(instance, IDB_LOGO);
    DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_ASIOCONTROLPANEL_DIALOG), nullptr, DialogProc,
                    (LPARAM)w);
    // The font is deleted only after the dialog and its controls are gone, so no control still
    // uses it.
    if (w->textFont != nullptr)
        DeleteObject(w->textFont);
    delete w;
}

} // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
    instance = hInstance;
    // RunDialog and its null argument go to the application object. wWinMain returns 0 whatever
    // InitInstance does.
    CAsioControlPanelApp app(RunDialog, nullptr);
    app.InitInstance();
    return 0;
}
