// A 32-bit DLL whose driver methods are stdcall instead of thiscall (this on
// the stack, one more argument popped): the image check of the ASIO DLL must
// reject it.
#include "asio/asio_iface.h"

struct CVornAsioDriver {
    ASIOError __stdcall getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels);
    ASIOLong inputs = 2;
};

ASIOError __stdcall CVornAsioDriver::getChannels(ASIOLong* numInputChannels,
                                                 ASIOLong* numOutputChannels) {
    *numInputChannels = inputs;
    *numOutputChannels = inputs;
    return ASE_OK;
}
