// The settings both user-mode programs share: the per-user key and the
// machine setup key, the value ids and names, and the named events.
#pragma once

#include "common/wstr.h"

#define TA_SETTINGS_KEY WSTR("SOFTWARE\\Talvo\\Talvo ASIO Device")
#define TA_SETUP_KEY WSTR("SOFTWARE\\Talvo\\Talvo ASIO Device Setup")
#define TA_SETUP_CONTROL_PANEL WSTR("ControlPanel")

enum TaSettingId {
    TA_SETTING_DEFAULT = 0,
    TA_SETTING_BUFFER_SIZE = 1,
    TA_SETTING_SAMPLING_RATE = 2,
    TA_SETTING_BIT_DEPTH = 3,
    TA_SETTING_FORMAT = 4,
    TA_SETTING_SELECTED = 6,
    TA_SETTING_LOCK = 7,
    TA_SETTING_NOTIFY = 8,
    TA_SETTING_STREAMING = 9,
};

#define TA_EVENT_MARKER WSTR("{03ee5539-a74b-400f-9e80-7cf812283db4}")
#define TA_EVENT_ALIVE WSTR("{3213b47a-a10e-4bb5-bfd2-1d5a53c3ea53}0")
#define TA_EVENT_CHANGED WSTR("{3213b47a-a10e-4bb5-bfd2-1d5a53c3ea53}1")
