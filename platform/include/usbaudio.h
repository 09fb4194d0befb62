// USB Audio Class 1.0 and 2.0 descriptors, request codes and control
// selectors. Every structure is packed and laid out byte for byte as the class
// defines it; variable-length tails are declared with one element and their
// real length comes from bLength, which callers check before reading a tail.
#pragma once

#include <usbspec.h>

// ---- interface classes --------------------------------------------------------

#define USB_AUDIO_SUBCLASS_UNDEFINED 0x00
// Values of bInterfaceSubClass that tell the three kinds of audio interface apart; the
// class-specific descriptors an interface carries depend on which kind it is.
#define USB_AUDIO_SUBCLASS_AUDIOCONTROL 0x01
#define USB_AUDIO_SUBCLASS_AUDIOSTREAMING 0x02
#define USB_AUDIO_SUBCLASS_MIDISTREAMING 0x03

// bInterfaceProtocol picks the descriptor layouts. 0x00 means the class 1.0 structures below
// apply, and 0x20 means the class 2.0 ones do, so a parser reads this before it interprets any
// class-specific descriptor.
#define USB_AUDIO_PROTOCOL_UNDEFINED 0x00 // class 1.0
#define USB_AUDIO2_PROTOCOL_IP_VERSION_02_00 0x20

// bcdADC is binary-coded decimal, so 0x0100 reads as release 1.00 and 0x0200 as 2.00.
#define USB_AUDIO_BCD_ADC_1_0 0x0100
#define USB_AUDIO_BCD_ADC_2_0 0x0200

// ---- class-specific descriptor types ----------------------------------------------

#define USB_AUDIO_CS_UNDEFINED 0x20
// These are the standard descriptor types with bit 5 set: 0x20 | 0x04 (interface) gives 0x24, and
// 0x20 | 0x05 (endpoint) gives 0x25.
#define USB_AUDIO_CS_DEVICE 0x21
#define USB_AUDIO_CS_CONFIGURATION 0x22
#define USB_AUDIO_CS_STRING 0x23
#define USB_AUDIO_CS_INTERFACE 0x24
#define USB_AUDIO_CS_ENDPOINT 0x25

// Audio-control interface descriptor subtypes, class 1.0.
#define USB_AUDIO_AC_DESCRIPTOR_UNDEFINED 0x00
// Meaningful in bDescriptorSubtype only when bDescriptorType is USB_AUDIO_CS_INTERFACE inside an
// audio-control interface.
#define USB_AUDIO_AC_HEADER 0x01
#define USB_AUDIO_AC_INPUT_TERMINAL 0x02
#define USB_AUDIO_AC_OUTPUT_TERMINAL 0x03
#define USB_AUDIO_AC_MIXER_UNIT 0x04
#define USB_AUDIO_AC_SELECTOR_UNIT 0x05
#define USB_AUDIO_AC_FEATURE_UNIT 0x06
#define USB_AUDIO_AC_PROCESSING_UNIT 0x07
#define USB_AUDIO_AC_EXTENSION_UNIT 0x08

// Audio-control interface descriptor subtypes, class 2.0.
#define USB_AUDIO2_AC_HEADER 0x01
// Codes 0x01 to 0x06 match class 1.0, but from 0x07 on they shift: 0x07 is a processing unit in
// 1.0 and an effect unit here. A parser therefore chooses the table by protocol before switching
// on the subtype.
#define USB_AUDIO2_AC_INPUT_TERMINAL 0x02
#define USB_AUDIO2_AC_OUTPUT_TERMINAL 0x03
#define USB_AUDIO2_AC_MIXER_UNIT 0x04
#define USB_AUDIO2_AC_SELECTOR_UNIT 0x05
#define USB_AUDIO2_AC_FEATURE_UNIT 0x06
#define USB_AUDIO2_AC_EFFECT_UNIT 0x07
#define USB_AUDIO2_AC_PROCESSING_UNIT 0x08
#define USB_AUDIO2_AC_EXTENSION_UNIT 0x09
#define USB_AUDIO2_AC_CLOCK_SOURCE 0x0A
#define USB_AUDIO2_AC_CLOCK_SELECTOR 0x0B
#define USB_AUDIO2_AC_CLOCK_MULTIPLIER 0x0C
#define USB_AUDIO2_AC_SAMPLE_RATE_CONVERTER 0x0D

