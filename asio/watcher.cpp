// The settings watcher thread of an initialised driver object: it waits for
// the control panel's signal and either asks the host for a reset (buffers
// exist) or takes the stored values over. See asiodriver.h.
#include "asio/asiodriver.h"

#include <cstring>

DWORD WINAPI CVornAsioDriver::SettingsWatcherProc(LPVOID object) {
    CVornAsioDriver* self = (CVornAsioDriver*)object;
    if (self == nullptr)
        return 0;
    HANDLE alive = self->watcherEvents[0];
    HANDLE changed = self->watcherEvents[1];
    HANDLE quit = self->watcherEvents[2];
    if (alive == nullptr || changed == nullptr || quit == nullptr)
        return 0;
    SetEvent(alive);
    HANDLE waits[2] = {quit, changed};
    for (;;) {
        DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) {
            ResetEvent(alive);
            return 0;
        }
        if (wait != WAIT_OBJECT_0 + 1)
            continue;
        ULONG mask = 0;
        if (SettingDiffers(TA_SETTING_BUFFER_SIZE, &self->bufferSizeSetting, 4))
            mask |= 0x01;
        if (SettingDiffers(TA_SETTING_SAMPLING_RATE, &self->sampleRate, 4))
            mask |= 0x08;
        // The selection is not compared: every signal counts as a new one.
        mask |= 0x10;
        AsioTrace("settings changed, mask 0x%02lx", (unsigned long)mask);
        ASIOCallbacks* host = self->callbacks;
        if (host != nullptr && (mask & 0x11) != 0) {
            if (host->asioMessage != nullptr)
                host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            continue;
        }
        bool recompute = false;
        if ((mask & 0x01) != 0) {
            ULONG value = 0;
            if (ReadSetting(TA_SETTING_BUFFER_SIZE, &value, sizeof(value)) == 0)
                self->bufferSizeSetting = value;
            recompute = true;
        }
        if ((mask & 0x08) != 0) {
            ULONG value = 0;
            if (ReadSetting(TA_SETTING_SAMPLING_RATE, &value, sizeof(value)) == 0)
                self->sampleRate = value;
            recompute = true;
        }
        if ((mask & 0x10) != 0) {
            WCHAR selected[128];
            memset(selected, 0, sizeof(selected));
            if (ReadSetting(TA_SETTING_SELECTED, selected, sizeof(selected)) == 0) {
                memcpy(self->selectedInstanceId, selected, sizeof(selected));
                self->selectedInstanceId[127] = 0;
            }
            self->devInfo.setCurrentSelectedIfListed(self->selectedInstanceId);
        }
        if (recompute)
            self->ChangeSettings();
    }
}
