// CUSBCL: descriptors, configuration, pipes and URB submission for one device.
#include "usbcl.h"

#include "driver/trace.h"

namespace {

// Used when Initialize is given an irpPoolSize of 0. The pool is only a starting stock: AcquireIrp
// allocates more when it runs dry, and ReleaseIrp adds those to the pool too.
const ULONG kDefaultIrpPoolSize = 10;
// 18 bytes is the size of a standard USB device descriptor and 9 the fixed configuration
// descriptor header. 4 is the smallest string descriptor 0 that carries a language ID: 2 header
// bytes plus one 16-bit ID.
const ULONG kDeviceDescriptorLength = 18;
const ULONG kConfigurationHeaderLength = 9;
const ULONG kLanguageHeaderLength = 4;

// Bytes a USBD_INTERFACE_INFORMATION with that many pipes occupies.
ULONG InterfaceInfoSize(ULONG pipes) {
    // Pipes is the trailing array, so the size is everything up to Pipes plus one
    // USBD_PIPE_INFORMATION per pipe. InterfaceInfoSize(0) is the bare header, which
    // CopyInterfaceInfo treats as the smallest acceptable Length.
    return (ULONG)(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) +
                   pipes * sizeof(USBD_PIPE_INFORMATION));
}

// Bytes an isochronous URB with that many packets occupies.
ULONG IsoUrbSize(ULONG packets) {
    // Same layout rule for isochronous URBs: the fixed part up to IsoPacket plus one packet
    // descriptor per packet. AllocateIsoUrb zeroes and declares only this many bytes of the
    // lookaside entry.
    return (ULONG)(FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket) +
                   packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
}

} // namespace

// The allocation function is non-throwing. On pool failure it returns NULL, so the new-expression
// yields NULL without running the constructor, and callers must test the result. Zeroing means any
// member the constructor does not set starts at zero.
void* CUSBCL::operator new(size_t size) noexcept {
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, size, USBCL_POOL_TAG);
    if (p)
        RtlZeroMemory(p, size);
    return p;
}

// Must pair with operator new because the memory came from ExAllocatePoolWithTag with
// USBCL_POOL_TAG.
void CUSBCL::operator delete(void* p) {
    if (p)
        ExFreePoolWithTag(p, USBCL_POOL_TAG);
}

// Only sets up locks, lists and lookaside lists. No device I/O happens until Initialize supplies
// the lower device object.
CUSBCL::CUSBCL()
    : isHighSpeed(FALSE), configurationDescriptor(NULL), lowerDevice(NULL),
      configurationHandle(NULL), interfaceCount(0), interfaceInfo(NULL), languageIds(NULL),
      configurationLength(0) {
    RtlZeroMemory(&deviceDescriptor, sizeof(deviceDescriptor));
    RtlZeroMemory(&busInterface, sizeof(busInterface));
    KeInitializeSpinLock(&irpPoolLock);
    KeInitializeMutex(&selectionMutex, 0);
    InitializeListHead(&irpPool);
    // Both lookaside lists hand out fixed-size entries: one UrbContext each, and
    // USBCL_ISO_URB_SIZE bytes for each isochronous URB.
    ExInitializeNPagedLookasideList(&urbContextPool, NULL, NULL, 0, sizeof(UrbContext),
                                    USBCL_POOL_TAG, 0);
    ExInitializeNPagedLookasideList(&isoUrbPool, NULL, NULL, 0, USBCL_ISO_URB_SIZE, USBCL_POOL_TAG,
                                    0);
}

// Frees the IRPs currently linked in irpPool; an IRP out on a transfer comes back to that list
// through ReleaseIrp in UrbCompletion. Then it releases the descriptor and interface buffers and
// drops the bus interface reference taken by GetBusInterface.
CUSBCL::~CUSBCL() {
    while (!IsListEmpty(&irpPool)) {
        PLIST_ENTRY entry = RemoveHeadList(&irpPool);
        // Pooled IRPs are linked through Tail.Overlay.ListEntry, the same field ReleaseIrp inserts
        // and AcquireIrp removes, so CONTAINING_RECORD recovers the IRP.
        IoFreeIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
    }
    FreeInterfaceInfo();
    if (configurationDescriptor)
        ExFreePoolWithTag(configurationDescriptor, USBCL_POOL_TAG);
    configurationDescriptor = NULL;
    if (languageIds)
        ExFreePoolWithTag(languageIds, USBCL_POOL_TAG);
    languageIds = NULL;
    // The bus driver counts references on the interface it handed out.
    if (busInterface.InterfaceDereference)
        busInterface.InterfaceDereference(busInterface.BusContext);
    RtlZeroMemory(&busInterface, sizeof(busInterface));
    ExDeleteNPagedLookasideList(&urbContextPool);
    ExDeleteNPagedLookasideList(&isoUrbPool);
}

// interfaceCount must match the length of the interfaceInfo array, since ConfigurationRequest sets
// both. Slots left NULL by a failed copy are skipped. Both are reset so later lookups see no
// interfaces.
void CUSBCL::FreeInterfaceInfo() {
    if (interfaceInfo) {
        for (LONG i = 0; i < interfaceCount; ++i) {
            if (interfaceInfo[i])
                ExFreePoolWithTag(interfaceInfo[i], USBCL_POOL_TAG);
        }
        ExFreePoolWithTag(interfaceInfo, USBCL_POOL_TAG);
    }
    interfaceInfo = NULL;
    interfaceCount = 0;
}

// Out-of-range i or no configuration gives NULL, as does a slot whose copy failed. The returned
// pointer stays valid only until ConfigurationRequest or SelectAlternate replaces that slot.
PUSBD_INTERFACE_INFORMATION CUSBCL::GetInterfaceInfo(LONG i) const {
    if (!interfaceInfo || i < 0 || i >= interfaceCount)
        return NULL;
    return interfaceInfo[i];
}

// ---- start-up ------------------------------------------------------------------

NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT lower, ULONG irpPoolSize) {
    // Order matters: lowerDevice must be set before the IRP pool, which uses its StackSize, and
    // before any descriptor read, because SubmitUrb sends every URB to it. A failure after the
    // pool is built returns with the pool and earlier results left for the destructor to free.
    TraceEvents(TRACE_LEVEL_FLOW, "lowerDevice %p irpPoolSize %u", (void*)lower, irpPoolSize);
    if (!lower) {
        TraceEvents(TRACE_LEVEL_ERROR, "no lower device");
        return STATUS_INVALID_PARAMETER;
    }
    lowerDevice = lower;

    // 1. IRP pool; a failed allocation only makes the pool smaller.
    ULONG count = irpPoolSize ? irpPoolSize : kDefaultIrpPoolSize;
    // Example: if 2 of 10 IoAllocateIrp calls fail, the loop goes on and the pool starts with 8.
    for (ULONG i = 0; i < count; ++i) {
        PIRP irp = IoAllocateIrp(lowerDevice->StackSize, FALSE);
        if (!irp) {
            TraceEvents(TRACE_LEVEL_WARNING, "IRP %u of %u not allocated", i, count);
            continue;
        }
        // ReleaseIrp is the only way into the pool, so start-up IRPs and those allocated later by
        // AcquireIrp share one path.
        ReleaseIrp(irp);
    }

    // 2. and 3. Bus interface and speed.
    NTSTATUS status = GetBusInterface();
    if (!NT_SUCCESS(status))
        return status;
    // The V1 query is used only for the speed and drops its reference at once. The V2 interface
    // kept by GetBusInterface is the one QueryCurrentFrame uses.
    status = QueryDeviceSpeed();
    if (!NT_SUCCESS(status))
        return status;

    // 4. Device descriptor.
    status =
        ReadWholeDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, &deviceDescriptor, kDeviceDescriptorLength);
    if (!NT_SUCCESS(status))
        return status;
    // ReadWholeDescriptor already guarantees all 18 bytes arrived; this checks the device's own
    // fields. For example, a reply with bLength 12, or a type other than device, is rejected as
    // STATUS_DEVICE_DATA_ERROR.
    if (deviceDescriptor.bLength < kDeviceDescriptorLength ||
        deviceDescriptor.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE) {
        TraceEvents(TRACE_LEVEL_ERROR, "malformed device descriptor: bLength %u type %u",
                    deviceDescriptor.bLength, deviceDescriptor.bDescriptorType);
        return STATUS_DEVICE_DATA_ERROR;
    }

    // 5. Configuration descriptor: the header tells the length of the whole set.
    USB_CONFIGURATION_DESCRIPTOR header;
    // wTotalLength below bLength is rejected, since the whole set must at least hold its own
    // header.
    RtlZeroMemory(&header, sizeof(header));
    status =
        ReadWholeDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, kConfigurationHeaderLength);
    if (!NT_SUCCESS(status))
        return status;
    if (header.bLength < kConfigurationHeaderLength ||
        header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        header.wTotalLength < header.bLength) {
        TraceEvents(TRACE_LEVEL_ERROR,
                    "malformed configuration header: bLength %u type %u wTotalLength %u",
                    header.bLength, header.bDescriptorType, header.wTotalLength);
        return STATUS_DEVICE_DATA_ERROR;
    }
    ULONG total = header.wTotalLength;
    // Frees a buffer from an earlier Initialize before replacing it. configurationLength is
    // cleared so it never describes a buffer that is not there.
    if (configurationDescriptor)
        ExFreePoolWithTag(configurationDescriptor, USBCL_POOL_TAG);
    configurationLength = 0;
    configurationDescriptor =
        (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPoolNx, total, USBCL_POOL_TAG);
    if (!configurationDescriptor) {
        TraceEvents(TRACE_LEVEL_ERROR, "no pool for %u configuration bytes", total);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(configurationDescriptor, total);
    // The full read must return exactly total bytes. ValidateConfiguration then rechecks the
    // header, because the second read may carry a different wTotalLength. For example, a first
    // header saying 32 and a full read whose header says 34 is rejected.
    status = ReadWholeDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, configurationDescriptor, total);
    if (NT_SUCCESS(status))
        status = ValidateConfiguration((const UCHAR*)configurationDescriptor, total);
    // On any failure the buffer is freed and the pointer cleared, so CreateInterfaceList and
    // ConfigurationRequest find no descriptor and refuse to run.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(configurationDescriptor, USBCL_POOL_TAG);
        configurationDescriptor = NULL;
        return status;
    }
    // Set only after validation, so a nonzero configurationLength always means a validated buffer
    // of that length.
    configurationLength = total;

    // 6. String descriptor 0: the language IDs. Without it the device cannot start.
    UCHAR languageHeader[kLanguageHeaderLength] = {0, 0, 0, 0};
    // Only the 4-byte start is read first, to learn bLength. For example, a device with two
    // language IDs reports bLength 6.
    status = ReadWholeDescriptor(USB_STRING_DESCRIPTOR_TYPE, languageHeader, kLanguageHeaderLength);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "no string descriptor 0: %08x", (unsigned)status);
        return status;
    }
    ULONG languageLength = languageHeader[0];
    // After the 2-byte header the descriptor holds 16-bit language IDs, so bLength must be even.
    // For example, 5 is rejected and 6 holds two IDs.
    if (languageLength < kLanguageHeaderLength || (languageLength & 1) != 0 ||
        languageHeader[1] != USB_STRING_DESCRIPTOR_TYPE) {
        TraceEvents(TRACE_LEVEL_ERROR, "malformed string descriptor 0: bLength %u type %u",
                    languageLength, languageHeader[1]);
        return STATUS_DEVICE_DATA_ERROR;
    }
    if (languageIds)
        ExFreePoolWithTag(languageIds, USBCL_POOL_TAG);
    languageIds = (PUSB_STRING_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPoolNx, languageLength,
                                                                USBCL_POOL_TAG);
    if (!languageIds) {
        TraceEvents(TRACE_LEVEL_ERROR, "no pool for the language IDs");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(languageIds, languageLength);
    // The full-length read must return every byte. The bLength recheck catches a device whose
    // second answer disagrees with the first.
    status = ReadWholeDescriptor(USB_STRING_DESCRIPTOR_TYPE, languageIds, languageLength);
    if (NT_SUCCESS(status) && languageIds->bLength != languageLength) {
        TraceEvents(TRACE_LEVEL_ERROR, "string descriptor 0 changed bLength to %u",
                    languageIds->bLength);
        status = STATUS_NOT_SUPPORTED;
    }
    // On failure the partial buffer is freed, so languageIds is either NULL or a complete
    // descriptor of the checked length.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(languageIds, USBCL_POOL_TAG);
        languageIds = NULL;
        return status;
    }
    TraceEvents(TRACE_LEVEL_FLOW, "started: VID %04x PID %04x, %s speed, %u configuration bytes",
                deviceDescriptor.idVendor, deviceDescriptor.idProduct,
                isHighSpeed ? "high" : "full", total);
    return STATUS_SUCCESS;
}

