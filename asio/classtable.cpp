// The class table of ta_usbaudio_asio.dll: its one creatable class, the
// ASIO driver object (one per process).
#include "asio/asiodriver.h"

#include "common/wstr.h"

const FactoryTemplate g_Templates[] = {
    {TA_ASIO_CLASS_NAME, &CLSID_VornAsioDriver, CreateSingleDriver<CVornAsioDriver>, nullptr},
};
const int g_cTemplates = 1;
