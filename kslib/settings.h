// The settings store both user-mode programs carry: the value schema, the
// read, write and key-creation operations over the per-user key (results 0
// or small negative codes), and the named events of the change handshake.
#pragma once

#include <windows.h>

#include "common/settings.h"

struct SettingsSchemaEntry {
    ULONG id;
    const WCHAR* name;
    ULONG type;
    ULONG size;
};

extern const SettingsSchemaEntry SettingsSchema[];
extern const ULONG SettingsSchemaCount;

// 0, or -1 bad arguments or a buffer smaller than the value, -2 the key does
// not open, -3 it could not be created, -4 the stored value is unreadable or
// of another type or size.
int ReadSetting(int id, void* buffer, ULONG length);
// 0, or -1 bad arguments, -2 the key does not open (it is not created here),
// -5 the write failed.
int WriteSetting(int id, const void* data, ULONG length);
// Creates the key with every default when it does not exist.
bool CreateSettingsKey();
// A failed read counts as a difference.
bool SettingDiffers(int id, const void* value, ULONG length);

struct NotificationEvents {
    HANDLE markerEvent;
    HANDLE aliveEvent;
    HANDLE changedEvent;
    HANDLE quitEvent;
};

// The driver's side: all four events, or none (false).
bool CreateNotificationEvents(NotificationEvents* events);
void CloseNotificationEvents(NotificationEvents* events);
// "streaming" = 1 or 0.
int NotifyAsioRunning(bool running);
// The control panel's side after writing settings: sets changedEvent when a
// driver object exists (aliveEvent opens); false when none does.
bool SignalSettingsChanged();