// Audio-streaming interface descriptor subtypes (both classes; 0x03/0x04 differ).
#define USB_AUDIO_AS_DESCRIPTOR_UNDEFINED 0x00
#define USB_AUDIO_AS_GENERAL 0x01
#define USB_AUDIO_AS_FORMAT_TYPE 0x02
#define USB_AUDIO_AS_FORMAT_SPECIFIC 0x03
#define USB_AUDIO2_AS_ENCODER 0x03
#define USB_AUDIO2_AS_DECODER 0x04

// Class-specific endpoint descriptor subtype.
#define USB_AUDIO_EP_GENERAL 0x01

// ---- formats ------------------------------------------------------------------------

#define USB_AUDIO_FORMAT_TYPE_UNDEFINED 0x00
// The 0x81 to 0x83 extended types exist only in class 2.0 and have the high bit set.
#define USB_AUDIO_FORMAT_TYPE_I 0x01
#define USB_AUDIO_FORMAT_TYPE_II 0x02
#define USB_AUDIO_FORMAT_TYPE_III 0x03
#define USB_AUDIO2_FORMAT_TYPE_IV 0x04
#define USB_AUDIO2_EXT_FORMAT_TYPE_I 0x81
#define USB_AUDIO2_EXT_FORMAT_TYPE_II 0x82
#define USB_AUDIO2_EXT_FORMAT_TYPE_III 0x83

// Class 1.0 wFormatTag values.
#define USB_AUDIO_FORMAT_TYPE_I_UNDEFINED 0x0000
// Class 1.0 names one format per streaming interface, as a single tag in wFormatTag.
#define USB_AUDIO_FORMAT_PCM 0x0001
#define USB_AUDIO_FORMAT_PCM8 0x0002
#define USB_AUDIO_FORMAT_IEEE_FLOAT 0x0003
#define USB_AUDIO_FORMAT_ALAW 0x0004
#define USB_AUDIO_FORMAT_MULAW 0x0005
#define USB_AUDIO_FORMAT_MPEG 0x1001
#define USB_AUDIO_FORMAT_AC3 0x1002
#define USB_AUDIO_FORMAT_IEC1937_AC3 0x2001
#define USB_AUDIO_FORMAT_IEC1937_MPEG1_LAYER1 0x2002

// Class 2.0 bmFormats bits of format type I.
#define USB_AUDIO2_FORMAT_PCM 0x00000001
// Class 2.0 bmFormats is a bitmap, so one interface can offer several formats at once; for
// example, 0x00000005 offers PCM and IEEE float.
#define USB_AUDIO2_FORMAT_PCM8 0x00000002
#define USB_AUDIO2_FORMAT_IEEE_FLOAT 0x00000004
#define USB_AUDIO2_FORMAT_ALAW 0x00000008
#define USB_AUDIO2_FORMAT_MULAW 0x00000010
#define USB_AUDIO2_FORMAT_TYPE_I_RAW_DATA 0x80000000

// ---- terminal types -------------------------------------------------------------------

#define USB_AUDIO_TERMINAL_USB_UNDEFINED 0x0100
// The high byte groups the types: 0x01 is USB, 0x02 input, 0x03 output and 0x06 external. For
// example, headphones (0x0302) fall in the output group.
#define USB_AUDIO_TERMINAL_USB_STREAMING 0x0101
#define USB_AUDIO_TERMINAL_USB_VENDOR_SPECIFIC 0x01FF
#define USB_AUDIO_TERMINAL_INPUT_UNDEFINED 0x0200
#define USB_AUDIO_TERMINAL_MICROPHONE 0x0201
#define USB_AUDIO_TERMINAL_OUTPUT_UNDEFINED 0x0300
#define USB_AUDIO_TERMINAL_SPEAKER 0x0301
#define USB_AUDIO_TERMINAL_HEADPHONES 0x0302
#define USB_AUDIO_TERMINAL_DESKTOP_SPEAKER 0x0304
#define USB_AUDIO_TERMINAL_EXTERNAL_UNDEFINED 0x0600
#define USB_AUDIO_TERMINAL_ANALOG_CONNECTOR 0x0601
#define USB_AUDIO_TERMINAL_DIGITAL_AUDIO_INTERFACE 0x0602
#define USB_AUDIO_TERMINAL_LINE_CONNECTOR 0x0603
#define USB_AUDIO_TERMINAL_SPDIF_INTERFACE 0x0605

