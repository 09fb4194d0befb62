// The wave miniport's factory until the miniport itself is part of the driver:
// the port cannot be given a miniport, so StartDevice fails cleanly and the
// device stays stopped instead of exposing a filter nothing can stream through.
#include "entry.h"

NTSTATUS CreateMiniportWaveCyclicUsbAudio(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    if (unknown != NULL)
        *unknown = NULL;
    return STATUS_NOT_IMPLEMENTED;
}