// Walks the whole descriptor set once so that later parsing never leaves the buffer:
// every descriptor is at least 2 bytes, ends inside the buffer, interface and endpoint
// descriptors are complete, and every interface has the endpoints it declares.
NTSTATUS CUSBCL::ValidateConfiguration(const UCHAR* buffer, ULONG length) {
    // Checks that length is at least 9, bLength is at least 9, the type is configuration, and
    // wTotalLength (little-endian at bytes 2 and 3) equals the buffer length. The walk below then
    // covers exactly the bytes that were read.
    if (length < kConfigurationHeaderLength || buffer[0] < kConfigurationHeaderLength ||
        buffer[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE || ReadLe16(buffer + 2) != length) {
        TraceEvents(TRACE_LEVEL_ERROR, "configuration header does not describe %u bytes", length);
        return STATUS_DEVICE_DATA_ERROR;
    }
    ULONG offset = 0;
    ULONG declaredEndpoints = 0;
    ULONG foundEndpoints = 0;
    bool inInterface = false;
    // Each step reads bLength and type at the current offset and advances by bLength. Since
    // bLength is at least 2, offset strictly grows and the loop ends.
    while (offset < length) {
        if (length - offset < 2) {
            TraceEvents(TRACE_LEVEL_ERROR, "stray byte at offset %u", offset);
            return STATUS_DEVICE_DATA_ERROR;
        }
        ULONG bLength = buffer[offset];
        UCHAR type = buffer[offset + 1];
        // Example: with 5 bytes left, a descriptor claiming bLength 7 would end past the buffer
        // and fails. bLength 0 would stall the walk, and 1 would overlap the next header.
        if (bLength < 2 || bLength > length - offset) {
            TraceEvents(TRACE_LEVEL_ERROR, "descriptor at offset %u: bLength %u of %u left", offset,
                        bLength, length - offset);
            return STATUS_DEVICE_DATA_ERROR;
        }
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                TraceEvents(TRACE_LEVEL_ERROR, "truncated interface descriptor at offset %u",
                            offset);
                return STATUS_DEVICE_DATA_ERROR;
            }
            // The previous interface's endpoint count is checked when the next interface begins;
            // more endpoints than declared pass, fewer fail. For example, an interface declaring 2
            // endpoints that is followed by another interface after only 1 endpoint is rejected.
            if (inInterface && foundEndpoints < declaredEndpoints) {
                TraceEvents(TRACE_LEVEL_ERROR, "interface before offset %u lacks %u endpoints",
                            offset, declaredEndpoints - foundEndpoints);
                return STATUS_DEVICE_DATA_ERROR;
            }
            inInterface = true;
            // Byte 4 of an interface descriptor is bNumEndpoints; the size check above keeps it
            // inside the buffer.
            declaredEndpoints = buffer[offset + 4];
            foundEndpoints = 0;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            if (bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
                TraceEvents(TRACE_LEVEL_ERROR, "truncated endpoint descriptor at offset %u",
                            offset);
                return STATUS_DEVICE_DATA_ERROR;
            }
            // Endpoints seen before the first interface are counted but never compared, because
            // the count is reset when an interface starts.
            ++foundEndpoints;
        }
        offset += bLength;
    }
    // The last interface has no following interface to trigger the check, so the check runs once
    // after the walk.
    if (inInterface && foundEndpoints < declaredEndpoints) {
        TraceEvents(TRACE_LEVEL_ERROR, "last interface lacks %u endpoints",
                    declaredEndpoints - foundEndpoints);
        return STATUS_DEVICE_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion and leaves the IRP to
// QueryBusInterface, which reads its status and frees it. The event is signalled in every case,
// pended or not.
NTSTATUS CUSBCL::QueryCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUSBCL::QueryBusInterface(USHORT size, USHORT version, PINTERFACE target) {
    if (!lowerDevice)
        return STATUS_INVALID_DEVICE_STATE;
    PIRP irp = IoAllocateIrp(lowerDevice->StackSize, FALSE);
    if (!irp) {
        TraceEvents(TRACE_LEVEL_ERROR, "no IRP for the interface query");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // PnP IRPs must start with STATUS_NOT_SUPPORTED, so a driver that does not handle the query
    // leaves that status in place.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    stack->Parameters.QueryInterface.Size = size;
    stack->Parameters.QueryInterface.Version = version;
    // The bus driver fills target in place. On success it holds a reference that has to be dropped
    // through its InterfaceDereference.
    stack->Parameters.QueryInterface.Interface = target;
    stack->Parameters.QueryInterface.InterfaceSpecificData = NULL;
    IoSetCompletionRoutine(irp, QueryCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IofCallDriver(lowerDevice, irp);
    // The event lives on this stack; waiting here when the call pended keeps it alive until
    // QueryCompletion signals it. Either way the final status is read from the IRP, which the
    // completion routine left unfinished.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS CUSBCL::GetBusInterface() {
    TraceEvents(TRACE_LEVEL_FLOW, "USBDI version 2");
    // A second query must not leak the reference the first one took.
    if (busInterface.InterfaceDereference)
        busInterface.InterfaceDereference(busInterface.BusContext);
    // Zeroed before the query so a failed query cannot leave half-filled function pointers that
    // the destructor or QueryCurrentFrame would call.
    RtlZeroMemory(&busInterface, sizeof(busInterface));
    NTSTATUS status = QueryBusInterface((USHORT)sizeof(USB_BUS_INTERFACE_USBDI_V2),
                                        USB_BUSIF_USBDI_VERSION_2, (PINTERFACE)&busInterface);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "bus interface query failed: %08x", (unsigned)status);
        // Zeroed again on failure, so no InterfaceDereference runs for a reference that was never
        // taken, and QueryCurrentFrame reports no bus interface.
        RtlZeroMemory(&busInterface, sizeof(busInterface));
    }
    return status;
}

NTSTATUS CUSBCL::QueryDeviceSpeed() {
    TraceEvents(TRACE_LEVEL_FLOW, "USBDI version 1");
    USB_BUS_INTERFACE_USBDI_V1 v1;
    RtlZeroMemory(&v1, sizeof(v1));
    NTSTATUS status = QueryBusInterface((USHORT)sizeof(USB_BUS_INTERFACE_USBDI_V1),
                                        USB_BUSIF_USBDI_VERSION_1, (PINTERFACE)&v1);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "speed query failed: %08x", (unsigned)status);
        return status;
    }
    // A missing IsDeviceHighSpeed pointer counts as full speed. isHighSpeed later decides whether
    // TransferAsync rounds isochronous packet counts to whole frames.
    isHighSpeed = (v1.IsDeviceHighSpeed && v1.IsDeviceHighSpeed(v1.BusContext)) ? TRUE : FALSE;
    if (v1.InterfaceDereference)
        v1.InterfaceDereference(v1.BusContext);
    TraceEvents(TRACE_LEVEL_FLOW, "high speed: %u", isHighSpeed);
    return STATUS_SUCCESS;
}

// Synchronous GET_DESCRIPTOR through SubmitUrb, so it needs PASSIVE_LEVEL. The bus driver rewrites
// TransferBufferLength with the bytes actually returned, and that is what bytesReturned receives;
// on failure it receives 0.
NTSTATUS CUSBCL::ReadDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer,
                                ULONG length, PULONG bytesReturned) {
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type,
                                 index, languageId, buffer, NULL, length, NULL);
    NTSTATUS status = SubmitUrb(&urb);
    ULONG got = urb.UrbControlDescriptorRequest.TransferBufferLength;
    if (bytesReturned)
        *bytesReturned = NT_SUCCESS(status) ? got : 0;
    TraceEvents(TRACE_LEVEL_FLOW, "type %u index %u language %04x: %u of %u bytes", type, index,
                languageId, NT_SUCCESS(status) ? got : 0, length);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "descriptor type %u index %u failed: %08x (URB %08x)", type,
                    index, (unsigned)status, (unsigned)urb.UrbHeader.Status);
    }
    return status;
}

// Descriptor index 0, language 0, read in full: a shorter reply is STATUS_NOT_SUPPORTED.
NTSTATUS CUSBCL::ReadWholeDescriptor(UCHAR type, PVOID buffer, ULONG length) {
    ULONG got = 0;
    // Example: asking for 9 configuration bytes and getting 8 succeeds at the bus but becomes
    // STATUS_NOT_SUPPORTED, so Initialize never parses a partly filled buffer.
    NTSTATUS status = ReadDescriptor(type, 0, 0, buffer, length, &got);
    if (NT_SUCCESS(status) && got != length) {
        TraceEvents(TRACE_LEVEL_ERROR, "descriptor type %u: %u of %u bytes", type, got, length);
        status = STATUS_NOT_SUPPORTED;
    }
    return status;
}

// ---- configuration ---------------------------------------------------------------

PUSBD_INTERFACE_LIST_ENTRY CUSBCL::CreateInterfaceList(LONG* count) {
    // count is written even on failure, so a caller reading it after a NULL return sees 0.
    if (count)
        *count = 0;
    if (!configurationDescriptor) {
        TraceEvents(TRACE_LEVEL_ERROR, "no configuration descriptor");
        return NULL;
    }
    ULONG interfaces = configurationDescriptor->bNumInterfaces;
    // One extra zeroed entry ends the list with a NULL InterfaceDescriptor.
    // USBD_CreateConfigurationRequestEx and the entry count in ConfigurationRequest rely on that
    // terminator.
    ULONG bytes = (interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    PUSBD_INTERFACE_LIST_ENTRY list =
        (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, USBCL_POOL_TAG);
    if (!list) {
        TraceEvents(TRACE_LEVEL_ERROR, "no pool for %u list entries", interfaces + 1);
        return NULL;
    }
    RtlZeroMemory(list, bytes);
    LONG listed = 0;
    // Searches the stored descriptor for interface number i with alternate setting 0; a missing
    // one is skipped and the list stays packed. For example, bNumInterfaces 3 with interface 1
    // missing gives entries for 0 and 2, count 2, then zero entries. The list is tagged pool
    // memory.
    for (ULONG i = 0; i < interfaces; ++i) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
            configurationDescriptor, configurationDescriptor, (LONG)i, 0, -1, -1, -1);
        if (!descriptor) {
            TraceEvents(TRACE_LEVEL_WARNING, "interface %u has no alternate setting 0", i);
            continue;
        }
        list[listed++].InterfaceDescriptor = descriptor;
    }
    if (count)
        *count = listed;
    TraceEvents(TRACE_LEVEL_FLOW, "%d of %u interfaces listed", listed, interfaces);
    return list;
}