// ---- requests -------------------------------------------------------------------------

// bmRequestType values of class requests.
#define USB_AUDIO_REQUEST_TYPE_SET_INTERFACE 0x21
// Bit 7 gives the direction (set means device to host), bits 6:5 = 01 mean class, and the low bits
// give the recipient (1 interface, 2 endpoint). For example, 0xA1 = 1 01 00001 is a class get
// addressed to an interface.
#define USB_AUDIO_REQUEST_TYPE_SET_ENDPOINT 0x22
#define USB_AUDIO_REQUEST_TYPE_GET_INTERFACE 0xA1
#define USB_AUDIO_REQUEST_TYPE_GET_ENDPOINT 0xA2

// Class 1.0 request codes (bit 7 set: get).
#define USB_AUDIO_REQUEST_CODE_UNDEFINED 0x00
// Each get code is its set code with bit 7 added, for example SET_CUR 0x01 and GET_CUR 0x81.
// GET_STAT has no set partner.
#define USB_AUDIO_SET_CUR 0x01
#define USB_AUDIO_GET_CUR 0x81
#define USB_AUDIO_SET_MIN 0x02
#define USB_AUDIO_GET_MIN 0x82
#define USB_AUDIO_SET_MAX 0x03
#define USB_AUDIO_GET_MAX 0x83
#define USB_AUDIO_SET_RES 0x04
#define USB_AUDIO_GET_RES 0x84
#define USB_AUDIO_SET_MEM 0x05
#define USB_AUDIO_GET_MEM 0x85
#define USB_AUDIO_GET_STAT 0xFF

// Class 2.0 request codes (direction from bmRequestType).
#define USB_AUDIO2_CUR 0x01
// A RANGE reply is one of the RANGE_LAYOUT parameter blocks defined at the end of this header,
// which start with wNumSubRanges.
#define USB_AUDIO2_RANGE 0x02
#define USB_AUDIO2_MEM 0x03

// ---- control selectors ------------------------------------------------------------------

// Feature unit (both classes; 0x0B and above only in class 2.0).
#define USB_AUDIO_FU_CONTROL_UNDEFINED 0x00
// A selector maps to bit (selector - 1) of a class 1.0 bmaControls field, and to bit pair
// (selector - 1) of a class 2.0 field. For example, volume (0x02) is bit 1 in 1.0 and
// USB_AUDIO2_CONTROL_BITS(bm, 1), bits 3:2, in 2.0.
#define USB_AUDIO_FU_MUTE_CONTROL 0x01
#define USB_AUDIO_FU_VOLUME_CONTROL 0x02
#define USB_AUDIO_FU_BASS_CONTROL 0x03
#define USB_AUDIO_FU_MID_CONTROL 0x04
#define USB_AUDIO_FU_TREBLE_CONTROL 0x05
#define USB_AUDIO_FU_GRAPHIC_EQUALIZER_CONTROL 0x06
#define USB_AUDIO_FU_AUTOMATIC_GAIN_CONTROL 0x07
#define USB_AUDIO_FU_DELAY_CONTROL 0x08
#define USB_AUDIO_FU_BASS_BOOST_CONTROL 0x09
#define USB_AUDIO_FU_LOUDNESS_CONTROL 0x0A
#define USB_AUDIO2_FU_INPUT_GAIN_CONTROL 0x0B
#define USB_AUDIO2_FU_INPUT_GAIN_PAD_CONTROL 0x0C
#define USB_AUDIO2_FU_PHASE_INVERTER_CONTROL 0x0D
#define USB_AUDIO2_FU_UNDERFLOW_CONTROL 0x0E
#define USB_AUDIO2_FU_OVERFLOW_CONTROL 0x0F
#define USB_AUDIO2_FU_LATENCY_CONTROL 0x10

