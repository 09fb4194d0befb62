// The handlers of the filter description's automation tables until the
// miniport and the adapter bring theirs: every request is refused as not
// implemented, so nothing reports a property it did not handle.
#include "filter_handlers.h"

static NTSTATUS RefuseRequest(PPCPROPERTY_REQUEST request) {
    if (request != NULL)
        request->ValueSize = 0;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST request) {
    return RefuseRequest(request);
}

NTSTATUS PropertyHandler_PrivateFilter(PPCPROPERTY_REQUEST request) {
    return RefuseRequest(request);
}

NTSTATUS PropertyHandler_PrivatePin(PPCPROPERTY_REQUEST request) {
    return RefuseRequest(request);
}

NTSTATUS PropertyHandler_Topology(PPCPROPERTY_REQUEST request) {
    return RefuseRequest(request);
}
