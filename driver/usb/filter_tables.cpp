// The static Kernel Streaming tables of the filter description: automation
// tables, the bridge pins' data range, the terminal categories and the node
// types of feature-unit controls.
#include "filter.h"
#include "filter_tables.h"
#include "filter_handlers.h"
#include "usbaudiocl.h"
#include "uac_defs.h"

// ---- automation tables ------------------------------------------------------

static const PCPROPERTY_ITEM FilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandler_ComponentId},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DEVICE_MODE, PCPROPERTY_ITEM_FLAG_SET,
     PropertyHandler_PrivateFilter},
};

// Get, set and basic support together; the ASIO buffer and event items of both streaming pins and
// the volume and mute node items use this set.
#define PIN_GET_SET_SUPPORT                                                                        \
    (PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)
// Set and basic support without get, for the output-ready and output-delay items, which only
// render pins list.
#define PIN_SET_SUPPORT (PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)

// Render pins list five private items, the three ASIO buffer and event items and the two set-only
// output items, and every one goes to PropertyHandler_PrivatePin, which has to tell them apart by
// property id.
static const PCPROPERTY_ITEM RenderPinProperties[] = {
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT_REGISTER, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT_UNREGISTER, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_OUTPUT_READY, PIN_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_OUTPUT_DELAY, PIN_SET_SUPPORT,
     PropertyHandler_PrivatePin},
};

// Capture pins list the same three ASIO items as render pins, without output ready and output
// delay.
static const PCPROPERTY_ITEM CapturePinProperties[] = {
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT_REGISTER, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT_UNREGISTER, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
};

// Volume and mute nodes each carry a single KSPROPSETID_Audio property, both sent to
// PropertyHandler_Topology.
static const PCPROPERTY_ITEM VolumeNodeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, PIN_GET_SET_SUPPORT,
     PropertyHandler_Topology},
};

static const PCPROPERTY_ITEM MuteNodeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, PIN_GET_SET_SUPPORT, PropertyHandler_Topology},
};