// Class 1.0 endpoint controls.
#define USB_AUDIO_EP_CONTROL_UNDEFINED 0x00
// Endpoint controls go out with the SET_ENDPOINT or GET_ENDPOINT request types; the
// sampling-frequency value uses the same 3-byte little-endian Hz form as the format descriptors.
#define USB_AUDIO_SAMPLING_FREQ_CONTROL 0x01
#define USB_AUDIO_PITCH_CONTROL 0x02
// Class 1.0 EP_GENERAL bmAttributes bits.
#define USB_AUDIO_EP_ATTR_SAMPLING_FREQ 0x01
// Bit 0 says the endpoint accepts USB_AUDIO_SAMPLING_FREQ_CONTROL and bit 1 says it accepts
// USB_AUDIO_PITCH_CONTROL.
#define USB_AUDIO_EP_ATTR_PITCH 0x02
#define USB_AUDIO_EP_ATTR_MAX_PACKETS_ONLY 0x80

// Class 2.0 clock source, selector and multiplier controls.
#define USB_AUDIO2_CS_CONTROL_UNDEFINED 0x00
// The selector value 0x01 recurs across entity kinds, so its meaning comes from the kind of entity
// the request is addressed to, not from the selector alone.
#define USB_AUDIO2_CS_SAM_FREQ_CONTROL 0x01
#define USB_AUDIO2_CS_CLOCK_VALID_CONTROL 0x02
#define USB_AUDIO2_CX_CLOCK_SELECTOR_CONTROL 0x01
#define USB_AUDIO2_CM_NUMERATOR_CONTROL 0x01
#define USB_AUDIO2_CM_DENOMINATOR_CONTROL 0x02

// Class 2.0 terminal controls.
#define USB_AUDIO2_TE_COPY_PROTECT_CONTROL 0x01
#define USB_AUDIO2_TE_CONNECTOR_CONTROL 0x02
#define USB_AUDIO2_TE_OVERLOAD_CONTROL 0x03
#define USB_AUDIO2_TE_CLUSTER_CONTROL 0x04
#define USB_AUDIO2_TE_UNDERFLOW_CONTROL 0x05
#define USB_AUDIO2_TE_OVERFLOW_CONTROL 0x06
#define USB_AUDIO2_TE_LATENCY_CONTROL 0x07

// Class 2.0 audio-streaming interface and endpoint controls.
#define USB_AUDIO2_AS_ACT_ALT_SETTING_CONTROL 0x01
#define USB_AUDIO2_AS_VAL_ALT_SETTINGS_CONTROL 0x02
#define USB_AUDIO2_AS_AUDIO_DATA_FORMAT_CONTROL 0x03
#define USB_AUDIO2_EP_PITCH_CONTROL 0x01
#define USB_AUDIO2_EP_DATA_OVERRUN_CONTROL 0x02
#define USB_AUDIO2_EP_DATA_UNDERRUN_CONTROL 0x03

// Class 2.0 bmControls: two bits per control, 0b01 readable, 0b11 host
// programmable (0b10 is not a valid combination but devices do send it).
#define USB_AUDIO2_CONTROL_READ 0x1
// READ and WRITE test the two bits of one pair separately, so a device that sends 0b10 shows up as
// write-only rather than being rejected.
#define USB_AUDIO2_CONTROL_WRITE 0x2
// Shifts pair n down to bits 1:0. For example, bm = 0x0B (1011b): n = 0 gives 0x3, readable and
// programmable; n = 1 gives (0x0B >> 2) & 3 = 0x2, the WRITE bit without READ.
#define USB_AUDIO2_CONTROL_BITS(bm, n) (((bm) >> (2 * (n))) & 0x3)

// Clock source bmAttributes.
#define USB_AUDIO2_CLOCK_TYPE_MASK 0x03
// The clock type sits in bits 1:0 and the SOF flag in bit 2 on its own. For example, bmAttributes
// 0x07 is type 0x03 (internal programmable), synced to SOF.
#define USB_AUDIO2_CLOCK_TYPE_EXTERNAL 0x00
#define USB_AUDIO2_CLOCK_TYPE_INTERNAL_FIXED 0x01
#define USB_AUDIO2_CLOCK_TYPE_INTERNAL_VARIABLE 0x02
#define USB_AUDIO2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE 0x03
#define USB_AUDIO2_CLOCK_SYNCED_TO_SOF 0x04

