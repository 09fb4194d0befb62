// Kernel Streaming core definitions: identifiers of properties, methods and
// events, data formats and ranges, pin descriptors, topology connections and
// the property sets every KS filter answers.
#pragma once

#include <ntdef.h>

// A GUID's value as a constant initializer list: STATIC_<name> spells the
// fields, so static tables can hold GUID values without a dynamic initializer.
#define STATICGUIDOF(guid) STATIC_##guid
// Defines the GUID <name> from its STATIC_<name> field list.
#define PLAT_DEFINE_STATIC_GUID(name) PLAT_DEFINE_GUID_FIELDS_(name, STATIC_##name)
// Receives the pasted STATIC_ name as a variadic argument, by which time it has expanded into its
// eleven fields; these reach DEFINE_GUID as separate arguments. Handing STATIC_##name straight to
// DEFINE_GUID would give it only two.
#define PLAT_DEFINE_GUID_FIELDS_(name, ...) DEFINE_GUID(name, __VA_ARGS__)

// ---- identifiers -----------------------------------------------------------

typedef struct {
    // The LONGLONG member gives 8-byte alignment; the fields take 16 + 4 + 4 = 24 bytes, as
    // asserted below.
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;

// Properties, methods, events, pin interfaces and mediums share this layout: Set names the set by
// GUID, Id picks the item within it, and Flags carries the request type bits below.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY;
typedef KSIDENTIFIER KSMETHOD, *PKSMETHOD;
typedef KSIDENTIFIER KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

C_ASSERT(sizeof(KSIDENTIFIER) == 24);

// Request type bits for KSPROPERTY.Flags: GET and SET read or write a value, and the support types
// ask about the property rather than its value.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET 0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET 0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW 0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW 0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE 0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000
// Marks a request addressed to a node, which then carries a node id as in KSP_NODE.
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

#define KSMETHOD_TYPE_NONE 0x00000000
#define KSMETHOD_TYPE_READ 0x00000001
#define KSMETHOD_TYPE_WRITE 0x00000002
#define KSMETHOD_TYPE_MODIFY 0x00000003
#define KSMETHOD_TYPE_SOURCE 0x00000004
// SEND has the same value as READ, so a switch over method types cannot list both.
#define KSMETHOD_TYPE_SEND 0x00000001
#define KSMETHOD_TYPE_SETSUPPORT 0x00000100
#define KSMETHOD_TYPE_BASICSUPPORT 0x00000200
#define KSMETHOD_TYPE_TOPOLOGY 0x10000000

#define KSEVENT_TYPE_ENABLE 0x00000001
#define KSEVENT_TYPE_ONESHOT 0x00000002
#define KSEVENT_TYPE_ENABLEBUFFERED 0x00000004
#define KSEVENT_TYPE_SETSUPPORT 0x00000100
#define KSEVENT_TYPE_BASICSUPPORT 0x00000200
#define KSEVENT_TYPE_QUERYBUFFER 0x00000400
#define KSEVENT_TYPE_TOPOLOGY 0x10000000

// A property addressed to a pin or to a node of the filter.
typedef struct {
    // The property comes first, so a handler can read the buffer's start as a plain KSPROPERTY
    // before looking at PinId; 24 + 4 + 4 makes 32 bytes.
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;

typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;

// Node id of the filter itself in topology connections.
#define KSFILTER_NODE ((ULONG)-1)
// Same value as KSFILTER_NODE, 0xFFFFFFFF; code comparing a node id cannot tell the two apart.
#define KSALL_NODES ((ULONG)-1)

// ---- property descriptions (basic support) ----------------------------------

typedef struct {
    // 4 + 4 + 24 + 4 + 4 = 40 bytes. MembersListCount counts the member lists after this header,
    // each led by a KSPROPERTY_MEMBERSHEADER; DescriptionSize is the byte size of the whole reply.
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;

// MembersFlags values telling how the members after a header are given: plain ranges, stepped
// ranges, or a list of values.
#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003

#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM 0x00000004

typedef struct {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

// Both views share the same 8 bytes; the reader picks one by the property's value type.
typedef union {
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

// SteppingDelta and Reserved precede the bounds: 4 + 4 + 8 = 16 bytes.
typedef struct {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

C_ASSERT(sizeof(KSPROPERTY_DESCRIPTION) == 40);
C_ASSERT(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);
C_ASSERT(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// Value types named in KSPROPERTY_DESCRIPTION.PropTypeSet.Id (the VARENUM codes).
#ifndef VT_EMPTY
#define VT_EMPTY 0
#define VT_I2 2
#define VT_I4 3
#define VT_BOOL 11
#define VT_I1 16
#define VT_UI1 17
#define VT_UI2 18
#define VT_UI4 19
#define VT_I8 20
#define VT_UI8 21
#endif

// {97E99BA0-BDEA-11CF-A5D6-28DB04C10000}
DEFINE_GUID(KSPROPTYPESETID_General, 0x97E99BA0L, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04,
            0xC1, 0x00, 0x00);

// ---- lists and counts ----------------------------------------------------------

typedef struct {
    // A list reply is this header followed by Count items. Size includes the header, so three
    // 16-byte connections give Size 8 + 48 = 56.
    ULONG Size; // bytes, this header included
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

typedef struct {
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

// ---- data formats and ranges ---------------------------------------------------

typedef union {
    // 4 * 4 + 3 * 16 = 64 bytes. FormatSize counts the whole format, including any block that
    // follows as the Specifier dictates, so a format with SPECIFIER_NONE has FormatSize 64.
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

C_ASSERT(sizeof(KSDATAFORMAT) == 64);

// Flags bit saying an attribute list follows the format or range.
#define KSDATAFORMAT_ATTRIBUTES 0x00000002
#define KSDATARANGE_ATTRIBUTES 0x00000002
#define KSDATARANGE_REQUIRED_ATTRIBUTES 0x00000004

// {00000000-0000-0000-0000-000000000000}: matches any major format, subformat or specifier.
DEFINE_GUID(KSDATAFORMAT_TYPE_WILDCARD, 0x00000000L, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_WILDCARD, 0x00000000L, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WILDCARD, 0x00000000L, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00);
// {0F6417D6-C318-11D0-A43F-00A0C9223196}: a format with no further format block.
#define STATIC_KSDATAFORMAT_SPECIFIER_NONE                                                         \
    0x0F6417D6L, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
// Expands to an inline constexpr GUID built from the fields above;
// STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE) gives the same fields for a static initializer.
PLAT_DEFINE_STATIC_GUID(KSDATAFORMAT_SPECIFIER_NONE);

// ---- pins ------------------------------------------------------------------------

typedef enum {
    // Numbering starts at 1, IN 1 and OUT 2, so a zeroed field matches neither.
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT,
} KSPIN_DATAFLOW,
    *PKSPIN_DATAFLOW;

typedef enum {
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE,
} KSPIN_COMMUNICATION,
    *PKSPIN_COMMUNICATION;

// {1A8766A0-62CE-11CF-A5D6-28DB04C10000}
DEFINE_GUID(KSINTERFACESETID_Standard, 0x1A8766A0L, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04,
            0xC1, 0x00, 0x00);
typedef enum {
    // Interface ids within KSINTERFACESETID_Standard, counted from 0: streaming 0, looped 1,
    // control 2.
    KSINTERFACE_STANDARD_STREAMING,
    KSINTERFACE_STANDARD_LOOPED_STREAMING,
    KSINTERFACE_STANDARD_CONTROL,
} KSINTERFACE_STANDARD;

// {4747B320-62CE-11CF-A5D6-28DB04C10000}
DEFINE_GUID(KSMEDIUMSETID_Standard, 0x4747B320L, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1,
            0x00, 0x00);
#define KSMEDIUM_TYPE_ANYINSTANCE 0
#define KSMEDIUM_STANDARD_DEVIO KSMEDIUM_TYPE_ANYINSTANCE

// Each count gives the length of the array beside it. ConstrainedDataRangesCount shares its bytes
// with Reserved, so zeroing Reserved also clears the count.
typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
typedef const KSPIN_DESCRIPTOR* PCKSPIN_DESCRIPTOR;

// ---- topology --------------------------------------------------------------------

typedef struct {
    // Connects pin FromNodePin of node FromNode to pin ToNodePin of node ToNode; a node of
    // KSFILTER_NODE means one of the filter's own pins.
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

// ---- stream state ------------------------------------------------------------------

typedef enum {
    // Numbered 0 to 3 from STOP to RUN.
    KSSTATE_STOP,
    KSSTATE_ACQUIRE,
    KSSTATE_PAUSE,
    KSSTATE_RUN,
} KSSTATE,
    *PKSSTATE;

// ---- standard property sets ----------------------------------------------------------

// {8C134960-51AD-11CF-878A-94F801C10000}
DEFINE_GUID(KSPROPSETID_Pin, 0x8C134960L, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00,
            0x00);
typedef enum {
    // Ids count from 0 by position, so CTYPES is 1 and PROPOSEDATAFORMAT 14; an entry added
    // anywhere but the end shifts every id after it.
    KSPROPERTY_PIN_CINSTANCES,
    KSPROPERTY_PIN_CTYPES,
    KSPROPERTY_PIN_DATAFLOW,
    KSPROPERTY_PIN_DATARANGES,
    KSPROPERTY_PIN_DATAINTERSECTION,
    KSPROPERTY_PIN_INTERFACES,
    KSPROPERTY_PIN_MEDIUMS,
    KSPROPERTY_PIN_COMMUNICATION,
    KSPROPERTY_PIN_GLOBALCINSTANCES,
    KSPROPERTY_PIN_NECESSARYINSTANCES,
    KSPROPERTY_PIN_PHYSICALCONNECTION,
    KSPROPERTY_PIN_CATEGORY,
    KSPROPERTY_PIN_NAME,
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT,
} KSPROPERTY_PIN;

// {720D4AC0-7533-11D0-A5D6-28DB04C10000}
DEFINE_GUID(KSPROPSETID_Topology, 0x720D4AC0L, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1,
            0x00, 0x00);
typedef enum {
    KSPROPERTY_TOPOLOGY_CATEGORIES,
    KSPROPERTY_TOPOLOGY_NODES,
    KSPROPERTY_TOPOLOGY_CONNECTIONS,
    KSPROPERTY_TOPOLOGY_NAME,
} KSPROPERTY_TOPOLOGY;

// {1D58C920-AC9B-11CF-A5D6-28DB04C10000}
DEFINE_GUID(KSPROPSETID_Connection, 0x1D58C920L, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1,
            0x00, 0x00);
typedef enum {
    // Positional as well: STATE is 0 and DATAFORMAT 2.
    KSPROPERTY_CONNECTION_STATE,
    KSPROPERTY_CONNECTION_PRIORITY,
    KSPROPERTY_CONNECTION_DATAFORMAT,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT,
    KSPROPERTY_CONNECTION_ACQUIREORDERING,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX,
    KSPROPERTY_CONNECTION_STARTAT,
} KSPROPERTY_CONNECTION;

// {1464EDA5-6A8F-11D1-9AA7-00A0C9223196}
DEFINE_GUID(KSPROPSETID_General, 0x1464EDA5L, 0x6A8F, 0x11D1, 0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22,
            0x31, 0x96);
typedef enum {
    KSPROPERTY_GENERAL_COMPONENTID,
} KSPROPERTY_GENERAL;

// Four 16-byte GUIDs and two ULONGs: 64 + 8 = 72 bytes.
typedef struct {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;

C_ASSERT(sizeof(KSCOMPONENTID) == 72);

// ---- categories -------------------------------------------------------------------------

// {DDA54A40-1E4C-11D1-A050-405705C10000}
DEFINE_GUID(KSCATEGORY_TOPOLOGY, 0xDDA54A40L, 0x1E4C, 0x11D1, 0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1,
            0x00, 0x00);

// ---- device I/O ---------------------------------------------------------------------

#ifndef FILE_DEVICE_KS
#define FILE_DEVICE_KS 0x0000002f
#endif
// CTL_CODE packs (device << 16) | (access << 14) | (function << 2) | method. With FILE_DEVICE_KS
// 0x2F and METHOD_NEITHER 3, this gives 0x002F0003. METHOD_NEITHER hands the caller's buffers
// through as raw pointers.
#define IOCTL_KS_PROPERTY CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_ENABLE_EVENT CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_DISABLE_EVENT CTL_CODE(FILE_DEVICE_KS, 0x002, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_METHOD CTL_CODE(FILE_DEVICE_KS, 0x003, METHOD_NEITHER, FILE_ANY_ACCESS)
// The stream codes require file access: write is 0x2F << 16 | 2 << 14 | 4 << 2 | 3 = 0x002F8013,
// and read works out to 0x002F4017.
#define IOCTL_KS_WRITE_STREAM CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS)
#define IOCTL_KS_READ_STREAM CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS)
#define IOCTL_KS_RESET_STATE CTL_CODE(FILE_DEVICE_KS, 0x006, METHOD_NEITHER, FILE_ANY_ACCESS)

// ---- pin creation -----------------------------------------------------------------------

// The reference string of a pin create: the file name starts with "\" and
// this text, and the KSPIN_CONNECT with its data format follows.
#define KSSTRING_Pin u"{146F1A80-4791-11D0-A5D6-28DB04C10000}"
// A braced GUID string: 36 characters plus two braces.
#define KSSTRING_Pin_Chars 38

typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

#define KSPRIORITY_NORMAL 0x40000000

typedef struct {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    // PinId is the index of the pin type in the filter, as counted by KSPROPERTY_PIN_CTYPES.
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;

// ---- streaming ------------------------------------------------------------------------------

typedef struct {
    // Time is scaled by Numerator / Denominator.
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;

typedef struct {
    // Size is this header's own size, FrameExtent the bytes the buffer at Data can hold, and
    // DataUsed the bytes of valid data. On a 64-bit build the fields end at 52 bytes, and Reserved
    // makes the size 56 explicitly.
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
#if defined(_WIN64) || defined(__LP64__)
    ULONG Reserved;
#endif
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;

// OptionsFlags bit marking the last buffer of a stream.
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200

// The input of IOCTL_KS_RESET_STATE.
typedef enum { KSRESET_BEGIN, KSRESET_END } KSRESET;

#ifdef _WINDOWS_
// User mode (ksuser.dll): opens a pin of the filter with the connection and
// the data format that follows it; a Win32 error code.
EXTERN_C DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect,
                                  ACCESS_MASK DesiredAccess, PHANDLE ConnectionHandle);
#endif
