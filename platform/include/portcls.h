// Port-class audio library: descriptors of a miniport's filter (pins, nodes,
// connections, automation tables), property requests, the port, miniport,
// stream, DMA channel and service interfaces, and the adapter entry points.
#pragma once

#include <wdm.h>
#include <punknown.h>
#include <ks.h>
#include <ksmedia.h>

// ---- class and interface identifiers ------------------------------------------

// {B4C90A2A-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_PortWaveCyclic, 0xB4C90A2AL, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A24-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniport, 0xB4C90A24L, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
// {B4C90A25-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPort, 0xB4C90A25L, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {B4C90A26-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPortWaveCyclic, 0xB4C90A26L, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A27-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniportWaveCyclic, 0xB4C90A27L, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9,
            0x11, 0xB5, 0x44);
// {B4C90A28-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28L, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0,
            0xC9, 0x11, 0xB5, 0x44);
// {22C6AC60-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IResourceList, 0x22C6AC60L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
            0xAC, 0xFE);
// {22C6AC61-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IDmaChannel, 0x22C6AC61L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);
// {22C6AC64-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IServiceSink, 0x22C6AC64L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);
// {22C6AC65-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65L, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
            0xAC, 0xFE);
// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0L, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9,
            0x0A, 0xB1, 0xB0);
// {3DD648B8-969F-11D1-95A9-00C04FB925D3}
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8L, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);
// {5DADB7DC-A2CB-4540-A4A8-425EE4AE9051}
DEFINE_GUID(IID_IPinCount, 0x5DADB7DCL, 0xA2CB, 0x4540, 0xA4, 0xA8, 0x42, 0x5E, 0xE4, 0xAE, 0x90,
            0x51);

// ---- automation tables ------------------------------------------------------------

struct _PCPROPERTY_REQUEST;
struct _PCMETHOD_REQUEST;
struct _PCEVENT_REQUEST;
// The handler types name the request structs by tag, declared just above, because each request
// struct defined below points back at its item type while each item type holds one of these
// handlers.
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(struct _PCPROPERTY_REQUEST* PropertyRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(struct _PCMETHOD_REQUEST* MethodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(struct _PCEVENT_REQUEST* EventRequest);

// Verbs a property item declares; the port passes only those to its handler.
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
// Each item flag is the KS verb bit of the same name, so an item's Flags and a request's Verb
// share one bit space and can be tested against each other.
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_SERIALIZERAW KSPROPERTY_TYPE_SERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW KSPROPERTY_TYPE_UNSERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_SERIALIZESIZE KSPROPERTY_TYPE_SERIALIZESIZE
// Combined mask: an item that declares it accepts all three serialization verbs, raw serialize,
// raw unserialize and serialize-size.
#define PCPROPERTY_ITEM_FLAG_SERIALIZE                                                             \
    (PCPROPERTY_ITEM_FLAG_SERIALIZERAW | PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW |                     \
     PCPROPERTY_ITEM_FLAG_SERIALIZESIZE)

// One property: Set and Id identify it, Flags lists the PCPROPERTY_ITEM_FLAG_* verbs it accepts,
// and Handler receives each matching request.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

// Method item flags, taken bit for bit from KSMETHOD_TYPE_*.
#define PCMETHOD_ITEM_FLAG_NONE KSMETHOD_TYPE_NONE
#define PCMETHOD_ITEM_FLAG_READ KSMETHOD_TYPE_READ
#define PCMETHOD_ITEM_FLAG_WRITE KSMETHOD_TYPE_WRITE
#define PCMETHOD_ITEM_FLAG_MODIFY KSMETHOD_TYPE_MODIFY
#define PCMETHOD_ITEM_FLAG_SOURCE KSMETHOD_TYPE_SOURCE
#define PCMETHOD_ITEM_FLAG_BASICSUPPORT KSMETHOD_TYPE_BASICSUPPORT

// Same layout as PCPROPERTY_ITEM (Set, Id, Flags, Handler), with a method handler in the last
// field.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

// Event item flags, taken bit for bit from KSEVENT_TYPE_*.
#define PCEVENT_ITEM_FLAG_ENABLE KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

// Properties, methods and events each have the size of one entry, a count and a pointer; an empty
// list is count 0 with NULL, as the macro below writes for methods and events.
typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

#ifndef SIZEOF_ARRAY
// Element count of an array whose size is known at compile time: a PCPROPERTY_ITEM[3] gives 3,
// while a pointer gives sizeof(pointer) / sizeof(element), not a count, so pass arrays only.
#define SIZEOF_ARRAY(a) (sizeof(a) / sizeof((a)[0]))
#endif

// Defines a const, properties-only automation table. For a PropertyTable of 4 PCPROPERTY_ITEM
// entries it fills PropertyItemSize = sizeof(PCPROPERTY_ITEM), PropertyCount = 4 and Properties =
// the array, then zeros or NULL for methods, events and Reserved; PropertyTable must be an array
// for the count to be right.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                             \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                          \
                                                (ULONG)SIZEOF_ARRAY(PropertyTable),                \
                                                (const PCPROPERTY_ITEM*)PropertyTable,             \
                                                0,                                                 \
                                                0,                                                 \
                                                NULL,                                              \
                                                0,                                                 \
                                                0,                                                 \
                                                NULL,                                              \
                                                0}

// ---- property requests ----------------------------------------------------------------

typedef struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget; // the miniport
    PUNKNOWN MinorTarget; // the stream, for a pin property on an open pin
    ULONG Node;           // ULONG(-1) for the filter or pin itself
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb; // KSPROPERTY_TYPE_*
    // Instance and InstanceSize describe the request's instance data, and Value and ValueSize its
    // value buffer; which of them the handler reads or writes follows from Verb.
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    // The IRP the property request arrived in.
    PIRP Irp;
} PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;