#pragma pack(push, 1)

// ---- class 1.0 descriptors ------------------------------------------------------------

typedef struct _USB_AUDIO_AC_HEADER_DESCRIPTOR {
    // For example, a header naming two streaming interfaces has bLength 10 and fills
    // baInterfaceNr[0] and baInterfaceNr[1].
    UCHAR bLength; // 8 + bInCollection
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    USHORT bcdADC;
    USHORT wTotalLength; // header plus every unit and terminal descriptor
    UCHAR bInCollection;
    // Entry i lies inside the descriptor only when 8 + i < bLength.
    UCHAR baInterfaceNr[1];
} USB_AUDIO_AC_HEADER_DESCRIPTOR, *PUSB_AUDIO_AC_HEADER_DESCRIPTOR;

typedef struct _USB_AUDIO_INPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength; // 12
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bNrChannels;
    USHORT wChannelConfig;
    UCHAR iChannelNames;
    UCHAR iTerminal;
} USB_AUDIO_INPUT_TERMINAL_DESCRIPTOR, *PUSB_AUDIO_INPUT_TERMINAL_DESCRIPTOR;

typedef struct _USB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength; // 9
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    // Units and terminals refer to one another by ID, so the audio path is walked by following
    // bSourceID from an output terminal back toward an input terminal.
    UCHAR bSourceID;
    UCHAR iTerminal;
} USB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR, *PUSB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR;

// bmaControls holds (channels + 1) fields of bControlSize bytes each, master
// channel first, followed by iFeature: bLength = 7 + (channels + 1) * bControlSize.
typedef struct _USB_AUDIO_FEATURE_UNIT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    UCHAR bSourceID;
    // The channel count comes from (bLength - 7) / bControlSize - 1, which requires bControlSize
    // to be nonzero. For example, bLength 10 with bControlSize 1 gives 2 channels.
    UCHAR bControlSize;
    // Channel c's field starts at bmaControls[c * bControlSize], and its bytes are little-endian.
    UCHAR bmaControls[1];
} USB_AUDIO_FEATURE_UNIT_DESCRIPTOR, *PUSB_AUDIO_FEATURE_UNIT_DESCRIPTOR;

// Fixed head; then bNrChannels, wChannelConfig, iChannelNames, bControlSize,
// bmControls, iProcessing and process-specific bytes follow the source list.
typedef struct _USB_AUDIO_PROCESSING_UNIT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    USHORT wProcessType;
    UCHAR bNrInPins;
    // The fields that follow start at byte offset 7 + bNrInPins, so they move with the pin count.
    UCHAR baSourceID[1];
} USB_AUDIO_PROCESSING_UNIT_DESCRIPTOR, *PUSB_AUDIO_PROCESSING_UNIT_DESCRIPTOR;

typedef struct _USB_AUDIO_AS_GENERAL_DESCRIPTOR {
    UCHAR bLength; // 7
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    // Holds the bTerminalID of the terminal this streaming interface is connected to.
    UCHAR bTerminalLink;
    UCHAR bDelay;
    USHORT wFormatTag;
} USB_AUDIO_AS_GENERAL_DESCRIPTOR, *PUSB_AUDIO_AS_GENERAL_DESCRIPTOR;

