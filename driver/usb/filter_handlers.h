// Property handlers named by the filter description's automation tables, and
// the property-size checks every handler of the driver uses. The wave miniport
// implements them; the tables only refer to them.
#pragma once

#include <portcls.h>

// The driver's private property set on the streaming pins (ids 0 to 4) and the
// filter (id 256). {DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}
DEFINE_GUID(KSPROPSETID_UsbAudioPrivate, 0xDF63878CL, 0xCBB4, 0x47E1, 0x94, 0xE6, 0x9B, 0xF5, 0x5F,
            0x7B, 0xD0, 0xF7);

enum : ULONG {
    KSPROPERTY_USBAUDIO_ASIO_BUFFERS = 0,
    KSPROPERTY_USBAUDIO_ASIO_EVENT_REGISTER = 1,
    KSPROPERTY_USBAUDIO_ASIO_EVENT_UNREGISTER = 2,
    KSPROPERTY_USBAUDIO_OUTPUT_READY = 3,
    KSPROPERTY_USBAUDIO_OUTPUT_DELAY = 4,
    KSPROPERTY_USBAUDIO_DEVICE_MODE = 256,
};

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