// Unlike a property request, a method request carries no buffers and no IRP, only targets, node,
// item and verb.
typedef struct _PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM* MethodItem;
    ULONG Verb;
} PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;

// EventEntry is an untyped pointer handed to the handler as is; Irp is the IRP the event request
// came in.
typedef struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PVOID EventEntry;
    ULONG Verb;
    PIRP Irp;
} PCEVENT_REQUEST, *PPCEVENT_REQUEST;

// ---- filter description -------------------------------------------------------------------

typedef struct {
    // Instance limits of this pin: across all filters, per filter, and the minimum per filter.
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    // The pin's KS description, held by value inside each entry.
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

// One node of the filter's topology: Flags, an automation table for requests addressed to the
// node, and its Type and Name GUIDs.
typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// Connections use the KS topology connection layout unchanged; PCFILTER_NODE stands for the filter
// itself at either end.
typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

// Node id of the filter itself in a connection.
#define PCFILTER_NODE KSFILTER_NODE

// The whole filter a miniport hands out through GetDescription. Pins and nodes are stepped by
// PinSize and NodeSize, so an entry may be larger than PCPIN_DESCRIPTOR or PCNODE_DESCRIPTOR;
// connections and categories have no size field and are plain arrays of exactly their element
// type.
typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize; // bytes from one pin entry to the next
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize; // bytes from one node entry to the next
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---- interfaces -----------------------------------------------------------------------------

struct IPort;
// Declared ahead so the pointer typedefs below exist before the interfaces; for example,
// IMiniportWaveCyclic::NewStream takes PMINIPORTWAVECYCLICSTREAM, whose interface is defined after
// it.
struct IPortWaveCyclic;
struct IMiniport;
struct IMiniportWaveCyclic;
struct IMiniportWaveCyclicStream;
struct IDmaChannel;
struct IServiceSink;
struct IServiceGroup;
struct IResourceList;
struct IAdapterPowerManagement;
struct IPowerNotify;
typedef IPort* PPORT;
typedef IPortWaveCyclic* PPORTWAVECYCLIC;
typedef IMiniport* PMINIPORT;
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;
typedef IDmaChannel* PDMACHANNEL;
typedef IServiceSink* PSERVICESINK;
typedef IServiceGroup* PSERVICEGROUP;
typedef IResourceList* PRESOURCELIST;
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;
typedef IPowerNotify* PPOWERNOTIFY;
// An incomplete type: the adapter object is only passed along as a pointer and never looked into
// in this header.
typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;

// Hardware resources handed to the start routine.
DECLARE_INTERFACE_(IResourceList, IUnknown) {
    // Count of the entries in the list, in all and of one resource type.
    STDMETHOD_(ULONG, NumberOfEntries)() PURE;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(UCHAR Type) PURE;
};

DECLARE_INTERFACE_(IServiceSink, IUnknown) {
    // The one call through which a sink is asked for service; IServiceGroup derives from it, so a
    // group can stand wherever a PSERVICESINK is expected, including AddMember of another group.
    STDMETHOD_(void, RequestService)() PURE;
};

// Fans a service request out to every member sink.
DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
    // AddMember returns a status and may fail; RemoveMember returns nothing.
    STDMETHOD(AddMember)(PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)() PURE;
    // Delay in 100 ns units; negative is relative, as for kernel timers.
    STDMETHOD_(void, RequestDelayedService)(ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)() PURE;
};

// Registry keys of the port-class library; no interface of this platform hands one out.
struct IRegistryKey;
// An incomplete type, enough for NewRegistryKey's out parameter.
typedef IRegistryKey* PREGISTRYKEY;

DECLARE_INTERFACE_(IPort, IUnknown) {
    // Binds the port to the device object, the IRP, the miniport, the adapter and its resource
    // list.
    STDMETHOD(Init)
    (PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
     PRESOURCELIST ResourceList) PURE;
    STDMETHOD(GetDeviceProperty)
    (DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
     PULONG ResultLength) PURE;
    STDMETHOD(NewRegistryKey)
    (PREGISTRYKEY * OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
     ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
     PULONG Disposition) PURE;
};

