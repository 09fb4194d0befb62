// Property handlers named by the filter description's automation tables, and
// the property-size checks every handler of the driver uses. The wave miniport
// implements them; the tables only refer to them.
#pragma once

#include <portcls.h>

#include "common/asio_protocol.h"

// Filter: KSPROPSETID_General / KSPROPERTY_GENERAL_COMPONENTID.
NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST request);
// Filter: the private device-mode property (id 256).
NTSTATUS PropertyHandler_PrivateFilter(PPCPROPERTY_REQUEST request);
// Streaming pins: the private ASIO properties (ids 0 to 4).
NTSTATUS PropertyHandler_PrivatePin(PPCPROPERTY_REQUEST request);
// Volume and mute nodes: forwarded to the adapter's node handler.
NTSTATUS PropertyHandler_Topology(PPCPROPERTY_REQUEST request);

// A zero-length value asks for the size (STATUS_BUFFER_OVERFLOW with ValueSize
// set); a short value or instance is STATUS_BUFFER_TOO_SMALL; anything but a
// value buffer of exactly valueSize is refused. Failures but the size answer
// clear ValueSize.
NTSTATUS ValidatePropertyRequest(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize);
// Answers basic support with the access flags alone (4-byte value) or a
// KSPROPERTY_DESCRIPTION (40 bytes or more); typeId 0xFFFF: no value type.
NTSTATUS PropertyBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG typeId);