// Format type I and III share this layout. bSamFreqType 0: a continuous range
// (tLowerSamFreq, tUpperSamFreq; bLength 14); n > 0: n discrete rates (bLength 8 + 3n).
// Rates are 3-byte little-endian Hz.
typedef struct _USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bFormatType;
    UCHAR bNrChannels;
    UCHAR bSubframeSize;
    UCHAR bBitResolution;
    // For example, bSamFreqType 2 listing 44100 Hz and 48000 Hz gives bLength 8 + 6 = 14. The rate
    // is b[0] | b[1] << 8 | b[2] << 16, so 44100 (0x00AC44) is stored as 44 AC 00.
    UCHAR bSamFreqType;
    union {
        struct {
            UCHAR tLowerSamFreq[3];
            UCHAR tUpperSamFreq[3];
        } continuous;
        // Rate i lies inside the descriptor only when 8 + 3 * (i + 1) <= bLength. A one-rate
        // descriptor is 11 bytes, less than the 14 of sizeof, so bLength rather than sizeof bounds
        // any copy.
        UCHAR tSamFreq[1][3];
    } u;
} USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR, *PUSB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR;
typedef USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR USB_AUDIO_FORMAT_TYPE_III_DESCRIPTOR;
typedef USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR* PUSB_AUDIO_FORMAT_TYPE_III_DESCRIPTOR;
// The count of bytes before the union, through bSamFreqType.
#define USB_AUDIO_FORMAT_TYPE_I_FIXED_LENGTH 8

// Standard audio-streaming isochronous endpoint of class 1.0: the USB endpoint
// descriptor with two more bytes.
typedef struct _USB_AUDIO_ENDPOINT_DESCRIPTOR {
    UCHAR bLength; // 9
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
    // These two bytes extend the 7-byte standard endpoint descriptor to 9, so a parser that reads
    // only the standard fields still sees a valid prefix.
    UCHAR bRefresh;
    UCHAR bSynchAddress;
} USB_AUDIO_ENDPOINT_DESCRIPTOR, *PUSB_AUDIO_ENDPOINT_DESCRIPTOR;

typedef struct _USB_AUDIO_ISO_ENDPOINT_DESCRIPTOR {
    UCHAR bLength; // 7
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    // Takes the USB_AUDIO_EP_ATTR_* bits.
    UCHAR bmAttributes;
    UCHAR bLockDelayUnits;
    USHORT wLockDelay;
} USB_AUDIO_ISO_ENDPOINT_DESCRIPTOR, *PUSB_AUDIO_ISO_ENDPOINT_DESCRIPTOR;

// ---- class 2.0 descriptors -------------------------------------------------------------

typedef struct _USB_AUDIO2_AC_HEADER_DESCRIPTOR {
    // There is no interface list here, so the length is fixed. Because bCategory follows bcdADC,
    // wTotalLength sits at offset 6 rather than offset 5 as in the 1.0 header, and reading it
    // means choosing the layout by version first.
    UCHAR bLength; // 9
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    USHORT bcdADC;
    UCHAR bCategory;
    USHORT wTotalLength;
    UCHAR bmControls;
} USB_AUDIO2_AC_HEADER_DESCRIPTOR, *PUSB_AUDIO2_AC_HEADER_DESCRIPTOR;

typedef struct _USB_AUDIO2_CLOCK_SOURCE_DESCRIPTOR {
    UCHAR bLength; // 8
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bClockID;
    UCHAR bmAttributes;
    // Read with USB_AUDIO2_CONTROL_BITS: n = 0 is frequency and n = 1 is validity.
    UCHAR bmControls; // bits 1:0 frequency, 3:2 validity
    UCHAR bAssocTerminal;
    UCHAR iClockSource;
} USB_AUDIO2_CLOCK_SOURCE_DESCRIPTOR, *PUSB_AUDIO2_CLOCK_SOURCE_DESCRIPTOR;

// bmControls and iClockSelector follow the pin list: bLength = 7 + bNrInPins.
typedef struct _USB_AUDIO2_CLOCK_SELECTOR_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bClockID;
    UCHAR bNrInPins;
    // bmControls is at offset 5 + bNrInPins. For example, two pins give bLength 9, with bmControls
    // at byte 7 and iClockSelector at byte 8.
    UCHAR baCSourceID[1];
} USB_AUDIO2_CLOCK_SELECTOR_DESCRIPTOR, *PUSB_AUDIO2_CLOCK_SELECTOR_DESCRIPTOR;

typedef struct _USB_AUDIO2_CLOCK_MULTIPLIER_DESCRIPTOR {
    UCHAR bLength; // 7
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bClockID;
    UCHAR bCSourceID;
    UCHAR bmControls;
    UCHAR iClockMultiplier;
} USB_AUDIO2_CLOCK_MULTIPLIER_DESCRIPTOR, *PUSB_AUDIO2_CLOCK_MULTIPLIER_DESCRIPTOR;