DECLARE_INTERFACE_(IPortWaveCyclic, IPort) {
    // The miniport passes a service group here to have the port serve it.
    STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
};

DECLARE_INTERFACE_(IMiniport, IUnknown) {
    // Hands back a pointer to the miniport's PCFILTER_DESCRIPTOR through the out parameter.
    STDMETHOD(GetDescription)(PPCFILTER_DESCRIPTOR * OutFilterDescriptor) PURE;
    // Intersects DataRange for PinId with MatchingDataRange, writes the result into
    // ResultantFormat of OutputBufferLength bytes and its length into ResultantFormatLength.
    STDMETHOD(DataRangeIntersection)
    (ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
     PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};

DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport) {
    // The port arrives typed as IPortWaveCyclic, so the miniport can later call Notify on it.
    STDMETHOD(Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
    // Creates the stream for Pin and DataFormat and returns three objects through out parameters:
    // the stream, its DMA channel and its service group.
    STDMETHOD(NewStream)
    (PMINIPORTWAVECYCLICSTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
     BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL * DmaChannel,
     PSERVICEGROUP * ServiceGroup) PURE;
};

DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown) {
    STDMETHOD(SetFormat)(PKSDATAFORMAT DataFormat) PURE;
    // Returns a ULONG and reports the frame size through FrameSize.
    STDMETHOD_(ULONG, SetNotificationFreq)(ULONG Interval, PULONG FrameSize) PURE;
    STDMETHOD(SetState)(KSSTATE State) PURE;
    STDMETHOD(GetPosition)(PULONG Position) PURE;
    // The position is adjusted in place through the pointer.
    STDMETHOD(NormalizePhysicalPosition)(PLONGLONG PhysicalPosition) PURE;
    STDMETHOD_(void, Silence)(PVOID Buffer, ULONG ByteCount) PURE;
};

DECLARE_INTERFACE_(IDmaChannel, IUnknown) {
    STDMETHOD(AllocateBuffer)(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)() PURE;
    // Three sizes of the buffer: the most that can be allocated, what AllocateBuffer obtained, and
    // the size in use, which SetBufferSize changes.
    STDMETHOD_(ULONG, TransferCount)() PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)() PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)() PURE;
    STDMETHOD_(ULONG, BufferSize)() PURE;
    STDMETHOD_(void, SetBufferSize)(ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)() PURE;
    // The kit declares this slot as returning PHYSICAL_ADDRESS by value. For a
    // member function the Microsoft x64 convention returns a structure through a
    // hidden pointer (after this) and hands the pointer back in RAX; gcc would
    // return the value itself in RAX. This is that convention spelled out.
    STDMETHOD_(PPHYSICAL_ADDRESS, PhysicalAddress)(PPHYSICAL_ADDRESS Address) PURE;
    // Hands out the adapter object as the incomplete PADAPTER_OBJECT.
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)() PURE;
    // Both copies move ByteCount bytes and take Destination first.
    STDMETHOD_(void, CopyTo)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};

DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    // The query methods return a status the adapter can answer with a refusal; PowerChangeState
    // returns nothing.
    STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) PURE;
    STDMETHOD(QueryPowerChangeState)(POWER_STATE NewStateQuery) PURE;
    STDMETHOD(QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};

DECLARE_INTERFACE_(IPowerNotify, IUnknown) {
    // Receives a power state change as a notification, with no status returned.
    STDMETHOD_(void, PowerChangeNotify)(POWER_STATE PowerState) PURE;
};

// ---- adapter driver entry points --------------------------------------------------------------

// The adapter's start routine, called when the device receives IRP_MN_START_DEVICE.
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                     PRESOURCELIST ResourceList);

// Creates an object of a class: a miniport factory has this form.
typedef NTSTATUS (*PFNCREATEINSTANCE)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType);

// Bytes of the functional device object's extension that belong to port class;
// the adapter's own extension bytes follow them.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// Called from DriverEntry with the driver object, its registry path and the adapter's AddDevice
// routine.
EXTERN_C NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject,
                                            PUNICODE_STRING RegistryPathName,
                                            PDRIVER_ADD_DEVICE AddDevice);
// StartDevice runs when the device receives IRP_MN_START_DEVICE. The first
// PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of the extension belong to port class, so on a 64-bit
// build (64 * 8 = 512) the adapter's own bytes begin at offset 512.
EXTERN_C NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject,
                                     PDEVICE_OBJECT PhysicalDeviceObject,
                                     PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                     ULONG DeviceExtensionSize);
// Creates a port of ClassId, such as CLSID_PortWaveCyclic.
EXTERN_C NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
EXTERN_C NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);
// Registers Unknown under Name as a subdevice of DeviceObject.
EXTERN_C NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
// Registers an object that implements IAdapterPowerManagement; pvContext1 is passed untyped.
EXTERN_C NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
// Creates a service group; OuterUnknown is the aggregating object, if any.
EXTERN_C NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
// Hands an IRP of the device to port class for dispatch.
EXTERN_C NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
