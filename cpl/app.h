// The control panel program's application object: its whole life is the
// instance initialisation, which shows the main dialog (or brings an
// instance already running to the front) and then lets the program end.
#pragma once

#include <windows.h>

class CAsioControlPanelApp {
public:
    // Creates, runs modally and destroys the main dialog: the window layer's part.
    typedef void (*DialogRunner)(void* context);
    CAsioControlPanelApp(DialogRunner runDialog, void* context);

    // Always FALSE: the program ends instead of entering a message loop.
    BOOL InitInstance();

private:
    DialogRunner runDialog_;
    void* context_;
};