typedef struct _USB_AUDIO2_INPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength; // 17
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    // The bClockID of the clock entity that drives this terminal.
    UCHAR bCSourceID;
    UCHAR bNrChannels;
    ULONG bmChannelConfig;
    UCHAR iChannelNames;
    // Pair n is control selector n + 1. For example, the connector control (0x02) is
    // USB_AUDIO2_CONTROL_BITS(bmControls, 1).
    USHORT bmControls;
    UCHAR iTerminal;
} USB_AUDIO2_INPUT_TERMINAL_DESCRIPTOR, *PUSB_AUDIO2_INPUT_TERMINAL_DESCRIPTOR;

typedef struct _USB_AUDIO2_OUTPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength; // 12
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bSourceID;
    UCHAR bCSourceID;
    USHORT bmControls;
    UCHAR iTerminal;
} USB_AUDIO2_OUTPUT_TERMINAL_DESCRIPTOR, *PUSB_AUDIO2_OUTPUT_TERMINAL_DESCRIPTOR;

// bmaControls holds (channels + 1) 4-byte fields, master first, then iFeature:
// bLength = 6 + 4 * (channels + 1).
typedef struct _USB_AUDIO2_FEATURE_UNIT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    UCHAR bSourceID;
    // For example, two channels give bLength 6 + 12 = 18: [0] is master and [1] and [2] are the
    // channels. The volume pair of channel c is USB_AUDIO2_CONTROL_BITS(bmaControls[c], 1). At
    // offset 5 these ULONGs are unaligned, which the packing permits.
    ULONG bmaControls[1];
} USB_AUDIO2_FEATURE_UNIT_DESCRIPTOR, *PUSB_AUDIO2_FEATURE_UNIT_DESCRIPTOR;

// Fixed head; bNrChannels, bmChannelConfig, iChannelNames, bmControls (2 bytes),
// iProcessing and process-specific bytes follow the source list.
typedef struct _USB_AUDIO2_PROCESSING_UNIT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    USHORT wProcessType;
    UCHAR bNrInPins;
    // As in class 1.0, the fields that follow start at offset 7 + bNrInPins.
    UCHAR baSourceID[1];
} USB_AUDIO2_PROCESSING_UNIT_DESCRIPTOR, *PUSB_AUDIO2_PROCESSING_UNIT_DESCRIPTOR;

typedef struct _USB_AUDIO2_AS_GENERAL_DESCRIPTOR {
    UCHAR bLength; // 16
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalLink;
    UCHAR bmControls;
    UCHAR bFormatType;
    // Takes the USB_AUDIO2_FORMAT_* bits, interpreted according to bFormatType.
    ULONG bmFormats;
    UCHAR bNrChannels;
    ULONG bmChannelConfig;
    UCHAR iChannelNames;
} USB_AUDIO2_AS_GENERAL_DESCRIPTOR, *PUSB_AUDIO2_AS_GENERAL_DESCRIPTOR;

// Format type I and III of class 2.0 share this layout.
typedef struct _USB_AUDIO2_FORMAT_TYPE_I_DESCRIPTOR {
    UCHAR bLength; // 6
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bFormatType;
    // Bytes per sample slot. bBitResolution gives the valid bits inside it, for example 24 bits in
    // a 4-byte subslot.
    UCHAR bSubslotSize;
    UCHAR bBitResolution;
} USB_AUDIO2_FORMAT_TYPE_I_DESCRIPTOR, *PUSB_AUDIO2_FORMAT_TYPE_I_DESCRIPTOR;
typedef USB_AUDIO2_FORMAT_TYPE_I_DESCRIPTOR USB_AUDIO2_FORMAT_TYPE_III_DESCRIPTOR;
typedef USB_AUDIO2_FORMAT_TYPE_I_DESCRIPTOR* PUSB_AUDIO2_FORMAT_TYPE_III_DESCRIPTOR;