// Copies exactly Length bytes into a new tagged allocation owned by interfaceInfo; *copy stays
// NULL on any failure.
NTSTATUS CUSBCL::CopyInterfaceInfo(const USBD_INTERFACE_INFORMATION* source, ULONG room,
                                   PUSBD_INTERFACE_INFORMATION* copy) {
    *copy = NULL;
    ULONG length = source->Length;
    // The length and pipe count come back from the bus driver: both must fit the
    // room the request had and each other before anything is copied or walked.
    if (length < InterfaceInfoSize(0) || length > room ||
        source->NumberOfPipes > (length - InterfaceInfoSize(0)) / sizeof(USBD_PIPE_INFORMATION)) {
        TraceEvents(TRACE_LEVEL_ERROR, "interface information: Length %u, %u pipes, room %u",
                    length, source->NumberOfPipes, room);
        return STATUS_DEVICE_DATA_ERROR;
    }
    // Example: a Length equal to InterfaceInfoSize(2) leaves room for exactly 2 pipes, so
    // NumberOfPipes 3 was rejected above. Since Length is also capped by room, the copy never
    // reads past the URB.
    PUSBD_INTERFACE_INFORMATION p =
        (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPoolNx, length, USBCL_POOL_TAG);
    if (!p) {
        TraceEvents(TRACE_LEVEL_ERROR, "no pool for %u bytes of interface information", length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(p, source, length);
    *copy = p;
    return STATUS_SUCCESS;
}

// Selects the configuration described by list, which must end with a NULL InterfaceDescriptor.
// count is how many leading entries have interface information to keep.
NTSTATUS CUSBCL::ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY list, LONG count) {
    TraceEvents(TRACE_LEVEL_FLOW, "%d interfaces", count);
    if (!configurationDescriptor) {
        TraceEvents(TRACE_LEVEL_ERROR, "no configuration descriptor");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!list || count < 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "bad interface list");
        return STATUS_INVALID_PARAMETER;
    }
    LONG entries = 0;
    // Counts entries up to the terminator so count cannot exceed the list. For example, a list
    // from CreateInterfaceList with count 2 has 2 entries before its zeros.
    while (list[entries].InterfaceDescriptor)
        ++entries;
    if (count > entries) {
        TraceEvents(TRACE_LEVEL_ERROR, "count %d but the list holds %d entries", count, entries);
        return STATUS_INVALID_PARAMETER;
    }

    // USBD_CreateConfigurationRequestEx builds the URB and points each list[i].Interface at that
    // interface's information inside the URB.
    PURB urb = USBD_CreateConfigurationRequestEx(configurationDescriptor, list);
    if (!urb) {
        TraceEvents(TRACE_LEVEL_ERROR, "no configuration request");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SubmitUrb(urb);
    // On failure the previous configuration handle and interface copies stay as they were.
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "select configuration failed: %08x (URB %08x)",
                    (unsigned)status, (unsigned)urb->UrbHeader.Status);
        ExFreePool(urb);
        return status;
    }

    // From here the old copies are freed, so any pipe pointer obtained from FindPipe before this
    // call no longer points at live data and must be looked up again.
    FreeInterfaceInfo();
    configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    if (count > 0) {
        ULONG bytes = (ULONG)count * sizeof(PUSBD_INTERFACE_INFORMATION);
        interfaceInfo = (PUSBD_INTERFACE_INFORMATION*)ExAllocatePoolWithTag(NonPagedPoolNx, bytes,
                                                                            USBCL_POOL_TAG);
        // A failure here leaves interfaceInfo NULL and interfaceCount 0, while configurationHandle
        // already holds the new handle.
        if (!interfaceInfo) {
            TraceEvents(TRACE_LEVEL_ERROR, "no pool for the interface array");
            ExFreePool(urb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(interfaceInfo, bytes);
    }
    // The count is set before the copies. A copy that fails breaks the loop and leaves later slots
    // NULL, which GetInterfaceInfo returns and SelectAlternate and FindPipe skip.
    interfaceCount = count;

    // The interface information entries follow each other inside the URB; each
    // one's room ends where the URB ends.
    const UCHAR* urbEnd = (const UCHAR*)urb + urb->UrbHeader.Length;
    for (LONG i = 0; i < count; ++i) {
        PUSBD_INTERFACE_INFORMATION source = list[i].Interface;
        const UCHAR* at = (const UCHAR*)source;
        // A pointer outside this URB cannot be interface information built for it, so it is
        // refused before anything is read through it.
        if (!source || at < (const UCHAR*)urb || at >= urbEnd) {
            TraceEvents(TRACE_LEVEL_ERROR, "entry %d has no interface information", i);
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = CopyInterfaceInfo(source, (ULONG)(urbEnd - at), &interfaceInfo[i]);
        if (!NT_SUCCESS(status))
            break;
        TraceEvents(TRACE_LEVEL_FLOW, "interface %u alternate %u: %u pipes",
                    interfaceInfo[i]->InterfaceNumber, interfaceInfo[i]->AlternateSetting,
                    interfaceInfo[i]->NumberOfPipes);
    }
    // The URB is freed on every path after submission; the copies made above do not point into it.
    ExFreePool(urb);
    return status;
}

// Finds the stored slot by bInterfaceNumber rather than by index, then builds a SELECT_INTERFACE
// URB sized for the new setting's endpoint count.
NTSTATUS CUSBCL::SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) {
    TraceEvents(TRACE_LEVEL_FLOW, "interface %u alternate %u", interfaceNumber, alternateSetting);
    LONG slot = -1;
    for (LONG i = 0; i < interfaceCount; ++i) {
        if (interfaceInfo[i] && interfaceInfo[i]->InterfaceNumber == interfaceNumber) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        TraceEvents(TRACE_LEVEL_ERROR, "interface %u is not configured", interfaceNumber);
        return STATUS_INVALID_PARAMETER;
    }
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        USBD_ParseConfigurationDescriptorEx(configurationDescriptor, configurationDescriptor,
                                            interfaceNumber, alternateSetting, -1, -1, -1);
    if (!descriptor) {
        TraceEvents(TRACE_LEVEL_ERROR, "interface %u has no alternate setting %u", interfaceNumber,
                    alternateSetting);
        return STATUS_INVALID_PARAMETER;
    }

    // Example: a setting with 2 endpoints needs InterfaceInfoSize(2), and the URB is the part
    // before Interface plus that. With 0 endpoints the sum can fall below
    // sizeof(_URB_SELECT_INTERFACE), because that structure already holds one pipe entry.
    ULONG pipes = descriptor->bNumEndpoints;
    ULONG infoSize = InterfaceInfoSize(pipes);
    ULONG urbSize = (ULONG)FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface) + infoSize;
    // Never smaller than the structure itself, so every named field lies inside.
    ULONG allocation = urbSize < sizeof(struct _URB_SELECT_INTERFACE)
                           ? (ULONG)sizeof(struct _URB_SELECT_INTERFACE)
                           : urbSize;
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, allocation, USBCL_POOL_TAG);
    if (!urb) {
        TraceEvents(TRACE_LEVEL_ERROR, "no pool for a select-interface URB");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, allocation);
    // The header declares urbSize, the length for this pipe count, even when the allocation is
    // larger.
    urb->UrbHeader.Length = (USHORT)urbSize;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    // The handle comes from the last successful ConfigurationRequest.
    urb->UrbSelectInterface.ConfigurationHandle = configurationHandle;
    urb->UrbSelectInterface.Interface.Length = (USHORT)infoSize;
    urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
    urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;

    NTSTATUS status = SubmitUrb(urb);
    if (NT_SUCCESS(status)) {
        PUSBD_INTERFACE_INFORMATION copy = NULL;
        // The room passed is the whole allocation past Interface, so a Length the bus driver wrote
        // up to the end of the buffer is still accepted.
        status = CopyInterfaceInfo(
            &urb->UrbSelectInterface.Interface,
            allocation - (ULONG)FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface), &copy);
        if (NT_SUCCESS(status)) {
            // The old copy is replaced only after the new one succeeded; on failure the slot keeps
            // the previous setting's information.
            ExFreePoolWithTag(interfaceInfo[slot], USBCL_POOL_TAG);
            interfaceInfo[slot] = copy;
        }
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, "select interface failed: %08x (URB %08x)", (unsigned)status,
                    (unsigned)urb->UrbHeader.Status);
    }
    ExFreePoolWithTag(urb, USBCL_POOL_TAG);
    return status;
}

