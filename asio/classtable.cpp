// The class table of ta_usbaudio_asio.dll: its one creatable class, the
// ASIO driver object.
#include "asio/comserver.h"

#include "common/wstr.h"

// The driver object (CVornAsioDriver) is not part of this build yet: until
// it is, its create function makes nothing and the factory answers
// E_OUTOFMEMORY, as for a failed allocation.
static CUnknown* CreateVornAsioDriver(LPUNKNOWN, HRESULT*) {
    return nullptr;
}

const FactoryTemplate g_Templates[] = {
    {TA_ASIO_CLASS_NAME, &CLSID_VornAsioDriver, CreateVornAsioDriver, nullptr},
};
const int g_cTemplates = 1;
