// USB Audio Class values that no Windows kit header defines; the driver keeps
// them here so that both builds (Windows kit and test platform) see one definition.
#pragma once

#include <ntdef.h>

// Class-specific descriptor types of the audio class (interface and endpoint blocks).
#define UAC_CS_INTERFACE_DESCRIPTOR_TYPE 0x24
#define UAC_CS_ENDPOINT_DESCRIPTOR_TYPE 0x25

// The KS node type of USB terminal type t is {DFF219E0-F70F-11D0-B917-00A0C9223196}
// with t added to its first field.
#define UAC_TERMINAL_NODETYPE_BASE 0xDFF219E0L

// bcdADC of a class 2.0 audio-control header.
#define UAC_BCD_ADC_2_0 0x0200

// The USB streaming terminal type: the host side of a streaming interface.
#define UAC_TERMINAL_USB_STREAMING 0x0101
// What the driver reports for an entity that is no terminal.
#define UAC_TERMINAL_USB_UNDEFINED 0x0100

// ---- class-specific descriptors ------------------------------------------------
// Byte for byte as the class defines them. The driver reads a structure only
// after checking that bLength covers the fields it reads; variable tails (source
// lists, per-channel controls, rate tables) are read byte-wise within bLength.

#pragma pack(push, 1)

// The head both class versions share: what a descriptor is.
struct UacDescriptorHead {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
};

// Audio-control header: bcdADC decides the version, which places wTotalLength.
struct UacAcHeader1 {
    UacDescriptorHead head;
    USHORT bcdADC;
    USHORT wTotalLength;
};
struct UacAcHeader2 {
    UacDescriptorHead head;
    USHORT bcdADC;
    UCHAR bCategory;
    USHORT wTotalLength;
};

// Terminals and units: the ID after the head, then wTerminalType for terminals.
struct UacEntityHead {
    UacDescriptorHead head;
    UCHAR bId;
};
struct UacTerminalHead {
    UacDescriptorHead head;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
};

struct UacInputTerminal1 {
    UacTerminalHead terminal;
    UCHAR bNrChannels;
    USHORT wChannelConfig;
    UCHAR iChannelNames;
    UCHAR iTerminal;
};
struct UacOutputTerminal1 {
    UacTerminalHead terminal;
    UCHAR bSourceID;
    UCHAR iTerminal;
};
// bmaControls: (channels + 1) fields of bControlSize bytes, then iFeature.
struct UacFeatureUnit1 {
    UacDescriptorHead head;
    UCHAR bUnitID;
    UCHAR bSourceID;
    UCHAR bControlSize;
};

struct UacInputTerminal2 {
    UacTerminalHead terminal;
    UCHAR bCSourceID;
    UCHAR bNrChannels;
    ULONG bmChannelConfig;
    UCHAR iChannelNames;
    USHORT bmControls;
    UCHAR iTerminal;
};
struct UacOutputTerminal2 {
    UacTerminalHead terminal;
    UCHAR bSourceID;
    UCHAR bCSourceID;
    USHORT bmControls;
    UCHAR iTerminal;
};
// bmaControls: (channels + 1) 4-byte fields, then iFeature.
struct UacFeatureUnit2 {
    UacDescriptorHead head;
    UCHAR bUnitID;
    UCHAR bSourceID;
};
struct UacClockSource2 {
    UacDescriptorHead head;
    UCHAR bClockID;
    UCHAR bmAttributes;
    UCHAR bmControls;
    UCHAR bAssocTerminal;
    UCHAR iClockSource;
};
// baCSourceID: bNrInPins IDs, then bmControls and iClockSelector.
struct UacClockSelector2 {
    UacDescriptorHead head;
    UCHAR bClockID;
    UCHAR bNrInPins;
};

// Audio-streaming descriptors.
struct UacAsGeneral1 {
    UacDescriptorHead head;
    UCHAR bTerminalLink;
    UCHAR bDelay;
    USHORT wFormatTag;
};
struct UacAsGeneral2 {
    UacDescriptorHead head;
    UCHAR bTerminalLink;
    UCHAR bmControls;
    UCHAR bFormatType;
    ULONG bmFormats;
    UCHAR bNrChannels;
    ULONG bmChannelConfig;
    UCHAR iChannelNames;
};
struct UacFormatTypeHead {
    UacDescriptorHead head;
    UCHAR bFormatType;
};
// bSamFreqType 0: two 3-byte bounds follow; n > 0: n 3-byte rates follow.
struct UacFormatTypeI1 {
    UacDescriptorHead head;
    UCHAR bFormatType;
    UCHAR bNrChannels;
    UCHAR bSubframeSize;
    UCHAR bBitResolution;
    UCHAR bSamFreqType;
};
struct UacFormatTypeI2 {
    UacDescriptorHead head;
    UCHAR bFormatType;
    UCHAR bSubslotSize;
    UCHAR bBitResolution;
};
// Class-specific EP_GENERAL of an isochronous data endpoint (the fields both versions share).
struct UacEndpointGeneral {
    UacDescriptorHead head;
    UCHAR bmAttributes;
};

#pragma pack(pop)

C_ASSERT(sizeof(UacAcHeader1) == 7);
C_ASSERT(sizeof(UacAcHeader2) == 8);
C_ASSERT(sizeof(UacInputTerminal1) == 12);
C_ASSERT(sizeof(UacOutputTerminal1) == 9);
C_ASSERT(sizeof(UacFeatureUnit1) == 6);
C_ASSERT(sizeof(UacInputTerminal2) == 17);
C_ASSERT(sizeof(UacOutputTerminal2) == 12);
C_ASSERT(sizeof(UacFeatureUnit2) == 5);
C_ASSERT(sizeof(UacClockSource2) == 8);
C_ASSERT(sizeof(UacClockSelector2) == 5);
C_ASSERT(sizeof(UacAsGeneral1) == 7);
C_ASSERT(sizeof(UacAsGeneral2) == 16);
C_ASSERT(sizeof(UacFormatTypeHead) == 4);
C_ASSERT(sizeof(UacFormatTypeI1) == 8);
C_ASSERT(sizeof(UacFormatTypeI2) == 6);
C_ASSERT(sizeof(UacEndpointGeneral) == 4);

// A descriptor at p as structure T, for a caller that has checked bLength >= sizeof(T).
template <typename T> inline const T* UacAs(const void* p) {
    return static_cast<const T*>(p);
}