// Returns a pointer into the stored interface copies, not a copy of its own. It stays valid until
// ConfigurationRequest or SelectAlternate frees that interface's copy. It returns NULL, with a
// warning traced, when no configured pipe has the address.
PUSBD_PIPE_INFORMATION CUSBCL::FindPipe(UCHAR endpointAddress) {
    PUSBD_PIPE_INFORMATION found = NULL;
    for (LONG i = 0; i < interfaceCount; ++i) {
        PUSBD_INTERFACE_INFORMATION info = interfaceInfo[i];
        if (!info)
            continue;
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            if (info->Pipes[p].EndpointAddress == endpointAddress) {
                found = &info->Pipes[p];
                break;
            }
        }
    }
    if (!found)
        TraceEvents(TRACE_LEVEL_WARNING, "no pipe for endpoint %02x", endpointAddress);
    return found;
}

// ---- control requests -------------------------------------------------------------

NTSTATUS CUSBCL::ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                USHORT wLength, PVOID buffer) {
    TraceEvents(TRACE_LEVEL_CONTROL, "type %02x request %02x value %04x index %04x length %u",
                bmRequestType, bRequest, wValue, wIndex, wLength);
    // Bits 5 and 6 give the request type and bits 0 to 4 the recipient. Standard (0x00) and
    // reserved (0x60) types are refused, leaving class (0x20) and vendor (0x40). Recipients above
    // 3 are refused, so the table index stays in 0 to 3.
    UCHAR type = bmRequestType & 0x60;
    UCHAR recipient = bmRequestType & 0x1F;
    if (type == 0x00 || type == 0x60 || recipient > 3 || (wLength != 0 && !buffer)) {
        TraceEvents(TRACE_LEVEL_ERROR, "refused: type %02x recipient %u length %u buffer %p", type,
                    recipient, wLength, buffer);
        return STATUS_INVALID_PARAMETER;
    }
    static const USHORT classFunctions[4] = {URB_FUNCTION_CLASS_DEVICE,
                                             URB_FUNCTION_CLASS_INTERFACE,
                                             URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
    static const USHORT vendorFunctions[4] = {
        URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT,
        URB_FUNCTION_VENDOR_OTHER};
    // Example: bmRequestType 0xC1 gives type 0x40 and recipient 1, hence
    // URB_FUNCTION_VENDOR_INTERFACE. Its set bit 7 makes it an IN transfer below.
    USHORT function = type == 0x20 ? classFunctions[recipient] : vendorFunctions[recipient];

    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    urb.UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    urb.UrbHeader.Function = function;
    // Only bit 7 decides the direction here; type and recipient travel in the URB function, so
    // RequestTypeReservedBits stays 0.
    urb.UrbControlVendorClassRequest.TransferFlags =
        (bmRequestType & 0x80) ? USBD_TRANSFER_DIRECTION_IN : 0;
    urb.UrbControlVendorClassRequest.TransferBufferLength = wLength;
    // A zero-length request sends no buffer even if one was passed; a nonzero length without a
    // buffer was refused above.
    urb.UrbControlVendorClassRequest.TransferBuffer = wLength ? buffer : NULL;
    urb.UrbControlVendorClassRequest.TransferBufferMDL = NULL;
    urb.UrbControlVendorClassRequest.UrbLink = NULL;
    urb.UrbControlVendorClassRequest.RequestTypeReservedBits = 0;
    urb.UrbControlVendorClassRequest.Request = bRequest;
    urb.UrbControlVendorClassRequest.Value = wValue;
    urb.UrbControlVendorClassRequest.Index = wIndex;
    NTSTATUS status = SubmitUrb(&urb);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "request %02x failed: %08x (URB %08x)", bRequest,
                    (unsigned)status, (unsigned)urb.UrbHeader.Status);
    }
    return status;
}

// Checks arguments and hands off to ReadDescriptor. bytesReturned is zeroed first so a refused
// call still reports 0.
NTSTATUS CUSBCL::GetStringDescriptor(UCHAR index, USHORT languageId, PVOID buffer, ULONG length,
                                     PULONG bytesReturned) {
    TraceEvents(TRACE_LEVEL_FLOW, "index %u language %04x length %u", index, languageId, length);
    if (bytesReturned)
        *bytesReturned = 0;
    if (!buffer) {
        TraceEvents(TRACE_LEVEL_ERROR, "no buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A setup packet's wLength is 16 bits, so longer requests are refused before any URB is built;
    // for example, 65536 fails.
    if (length > 0xFFFF) {
        TraceEvents(TRACE_LEVEL_ERROR, "length %u exceeds a control transfer", length);
        return STATUS_INVALID_PARAMETER;
    }
    return ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, buffer, length,
                          bytesReturned);
}

// Shared body of ResetPipe and AbortPipe. It waits through SubmitUrb, so it refuses above
// PASSIVE_LEVEL with its own status before SubmitUrb would.
static NTSTATUS PipeRequest(CUSBCL* self, PUSBD_PIPE_INFORMATION pipe, USHORT function) {
    if (!pipe || !pipe->PipeHandle) {
        TraceEvents(TRACE_LEVEL_ERROR, "no pipe");
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        TraceEvents(TRACE_LEVEL_ERROR, "called at IRQL %u", (unsigned)KeGetCurrentIrql());
        return STATUS_UNSUCCESSFUL;
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    // Only the header and PipeHandle are set. The handle comes from interface information stored
    // by ConfigurationRequest or SelectAlternate.
    urb.UrbHeader.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbHeader.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipe->PipeHandle;
    NTSTATUS status = self->SubmitUrb(&urb);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "endpoint %02x function %04x failed: %08x (URB %08x)",
                    pipe->EndpointAddress, function, (unsigned)status,
                    (unsigned)urb.UrbHeader.Status);
    }
    return status;
}