DEFINE_PCAUTOMATION_TABLE_PROP(FilterAutomationTable, FilterProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(RenderPinAutomationTable, RenderPinProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(CapturePinAutomationTable, CapturePinProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(VolumeNodeAutomationTable, VolumeNodeProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(MuteNodeAutomationTable, MuteNodeProperties);

// ---- bridge pins and terminal categories -------------------------------------

// An analog signal entering or leaving the device: the one data range of a
// bridge pin.
// The GUIDs are spelled as static initializers: copying the named extern GUIDs
// would make this a dynamic initializer, which nothing runs in a driver.
static const KSDATARANGE BridgeDataRange = {{sizeof(KSDATARANGE),
                                             0,
                                             0,
                                             0,
                                             {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                             {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                             {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};
// A one-entry array to match the extern declaration's size; the cast drops the const of
// BridgeDataRange because PKSDATARANGE points to a non-const range.
const PKSDATARANGE BridgeDataRanges[] = {(PKSDATARANGE)&BridgeDataRange};

// The GUID's first field is UAC_TERMINAL_NODETYPE_BASE plus the terminal type and every other
// field is fixed, so the GUIDs of two terminal types differ only in that first field.
#define USB_TERMINAL_GUID(t)                                                                       \
    {                                                                                              \
        UAC_TERMINAL_NODETYPE_BASE + (t), 0xF70F, 0x11D0, {                                        \
            0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96                                         \
        }                                                                                          \
    }

// The terminal types that have a KS node type, as ranges of consecutive types.
static const struct {
    // First terminal type of the range, inclusive.
    USHORT first;
    // Last terminal type of the range, inclusive.
    USHORT last;
} TerminalTypeRanges[] = {
    {0x0201, 0x0206}, {0x0301, 0x0307}, {0x0401, 0x0405},
    {0x0501, 0x0503}, {0x0601, 0x0607}, {0x0701, 0x0713},
};

// One GUID per terminal type of the ranges above, in the same order.
static const GUID TerminalCategories[] = {
    USB_TERMINAL_GUID(0x0201), USB_TERMINAL_GUID(0x0202), USB_TERMINAL_GUID(0x0203),
    USB_TERMINAL_GUID(0x0204), USB_TERMINAL_GUID(0x0205), USB_TERMINAL_GUID(0x0206),
    USB_TERMINAL_GUID(0x0301), USB_TERMINAL_GUID(0x0302), USB_TERMINAL_GUID(0x0303),
    USB_TERMINAL_GUID(0x0304), USB_TERMINAL_GUID(0x0305), USB_TERMINAL_GUID(0x0306),
    USB_TERMINAL_GUID(0x0307), USB_TERMINAL_GUID(0x0401), USB_TERMINAL_GUID(0x0402),
    USB_TERMINAL_GUID(0x0403), USB_TERMINAL_GUID(0x0404), USB_TERMINAL_GUID(0x0405),
    USB_TERMINAL_GUID(0x0501), USB_TERMINAL_GUID(0x0502), USB_TERMINAL_GUID(0x0503),
    USB_TERMINAL_GUID(0x0601), USB_TERMINAL_GUID(0x0602), USB_TERMINAL_GUID(0x0603),
    USB_TERMINAL_GUID(0x0604), USB_TERMINAL_GUID(0x0605), USB_TERMINAL_GUID(0x0606),
    USB_TERMINAL_GUID(0x0607), USB_TERMINAL_GUID(0x0701), USB_TERMINAL_GUID(0x0702),
    USB_TERMINAL_GUID(0x0703), USB_TERMINAL_GUID(0x0704), USB_TERMINAL_GUID(0x0705),
    USB_TERMINAL_GUID(0x0706), USB_TERMINAL_GUID(0x0707), USB_TERMINAL_GUID(0x0708),
    USB_TERMINAL_GUID(0x0709), USB_TERMINAL_GUID(0x070A), USB_TERMINAL_GUID(0x070B),
    USB_TERMINAL_GUID(0x070C), USB_TERMINAL_GUID(0x070D), USB_TERMINAL_GUID(0x070E),
    USB_TERMINAL_GUID(0x070F), USB_TERMINAL_GUID(0x0710), USB_TERMINAL_GUID(0x0711),
    USB_TERMINAL_GUID(0x0712), USB_TERMINAL_GUID(0x0713),
};
// The ranges hold 6 + 7 + 5 + 3 + 7 + 19 = 47 types, so a type added to one table without the
// other stops the build here.
C_ASSERT(sizeof(TerminalCategories) / sizeof(TerminalCategories[0]) == 47);

// Walks the ranges, counting the types of the ranges passed to find where the matching range
// starts in TerminalCategories.
const GUID* UsbTerminalCategory(USHORT terminalType) {
    ULONG index = 0;
    for (const auto& range : TerminalTypeRanges) {
        // Both bounds are inclusive, so the difference from range.first stays below the range's
        // size.
        if (terminalType >= range.first && terminalType <= range.last)
            return &TerminalCategories[index + (terminalType - range.first)];
        // Moves past the whole range, which the ranges' order requires to match the GUID table's
        // order.
        index += range.last - range.first + 1;
    }
    // Types below, above or between the ranges, such as 0x0207 or 0x0700, have no category.
    return NULL;
}

// ---- feature-unit node types ----------------------------------------------------

const NodeTypeRow FeatureNodeRows[] = {
    {1u << FU_CONTROL_MUTE, &KSNODETYPE_MUTE, &MuteNodeAutomationTable},
    {1u << FU_CONTROL_VOLUME, &KSNODETYPE_VOLUME, &VolumeNodeAutomationTable},
    {(1u << FU_CONTROL_BASS) | (1u << FU_CONTROL_MID) | (1u << FU_CONTROL_TREBLE) |
         (1u << FU_CONTROL_BASS_BOOST),
     &KSNODETYPE_TONE, NULL},
    {1u << FU_CONTROL_GRAPHIC_EQUALIZER, &KSNODETYPE_EQUALIZER, NULL},
    {1u << FU_CONTROL_AUTOMATIC_GAIN, &KSNODETYPE_AGC, NULL},
    {1u << FU_CONTROL_DELAY, &KSNODETYPE_DELAY, NULL},
    {1u << FU_CONTROL_LOUDNESS, &KSNODETYPE_LOUDNESS, NULL},
    {1u << 10, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1u << 11, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1u << 12, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1u << 13, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1u << 14, &KSNODETYPE_DEV_SPECIFIC, NULL},
};
// Taken from the array itself, so adding a row changes the count with it; the rows read control
// bits 0 to 14, with the four tone controls making one node and bits 10 to 14 each a
// device-specific node.
const ULONG FeatureNodeRowCount = SIZEOF_ARRAY(FeatureNodeRows);
