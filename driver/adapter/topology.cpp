// Volume and mute nodes: KS node properties turned into feature-unit requests
// and back, with the unit conversions and channel numbering of both sides.
#include "adapter.h"
#include "driver/trace.h"
#include "filter.h"
#include "filter_handlers.h"
#include "driver/ksaudio_defs.h"

#define NODE_ACCESS_FLAGS (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)

// Device volume (1/256 dB, 0x8000 = silence) to KS (1/65536 dB, 0x80000000 = silence).
LONG DeviceToKsVolume(SHORT value) {
    if ((USHORT)value == 0x8000)
        return KSAUDIO_VOLUME_SILENCE;
    return (LONG)value * 256;
}

// KS volume to the device's unit, rounded to the nearest 1/256 dB step and
// kept inside the device's signed 16-bit range: only KS silence becomes the
// device's silence value, and nothing overflows near the ends of the range.
SHORT KsToDeviceVolume(LONG value) {
    if (value == KSAUDIO_VOLUME_SILENCE)
        return (SHORT)-32768;
    // Half a step away from zero on both sides: adding 128 before a division
    // that truncates toward zero would move every negative exact step (-3 dB,
    // -10.5 dB) up by one and break the get after a set.
    LONGLONG scaled = ((LONGLONG)value + (value < 0 ? -128 : 128)) / 256;
    if (scaled > 32767)
        scaled = 32767;
    if (scaled < -32767)
        scaled = -32767;
    return (SHORT)scaled;
}

// The feature unit behind a node, or null.
static CUSBAudioEntity* NodeEntity(PPCFILTER_DESCRIPTOR descriptor, ULONG node) {
    FilterNodeEntry* entry = GetFilterNode(descriptor, node);
    return entry != NULL ? entry->entity : NULL;
}

// Logical channels of a unit: its channel count without the master channel.
static LONG UnitChannels(CUSBAudioCL* usb, CUSBAudioEntity* unit) {
    ULONG count = usb->ChannelCount(unit);
    if (count == 0)
        return 0;
    // Channel numbers travel in one byte on the bus.
    return count - 1 > 254 ? 254 : (LONG)(count - 1);
}

// True when the unit has a volume control on its master channel only. Such a
// unit's node would otherwise refuse every request, since KS channels address
// the logical channels 1..n; all of them then act on the master channel.
static BOOLEAN MasterVolumeOnly(CUSBAudioCL* usb, CUSBAudioEntity* unit, LONG channels) {
    for (LONG c = 1; c <= channels; ++c) {
        if (usb->HasControl(unit, (ULONG)c, FU_CONTROL_VOLUME, TRUE) ||
            usb->HasControl(unit, (ULONG)c, FU_CONTROL_VOLUME, FALSE))
            return FALSE;
    }
    return usb->HasControl(unit, 0, FU_CONTROL_VOLUME, TRUE) ||
           usb->HasControl(unit, 0, FU_CONTROL_VOLUME, FALSE);
}