NTSTATUS CUSBCL::ResetPipe(PUSBD_PIPE_INFORMATION pipe) {
    TraceEvents(TRACE_LEVEL_FLOW, "pipe %p", (void*)pipe);
    return PipeRequest(this, pipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

NTSTATUS CUSBCL::AbortPipe(PUSBD_PIPE_INFORMATION pipe) {
    TraceEvents(TRACE_LEVEL_FLOW, "pipe %p", (void*)pipe);
    return PipeRequest(this, pipe, URB_FUNCTION_ABORT_PIPE);
}

// ---- submission ---------------------------------------------------------------------

NTSTATUS CUSBCL::SubmitUrb(PURB urb) {
    // Sends one URB and waits for it. Only the URB pointer travels, in Argument1 of the next stack
    // location, so the caller keeps ownership and reads the bus driver's results in the URB
    // afterwards.
    if (!urb || !lowerDevice) {
        TraceEvents(TRACE_LEVEL_ERROR, "no URB or no lower device");
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // A wait above PASSIVE_LEVEL would deadlock or bug-check.
        TraceEvents(TRACE_LEVEL_ERROR, "synchronous URB at IRQL %u", (unsigned)KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_STATE;
    }
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    RtlZeroMemory(&ioStatus, sizeof(ioStatus));
    // TRUE builds an IRP_MJ_INTERNAL_DEVICE_CONTROL request, which URB submission uses. The I/O
    // manager frees this IRP on completion after copying its status to ioStatus and signalling the
    // event.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lowerDevice, NULL, 0,
                                             NULL, 0, TRUE, &event, &ioStatus);
    if (!irp) {
        TraceEvents(TRACE_LEVEL_ERROR, "no IRP");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IofCallDriver(lowerDevice, irp);
    // When the call did not pend, the returned status is already final and ioStatus is not read.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    TraceEvents(TRACE_LEVEL_DATA, "function %04x: %08x, URB status %08x", urb->UrbHeader.Function,
                (unsigned)status, (unsigned)urb->UrbHeader.Status);
    return status;
}

// After the STATUS_SUCCESS return, UrbCompletion owns the URB and context and frees both; the
// lower driver's result arrives only through the callback. Only a failure before sending leaves
// them with the caller.
NTSTATUS CUSBCL::SubmitUrbAsync(PURB urb, UrbContext* urbContext) {
    if (!urb || !urbContext || !lowerDevice) {
        TraceEvents(TRACE_LEVEL_ERROR, "no URB, context or lower device");
        return STATUS_INVALID_PARAMETER;
    }
    urbContext->urb = urb;
    urbContext->owner = this;
    // For isochronous URBs bufferLength records the submitted length. UrbCompletion uses it as the
    // capacity against which returned packet offsets are checked.
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER)
        urbContext->bufferLength = urb->UrbIsochronousTransfer.TransferBufferLength;
    PIRP irp = AcquireIrp();
    if (!irp) {
        TraceEvents(TRACE_LEVEL_ERROR, "no IRP");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = urb;
    // The completion routine runs on success, error and cancel, so the URB, context and IRP come
    // back in each case.
    IoSetCompletionRoutine(irp, UrbCompletion, urbContext, TRUE, TRUE, TRUE);
    IofCallDriver(lowerDevice, irp);
    return STATUS_SUCCESS;
}

// Called from UrbCompletion before the URB is freed; it only reads the URB.
void CUSBCL::TraceFailedUrb(PURB urb) {
    TraceEvents(TRACE_LEVEL_ERROR, "URB function %04x status %08x", urb->UrbHeader.Function,
                (unsigned)urb->UrbHeader.Status);
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        struct _URB_ISOCH_TRANSFER* iso = &urb->UrbIsochronousTransfer;
        TraceEvents(TRACE_LEVEL_ERROR, "pipe %p flags %x length %u start %u packets %u errors %u",
                    iso->PipeHandle, iso->TransferFlags, iso->TransferBufferLength, iso->StartFrame,
                    iso->NumberOfPackets, iso->ErrorCount);
        ULONG packets = iso->NumberOfPackets;
        // Capped so the loop stays within the packet descriptors an isochronous URB can hold,
        // whatever NumberOfPackets says.
        if (packets > USBCL_MAX_ISO_PACKETS)
            packets = USBCL_MAX_ISO_PACKETS;
        for (ULONG i = 0; i < packets; ++i) {
            TraceEvents(TRACE_LEVEL_ERROR, "packet %u offset %u status %08x", i,
                        iso->IsoPacket[i].Offset, (unsigned)iso->IsoPacket[i].Status);
        }
        // For a rejected start frame, the bus's current frame is logged next to StartFrame. This
        // needs the V2 bus interface; without it nothing more is traced.
        if (urb->UrbHeader.Status == USBD_STATUS_BAD_START_FRAME) {
            ULONG frame = 0;
            if (NT_SUCCESS(QueryCurrentFrame(&frame)))
                TraceEvents(TRACE_LEVEL_ERROR, "current frame %u", frame);
        }
    } else if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        struct _URB_BULK_OR_INTERRUPT_TRANSFER* bulk = &urb->UrbBulkOrInterruptTransfer;
        TraceEvents(TRACE_LEVEL_ERROR, "pipe %p flags %x length %u", bulk->PipeHandle,
                    bulk->TransferFlags, bulk->TransferBufferLength);
    }
}

namespace {

// The packet count of a completed isochronous URB, cut to what the URB holds.
ULONG IsoPacketCount(const struct _URB_ISOCH_TRANSFER* iso) {
    // Same cap as in TraceFailedUrb, with a trace when the reported count exceeds it.
    ULONG packets = iso->NumberOfPackets;
    if (packets > USBCL_MAX_ISO_PACKETS) {
        TraceEvents(TRACE_LEVEL_ERROR, "%u packets in a %u-packet URB", packets,
                    USBCL_MAX_ISO_PACKETS);
        packets = USBCL_MAX_ISO_PACKETS;
    }
    return packets;
}

// Offsets and lengths come back from the bus driver: a packet that would reach
// beyond the submitted buffer, or whose data would not fit once the packets
// before it are moved together, is dropped (traced).
bool IsoInPacketFits(ULONG i, ULONG offset, ULONG length, ULONG capacity, ULONG total) {
    // The offset check comes first so capacity - offset cannot wrap. total never exceeds capacity,
    // because every kept packet passed the last test. Example: capacity 1000 and total 900 reject
    // a 150-byte packet even if offset + 150 fits.
    if (offset > capacity || length > capacity - offset || length > capacity - total) {
        TraceEvents(TRACE_LEVEL_ERROR, "packet %u offset %u length %u outside %u bytes", i, offset,
                    length, capacity);
        return false;
    }
    return true;
}

} // namespace

// Moves the data of short IN packets together at the start of the buffer.
ULONG CUSBCL::CompactIsoIn(PURB urb, ULONG capacity) {
    // Returns the bytes kept. Example: capacity 1000, packet 0 at offset 0 with 100 bytes, packet
    // 1 at offset 192 with 150 bytes; packet 1 moves to offset 100 and the result is 250.
    // RtlMoveMemory handles overlapping source and target.
    struct _URB_ISOCH_TRANSFER* iso = &urb->UrbIsochronousTransfer;
    PUCHAR data = (PUCHAR)iso->TransferBuffer;
    // An MDL-only buffer is mapped into system space; if that mapping fails, the function returns
    // 0 and nothing moves.
    if (!data && iso->TransferBufferMDL)
        data = (PUCHAR)MmGetSystemAddressForMdlSafe(iso->TransferBufferMDL, NormalPagePriority);
    ULONG packets = IsoPacketCount(iso);
    if (!data)
        return 0;
    ULONG total = 0;
    for (ULONG i = 0; i < packets; ++i) {
        ULONG offset = iso->IsoPacket[i].Offset;
        ULONG length = iso->IsoPacket[i].Length;
        if (!IsoInPacketFits(i, offset, length, capacity, total))
            continue;
        if (offset != total && length != 0)
            RtlMoveMemory(data + total, data + offset, length);
        total += length;
    }
    return total;
}

