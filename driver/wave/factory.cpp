// The wave miniport's factory, given to the subdevice installation.
#include "miniport.h"
#include "driver/trace.h"
#include "entry.h"

// Creates the wave miniport in the given pool, wrapped by outerUnknown, and returns it in *unknown
// as its IMiniportWaveCyclic interface holding one reference. The temporary non-delegating
// reference keeps the object alive while that reference is taken. classId is ignored, and a null
// unknown gives STATUS_INVALID_PARAMETER.
NTSTATUS CreateMiniportWaveCyclicUsbAudio(PUNKNOWN* unknown, REFCLSID classId,
                                          PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    (void)classId;
    if (unknown == NULL)
        return STATUS_INVALID_PARAMETER;
    *unknown = NULL;
    CMiniportWaveCyclicUsbAudio* miniport =
        new (poolType) CMiniportWaveCyclicUsbAudio(outerUnknown);
    if (miniport == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "no miniport object");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    miniport->NonDelegatingAddRef();
    PMINIPORTWAVECYCLIC wave = static_cast<PMINIPORTWAVECYCLIC>(miniport);
    wave->AddRef();
    miniport->NonDelegatingRelease();
    *unknown = static_cast<PUNKNOWN>(wave);
    return STATUS_SUCCESS;
}