// The device channel that carries the volume of logical channel (0-based).
static UCHAR VolumeChannel(CUSBAudioCL* usb, CUSBAudioEntity* unit, LONG channels, LONG channel) {
    return MasterVolumeOnly(usb, unit, channels) ? 0 : (UCHAR)(channel + 1);
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_Node(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    if (request == NULL || request->PropertyItem == NULL || request->Node == KSFILTER_NODE)
        return STATUS_UNSUCCESSFUL;
    switch (request->PropertyItem->Id) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
        return PropertyHandler_Volume(request);
    case KSPROPERTY_AUDIO_MUTE:
        return PropertyHandler_Mute(request);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// The one path of both node properties: basic support, the request's sizes and
// its channel, then the property's own get or set.
NTSTATUS CAdapterUsbAudio::NodePropertyRequest(PPCPROPERTY_REQUEST request, BOOLEAN volume) {
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return NodeBasicSupport(request, volume);
    NTSTATUS status = ValidatePropertyRequest(request, sizeof(LONG), sizeof(LONG));
    if (!NT_SUCCESS(status))
        return status;
    LONG channel = *(PLONG)request->Instance;
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        if (volume)
            status = GetVolume(request->Node, channel, (PLONG)request->Value);
        else
            GetMute(request->Node, channel, (PULONG)request->Value);
        request->ValueSize = sizeof(LONG);
        return status;
    }
    if (request->Verb & KSPROPERTY_TYPE_SET) {
        if (!volume) {
            SetMute(request->Node, channel, *(PULONG)request->Value);
            return STATUS_SUCCESS;
        }
        return SetVolume(request->Node, channel, *(PLONG)request->Value);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_Volume(PPCPROPERTY_REQUEST request) {
    return NodePropertyRequest(request, TRUE);
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_Mute(PPCPROPERTY_REQUEST request) {
    return NodePropertyRequest(request, FALSE);
}

CUSBAudioEntity* CAdapterUsbAudio::NodeUnit(ULONG node, PLONG channels) {
    CUSBAudioEntity* unit = NodeEntity(&filterDescriptor, node);
    *channels = unit != NULL ? UnitChannels(&usb, unit) : 0;
    return unit;
}

NTSTATUS CAdapterUsbAudio::GetVolume(ULONG node, LONG channel, PLONG value) {
    LONG channels;
    CUSBAudioEntity* unit = NodeUnit(node, &channels);
    if (unit == NULL)
        return STATUS_INVALID_PARAMETER;
    if (channel < 0 || channel >= channels) {
        *value = KSAUDIO_VOLUME_SILENCE;
        return STATUS_INVALID_PARAMETER;
    }
    SHORT raw = (SHORT)0x8000;
    NTSTATUS status = usb.GetVolume(unit, VolumeChannel(&usb, unit, channels, channel), &raw);
    *value = NT_SUCCESS(status) ? DeviceToKsVolume(raw) : KSAUDIO_VOLUME_SILENCE;
    TraceEvents(TRACE_LEVEL_CONTROL, "node %u channel %d volume 0x%04X: 0x%08X", node, (int)channel,
                (unsigned)(USHORT)raw, status);
    return status;
}

NTSTATUS CAdapterUsbAudio::SetVolume(ULONG node, LONG channel, LONG value) {
    LONG channels;
    CUSBAudioEntity* unit = NodeUnit(node, &channels);
    if (unit == NULL)
        return STATUS_INVALID_PARAMETER;
    SHORT raw = KsToDeviceVolume(value);
    if (channel == -1 && channels > 0 && MasterVolumeOnly(&usb, unit, channels))
        return usb.SetVolume(unit, 0, raw);
    if (channel == -1) {
        NTSTATUS status = STATUS_INVALID_PARAMETER;
        for (LONG c = 1; c <= channels; ++c) {
            status = usb.SetVolume(unit, (UCHAR)c, raw);
            if (!NT_SUCCESS(status))
                break;
        }
        return status;
    }
    if (channel < 0 || channel >= channels)
        return STATUS_INVALID_PARAMETER;
    return usb.SetVolume(unit, VolumeChannel(&usb, unit, channels, channel), raw);
}

// Mute acts on the master channel whatever channel (or -1, all) is named.
void CAdapterUsbAudio::GetMute(ULONG node, LONG channel, PULONG value) {
    *value = 0;
    LONG channels;
    CUSBAudioEntity* unit = NodeUnit(node, &channels);
    if (unit == NULL || channel < -1 || channel >= channels)
        return;
    UCHAR raw = 0;
    if (NT_SUCCESS(usb.GetMute(unit, 0, &raw)))
        *value = raw != 0 ? 1 : 0;
}

void CAdapterUsbAudio::SetMute(ULONG node, LONG channel, ULONG value) {
    LONG channels;
    CUSBAudioEntity* unit = NodeUnit(node, &channels);
    if (unit == NULL || channel < -1 || channel >= channels)
        return;
    NTSTATUS status = usb.SetMute(unit, 0, value != 0 ? 1 : 0);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_WARNING, "mute of node %u not set: 0x%08X", node, status);
}

NTSTATUS CAdapterUsbAudio::NodeBasicSupport(PPCPROPERTY_REQUEST request, BOOLEAN volume) {
    LONG channels;
    CUSBAudioEntity* unit = NodeUnit(request->Node, &channels);
    if (unit == NULL)
        return STATUS_UNSUCCESSFUL;
    if (request->ValueSize < sizeof(ULONG) || request->Value == NULL) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *(PULONG)request->Value = NODE_ACCESS_FLAGS;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // Volume: a stepped range per channel; mute: one uniform boolean.
    const ULONG head = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER);
    ULONG size = volume ? head + (ULONG)channels * sizeof(KSPROPERTY_STEPPING_LONG) : head + 4;
    PKSPROPERTY_DESCRIPTION description = (PKSPROPERTY_DESCRIPTION)request->Value;
    RtlZeroMemory(description, sizeof(*description));
    description->AccessFlags = NODE_ACCESS_FLAGS;
    description->DescriptionSize = size;
    description->PropTypeSet.Set = KSPROPTYPESETID_General;
    description->PropTypeSet.Id = volume ? VT_I4 : VT_BOOL;
    description->MembersListCount = 1;
    if (request->ValueSize < size) {
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    PKSPROPERTY_MEMBERSHEADER members = (PKSPROPERTY_MEMBERSHEADER)(description + 1);
    members->MembersCount = (ULONG)channels;
    request->ValueSize = size;
    if (!volume) {
        members->MembersFlags = KSPROPERTY_MEMBER_VALUES;
        members->MembersSize = 0;
        members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL |
                         KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM;
        return STATUS_SUCCESS;
    }
    members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    PKSPROPERTY_STEPPING_LONG steps = (PKSPROPERTY_STEPPING_LONG)(members + 1);
    NTSTATUS status = STATUS_SUCCESS;
    for (LONG i = 0; i < channels; ++i) {
        SHORT minimum = 0, maximum = 0, resolution = 0;
        status = usb.GetVolumeRange(unit, VolumeChannel(&usb, unit, channels, i), &minimum,
                                    &maximum, &resolution);
        steps[i].Bounds.SignedMinimum = (LONG)minimum * 256;
        steps[i].Bounds.SignedMaximum = (LONG)maximum * 256;
        steps[i].SteppingDelta = (ULONG)(USHORT)resolution * 256;
        steps[i].Reserved = 0;
        if (!NT_SUCCESS(status))
            break;
    }
    return status;
}