// The same packets as CompactIsoIn takes, left where they are: the caller reads
// them in place, so the data moves once, into its final place.
ULONG CUSBCL::RecordIsoIn(PURB urb, ULONG capacity, IsoInPackets* out) {
    struct _URB_ISOCH_TRANSFER* iso = &urb->UrbIsochronousTransfer;
    // recorded is set even when nothing is kept, so the caller can tell this path from
    // CompactIsoIn; a count of 0 with a result of 0 means no data.
    out->recorded = TRUE;
    out->count = 0;
    ULONG packets = IsoPacketCount(iso);
    if (!iso->TransferBuffer && !iso->TransferBufferMDL)
        return 0;
    ULONG total = 0;
    for (ULONG i = 0; i < packets; ++i) {
        ULONG offset = iso->IsoPacket[i].Offset;
        ULONG length = iso->IsoPacket[i].Length;
        // Zero-length packets are left out of the list, whereas CompactIsoIn walks them and adds
        // nothing.
        if (length == 0 || !IsoInPacketFits(i, offset, length, capacity, total))
            continue;
        out->packet[out->count].offset = offset;
        out->packet[out->count].length = length;
        out->count++;
        total += length;
    }
    return total;
}

// Completion routines can run at DISPATCH_LEVEL, which is why this one does no synchronous URB
// work and only reads, frees and calls back.
NTSTATUS CUSBCL::UrbCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    UrbContext* urbContext = (UrbContext*)context;
    CUSBCL* self = urbContext->owner;
    PURB urb = urbContext->urb;
    // The IRP status decides success; the URB's own status is only traced on failure.
    NTSTATUS status = irp->IoStatus.Status;
    USHORT function = urb->UrbHeader.Function;
    bool isochronous = function == URB_FUNCTION_ISOCH_TRANSFER;

    ULONG bytesTransferred = 0;
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "IRP failed: %08x", (unsigned)status);
        self->TraceFailedUrb(urb);
    } else if (isochronous) {
        // OUT reports the submitted length. IN reports only the bytes the packets actually
        // carried, either recorded in place or compacted to the front.
        if (!(urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN))
            bytesTransferred = urb->UrbIsochronousTransfer.TransferBufferLength;
        else if (urbContext->packetsOut)
            bytesTransferred =
                self->RecordIsoIn(urb, urbContext->bufferLength, urbContext->packetsOut);
        else
            bytesTransferred = self->CompactIsoIn(urb, urbContext->bufferLength);
    } else {
        switch (function) {
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            bytesTransferred = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            break;
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
            bytesTransferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
            break;
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            bytesTransferred = urb->UrbControlDescriptorRequest.TransferBufferLength;
            break;
        default:
            break;
        }
    }

    // OnUrbComplete sees the URB and context before either is freed.
    self->OnUrbComplete(status, urb, urbContext);

    // Each URB goes back to the allocator it came from: isochronous URBs to the lookaside list,
    // bulk URBs to pool.
    if (isochronous)
        ExFreeToNPagedLookasideList(&self->isoUrbPool, urb);
    else
        ExFreePool(urb);
    urbContext->urb = NULL;

    // Everything goes back before the callback: once it has run, the caller may
    // stop its stream and destroy this object.
    UrbCallback callback = urbContext->callback;
    PVOID callbackContext = urbContext->callbackContext;
    if (urbContext->bounceBuffer)
        ExFreePool(urbContext->bounceBuffer);
    ExFreeToNPagedLookasideList(&self->urbContextPool, urbContext);
    self->ReleaseIrp(irp);
    // The callback gets only the values saved above, since urbContext is already back in its
    // lookaside list and the IRP back in the pool. That IRP is reused rather than completed, hence
    // STATUS_MORE_PROCESSING_REQUIRED below.
    if (callback)
        callback(status, bytesTransferred, callbackContext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Accepts 1 to USBCL_MAX_ISO_PACKETS; for example, 0 fails and 1 passes.
NTSTATUS CUSBCL::CheckIsoPacketCount(ULONG packets) {
    if (packets == 0 || packets > USBCL_MAX_ISO_PACKETS) {
        TraceEvents(TRACE_LEVEL_ERROR, "%u packets: an isochronous URB holds 1 to %u", packets,
                    USBCL_MAX_ISO_PACKETS);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Returns NULL with the reason in *status when status is non-null. A returned URB comes from
// isoUrbPool and goes back through FreeIsoUrb or UrbCompletion.
PURB CUSBCL::AllocateIsoUrb(ULONG packets, NTSTATUS* status) {
    NTSTATUS result = CheckIsoPacketCount(packets);
    PURB urb = NULL;
    if (NT_SUCCESS(result)) {
        urb = (PURB)ExAllocateFromNPagedLookasideList(&isoUrbPool);
        if (!urb) {
            TraceEvents(TRACE_LEVEL_ERROR, "isoUrbPool exhausted");
            result = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // Only the bytes for this packet count are zeroed and declared in the header.
            ULONG size = IsoUrbSize(packets);
            RtlZeroMemory(urb, size);
            urb->UrbIsochronousTransfer.Hdr.Length = (USHORT)size;
            urb->UrbIsochronousTransfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
            urb->UrbIsochronousTransfer.NumberOfPackets = packets;
        }
    }
    if (status)
        *status = result;
    return urb;
}

void CUSBCL::FreeIsoUrb(PURB urb) {
    if (urb)
        ExFreeToNPagedLookasideList(&isoUrbPool, urb);
}

// Lookaside memory holds whatever its last user left, so each entry is zeroed. owner is set here,
// and SubmitUrbAsync sets it again.
UrbContext* CUSBCL::AllocateUrbContext() {
    UrbContext* urbContext = (UrbContext*)ExAllocateFromNPagedLookasideList(&urbContextPool);
    if (!urbContext) {
        TraceEvents(TRACE_LEVEL_ERROR, "urbContextPool exhausted");
        return NULL;
    }
    RtlZeroMemory(urbContext, sizeof(*urbContext));
    urbContext->owner = this;
    return urbContext;
}

// Frees a bounceBuffer together with the context; the URB it points to is not freed here.
void CUSBCL::FreeUrbContext(UrbContext* urbContext) {
    if (!urbContext)
        return;
    if (urbContext->bounceBuffer)
        ExFreePool(urbContext->bounceBuffer);
    ExFreeToNPagedLookasideList(&urbContextPool, urbContext);
}

// Builds one URB for the pipe's type, isochronous or bulk/interrupt, and submits it
// asynchronously; the callback later receives the status and byte count. A non-success return
// means nothing was sent and everything allocated here was freed.
NTSTATUS CUSBCL::TransferAsync(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length,
                               BOOLEAN directionIn, UrbCallback callback, PVOID callbackContext,
                               ULONG startFrame, IsoInPackets* packetsOut) {
    TraceEvents(TRACE_LEVEL_DATA, "pipe %p length %u in %u start %u", (void*)pipe, length,
                directionIn, startFrame);
    if (!pipe || (length != 0 && !buffer)) {
        TraceEvents(TRACE_LEVEL_ERROR, "no pipe or no buffer");
        return STATUS_INVALID_PARAMETER;
    }
    UrbContext* urbContext = AllocateUrbContext();
    if (!urbContext)
        return STATUS_INSUFFICIENT_RESOURCES;
    urbContext->callback = callback;
    urbContext->callbackContext = callbackContext;
    bool isochronous = pipe->PipeType == UsbdPipeTypeIsochronous;
    // Only an isochronous IN transfer has packets to leave in place.
    if (packetsOut)
        packetsOut->recorded = FALSE;
    // packetsOut is kept only for isochronous IN. For other transfers its recorded flag stays
    // FALSE and UrbCompletion uses compaction or the URB length.
    urbContext->packetsOut = isochronous && directionIn ? packetsOut : NULL;

    NTSTATUS status = STATUS_SUCCESS;
    PURB urb = NULL;
    if (isochronous) {
        ULONG packetSize = pipe->MaximumPacketSize;
        if (packetSize == 0 || length == 0) {
            TraceEvents(TRACE_LEVEL_ERROR, "packet size %u, length %u", packetSize, length);
            FreeUrbContext(urbContext);
            return STATUS_INVALID_PARAMETER;
        }
        // Rounds up: for example, 1000 bytes with MaximumPacketSize 192 need 6 packets, the last
        // carrying 40 bytes.
        ULONGLONG packets = ((ULONGLONG)length + packetSize - 1) / packetSize;
        if (isHighSpeed) {
            if (pipe->Interval >= 1 && pipe->Interval <= 4) {
                // Whole 1 ms frames: 8, 4, 2 or 1 packets per frame.
                ULONG perFrame = 8u >> (pipe->Interval - 1);
                // Example: 6 packets become 8 at Interval 1 or 2 and stay 6 at Interval 3 or 4.
                packets = (packets + perFrame - 1) / perFrame * perFrame;
            } else {
                TraceEvents(TRACE_LEVEL_WARNING, "high-speed Interval %u", pipe->Interval);
            }
        } else if (pipe->Interval > 15) {
            TraceEvents(TRACE_LEVEL_WARNING, "full-speed Interval %u", pipe->Interval);
        }
        // Checked after rounding, so a length that fits before rounding can still fail here.
        if (packets > USBCL_MAX_ISO_PACKETS) {
            TraceEvents(TRACE_LEVEL_ERROR, "%u bytes need %llu packets, more than %u", length,
                        (unsigned long long)packets, USBCL_MAX_ISO_PACKETS);
            FreeUrbContext(urbContext);
            return STATUS_INVALID_PARAMETER;
        }
        urb = AllocateIsoUrb((ULONG)packets, &status);
        if (!urb) {
            FreeUrbContext(urbContext);
            return status;
        }
        struct _URB_ISOCH_TRANSFER* iso = &urb->UrbIsochronousTransfer;
        iso->PipeHandle = pipe->PipeHandle;
        iso->TransferFlags = directionIn ? USBD_TRANSFER_DIRECTION_IN : 0;
        iso->StartFrame = startFrame;
        iso->TransferBuffer = buffer;
        iso->TransferBufferLength = length;
        ULONG left = length;
        // Example for 1000 bytes in 8 packets of 192: offsets 0, 192 and so on up to 960, then
        // 1000 twice. OUT lengths are 192 five times, then 40, 0, 0. IN lengths stay 0 because the
        // bus driver writes each packet's received length.
        for (ULONG i = 0; i < (ULONG)packets; ++i) {
            // Packets added to fill a frame lie past the data: they start at the end
            // of the buffer, so the bus driver has no room to write outside it.
            ULONGLONG offset = (ULONGLONG)i * packetSize;
            iso->IsoPacket[i].Offset = offset < length ? (ULONG)offset : length;
            ULONG size = left < packetSize ? left : packetSize;
            iso->IsoPacket[i].Length = directionIn ? 0 : size;
            left -= size;
        }
    } else {
        urb = (PURB)ExAllocatePoolWithTag(
            NonPagedPoolNx, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), USBCL_POOL_TAG);
        if (!urb) {
            TraceEvents(TRACE_LEVEL_ERROR, "no pool for a bulk URB");
            FreeUrbContext(urbContext);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        struct _URB_BULK_OR_INTERRUPT_TRANSFER* bulk = &urb->UrbBulkOrInterruptTransfer;
        bulk->Hdr.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        bulk->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        bulk->PipeHandle = pipe->PipeHandle;
        // USBD_SHORT_TRANSFER_OK lets a transfer ending in a short packet succeed with fewer
        // bytes; UrbCompletion reports the length the bus driver wrote back.
        bulk->TransferFlags =
            (directionIn ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_SHORT_TRANSFER_OK;
        bulk->TransferBuffer = buffer;
        bulk->TransferBufferLength = length;
    }

    urbContext->urb = urb;
    // This is the capacity UrbCompletion checks isochronous packet offsets and lengths against.
    urbContext->bufferLength = length;
    status = SubmitUrbAsync(urb, urbContext);
    // The URB never reached the lower driver, so this function still owns it and the context and
    // returns both to their allocators.
    if (!NT_SUCCESS(status)) {
        if (isochronous)
            FreeIsoUrb(urb);
        else
            ExFreePoolWithTag(urb, USBCL_POOL_TAG);
        FreeUrbContext(urbContext);
    }
    return status;
}

NTSTATUS CUSBCL::QueryCurrentFrame(PULONG frame) {
    if (!frame)
        return STATUS_INVALID_PARAMETER;
    // Needs a successful GetBusInterface; before that, or after a failed query, the pointers are
    // zero.
    if (!busInterface.BusContext || !busInterface.QueryBusTime) {
        TraceEvents(TRACE_LEVEL_ERROR, "no bus interface");
        return STATUS_UNSUCCESSFUL;
    }
    return busInterface.QueryBusTime(busInterface.BusContext, frame);
}

// ---- IRP pool ------------------------------------------------------------------------

PIRP CUSBCL::AcquireIrp() {
    PIRP irp = NULL;
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&irpPoolLock, &lockHandle);
    if (!IsListEmpty(&irpPool))
        irp = CONTAINING_RECORD(RemoveHeadList(&irpPool), IRP, Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lockHandle);
    if (irp) {
        // IoReuseIrp resets the stack locations and status left by the previous transfer; this
        // happens outside the lock.
        IoReuseIrp(irp, STATUS_SUCCESS);
        return irp;
    }
    // Pool empty: a fresh IRP joins the pool when it is released.
    if (!lowerDevice)
        return NULL;
    // The fresh IRP is sized to the lower device's stack and joins the pool when UrbCompletion
    // releases it, so the pool grows under load and shrinks only in the destructor.
    irp = IoAllocateIrp(lowerDevice->StackSize, FALSE);
    if (!irp)
        TraceEvents(TRACE_LEVEL_ERROR, "no IRP");
    return irp;
}

// Inserts at the tail while AcquireIrp takes from the head, so pooled IRPs are reused in turn. The
// destructor frees whatever is in the list with IoFreeIrp.
void CUSBCL::ReleaseIrp(PIRP irp) {
    if (!irp)
        return;
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&irpPoolLock, &lockHandle);
    InsertTailList(&irpPool, &irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lockHandle);
}

// A snapshot: the count can change as soon as the lock is released.
ULONG CUSBCL::GetIrpPoolCount() {
    ULONG count = 0;
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&irpPoolLock, &lockHandle);
    for (PLIST_ENTRY e = irpPool.Flink; e != &irpPool; e = e->Flink)
        ++count;
    KeReleaseInStackQueuedSpinLock(&lockHandle);
    return count;
}

// Forwards the IRP unchanged, so the caller must already have set up the next stack location.
NTSTATUS CUSBCL::CallLowerDriver(PIRP irp) {
    if (!irp || !lowerDevice)
        return STATUS_INVALID_PARAMETER;
    return IofCallDriver(lowerDevice, irp);
}