typedef struct _USB_AUDIO2_ISO_ENDPOINT_DESCRIPTOR {
    UCHAR bLength; // 8
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bmAttributes;
    // Bit pairs: n = 0 is pitch, n = 1 data overrun and n = 2 data underrun.
    UCHAR bmControls;
    UCHAR bLockDelayUnits;
    USHORT wLockDelay;
} USB_AUDIO2_ISO_ENDPOINT_DESCRIPTOR, *PUSB_AUDIO2_ISO_ENDPOINT_DESCRIPTOR;

// Class 2.0 RANGE parameter blocks: wNumSubRanges then that many triplets.
typedef struct _USB_AUDIO2_RANGE_LAYOUT2 {
    // For 2-byte controls such as volume; a block holds 2 + 6 * wNumSubRanges bytes.
    USHORT wNumSubRanges;
    struct {
        SHORT wMIN;
        SHORT wMAX;
        SHORT wRES;
    } subrange[1];
} USB_AUDIO2_RANGE_LAYOUT2, *PUSB_AUDIO2_RANGE_LAYOUT2;

typedef struct _USB_AUDIO2_RANGE_LAYOUT3 {
    // For 4-byte controls such as sampling frequency; a block holds 2 + 12 * wNumSubRanges bytes.
    // For example, two subranges take 26 bytes.
    USHORT wNumSubRanges;
    struct {
        ULONG dMIN;
        ULONG dMAX;
        ULONG dRES;
    } subrange[1];
} USB_AUDIO2_RANGE_LAYOUT3, *PUSB_AUDIO2_RANGE_LAYOUT3;

#pragma pack(pop)

// These sizes equal the bLength each descriptor declares, so a change in packing fails to build.
// Without pack(1), for example, the 9-byte output terminal would round up to 10.
C_ASSERT(sizeof(USB_AUDIO_INPUT_TERMINAL_DESCRIPTOR) == 12);
C_ASSERT(sizeof(USB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR) == 9);
C_ASSERT(sizeof(USB_AUDIO_AS_GENERAL_DESCRIPTOR) == 7);
// 14 is the continuous-range form only; discrete forms are 8 + 3n bytes.
C_ASSERT(sizeof(USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR) == 14);
C_ASSERT(sizeof(USB_AUDIO_ENDPOINT_DESCRIPTOR) == 9);
C_ASSERT(sizeof(USB_AUDIO_ISO_ENDPOINT_DESCRIPTOR) == 7);
C_ASSERT(offsetof(USB_AUDIO_FEATURE_UNIT_DESCRIPTOR, bmaControls) == 6);
// Together with the 2.0 assertion below, this pins the two different offsets of wTotalLength, 5
// and 6.
C_ASSERT(offsetof(USB_AUDIO_AC_HEADER_DESCRIPTOR, wTotalLength) == 5);
C_ASSERT(sizeof(USB_AUDIO2_AC_HEADER_DESCRIPTOR) == 9);
C_ASSERT(offsetof(USB_AUDIO2_AC_HEADER_DESCRIPTOR, wTotalLength) == 6);
C_ASSERT(sizeof(USB_AUDIO2_CLOCK_SOURCE_DESCRIPTOR) == 8);
C_ASSERT(sizeof(USB_AUDIO2_CLOCK_MULTIPLIER_DESCRIPTOR) == 7);
C_ASSERT(sizeof(USB_AUDIO2_INPUT_TERMINAL_DESCRIPTOR) == 17);
C_ASSERT(sizeof(USB_AUDIO2_OUTPUT_TERMINAL_DESCRIPTOR) == 12);
C_ASSERT(offsetof(USB_AUDIO2_FEATURE_UNIT_DESCRIPTOR, bmaControls) == 5);
C_ASSERT(sizeof(USB_AUDIO2_AS_GENERAL_DESCRIPTOR) == 16);
C_ASSERT(sizeof(USB_AUDIO2_FORMAT_TYPE_I_DESCRIPTOR) == 6);
C_ASSERT(sizeof(USB_AUDIO2_ISO_ENDPOINT_DESCRIPTOR) == 8);
// 14 = 2 + 12, a block with exactly one subrange.
C_ASSERT(sizeof(USB_AUDIO2_RANGE_LAYOUT3) == 14);
