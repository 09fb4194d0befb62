// The USB driver library routines: descriptor parsing and the
// select-configuration request builder. Descriptor sets come from the device
// and are untrusted, so every walk checks that a descriptor lies wholly inside
// the buffer before it looks at any field, and a bLength below 2 ends the walk
// (it would otherwise never advance).
#include <wdm.h>
#include <usbdi.h>
#include <usbdlib.h>

namespace {

// Pool tag "USBD" as it reads in a pool dump.
const ULONG kUsbdTag = (ULONG)'U' | ((ULONG)'S' << 8) | ((ULONG)'B' << 16) | ((ULONG)'D' << 24);

// [begin, end) of a configuration descriptor set as wTotalLength describes it.
bool ConfigurationBounds(PUSB_CONFIGURATION_DESCRIPTOR configuration, PUCHAR* begin, PUCHAR* end) {
    // A null configuration yields false and leaves both outputs untouched; otherwise end comes
    // from wTotalLength alone.
    if (configuration == NULL)
        return false;
    PUCHAR start = (PUCHAR)configuration;
    *begin = start;
    *end = start + configuration->wTotalLength;
    return true;
}

// True when the descriptor starts inside [begin, end) with at least two bytes left and its bLength
// is at least minimumLength and fits in what remains. Example: 9 bytes left with bLength 9 and
// minimum 9 passes, while bLength 10 fails.
bool InsideSet(PUCHAR begin, PUCHAR end, PVOID descriptor, ULONG minimumLength) {
    PUCHAR p = (PUCHAR)descriptor;
    if (p < begin || p >= end || (ULONG)(end - p) < 2)
        return false;
    ULONG length = p[0];
    return length >= minimumLength && length <= (ULONG)(end - p);
}

// The interface information header up to Pipes plus one pipe entry per endpoint; zero endpoints
// gives the header alone.
ULONG InterfaceInformationSize(ULONG pipes) {
    return (ULONG)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) +
           pipes * (ULONG)sizeof(USBD_PIPE_INFORMATION);
}

} // namespace

EXTERN_C PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                      PVOID StartPosition, LONG DescriptorType) {
    if (DescriptorBuffer == NULL || StartPosition == NULL)
        return NULL;
    PUCHAR begin = (PUCHAR)DescriptorBuffer;
    PUCHAR end = begin + TotalLength;
    PUCHAR p = (PUCHAR)StartPosition;
    // The start position must lie inside the buffer; otherwise the search finds nothing.
    if (p < begin || p >= end)
        return NULL;
    while ((ULONG)(end - p) >= sizeof(USB_COMMON_DESCRIPTOR)) {
        ULONG length = p[0];
        // A descriptor too short to hold its own header, or one running past the end, ends the
        // search with NULL instead of being skipped.
        if (length < sizeof(USB_COMMON_DESCRIPTOR) || length > (ULONG)(end - p))
            return NULL;
        // A type of -1 matches any descriptor.
        if (DescriptorType == -1 || p[1] == (UCHAR)DescriptorType)
            return (PUSB_COMMON_DESCRIPTOR)p;
        p += length;
    }
    return NULL;
}

EXTERN_C PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
    PUCHAR begin;
    PUCHAR end;
    if (!ConfigurationBounds(ConfigurationDescriptor, &begin, &end))
        return NULL;
    // A null start position searches from the configuration descriptor itself.
    PVOID position = StartPosition != NULL ? StartPosition : (PVOID)begin;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR found = USBD_ParseDescriptors(begin, (ULONG)(end - begin), position,
                                                             USB_INTERFACE_DESCRIPTOR_TYPE);
        if (found == NULL)
            return NULL;
        // bLength is at least two here, because USBD_ParseDescriptors rejected shorter ones, so
        // the walk always moves forward.
        PUCHAR next = (PUCHAR)found + found->bLength;
        // A truncated interface descriptor has no fields to match; step over it.
        if (found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            PUSB_INTERFACE_DESCRIPTOR d = (PUSB_INTERFACE_DESCRIPTOR)found;
            // Each argument of -1 acts as a wildcard; the first interface descriptor matching all
            // five is returned.
            if ((InterfaceNumber == -1 || d->bInterfaceNumber == InterfaceNumber) &&
                (AlternateSetting == -1 || d->bAlternateSetting == AlternateSetting) &&
                (InterfaceClass == -1 || d->bInterfaceClass == InterfaceClass) &&
                (InterfaceSubClass == -1 || d->bInterfaceSubClass == InterfaceSubClass) &&
                (InterfaceProtocol == -1 || d->bInterfaceProtocol == InterfaceProtocol))
                return d;
        }
        if (next >= end)
            return NULL;
        position = next;
    }
}

EXTERN_C PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    // The UCHAR arguments widen to values from 0 to 255 and so never equal -1; the interface
    // number and alternate setting are always matched exactly, while class, subclass and protocol
    // are wildcards.
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                               InterfaceNumber, AlternateSetting, -1, -1, -1);
}

EXTERN_C ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                       PUCHAR BufferEnd) {
    if (InterfaceDescriptor == NULL || BufferEnd == NULL)
        return 0;
    PUCHAR begin = (PUCHAR)InterfaceDescriptor;
    if (!InsideSet(begin, BufferEnd, begin, sizeof(USB_INTERFACE_DESCRIPTOR)))
        return 0;
    // The interface descriptor and everything after it up to the next interface
    // descriptor (endpoints, class- and vendor-specific descriptors).
    PUCHAR p = begin + begin[0];
    // Stops at the next interface descriptor, at the buffer end, or at a malformed length; the
    // result covers the interface descriptor and every descriptor accepted after it.
    while (p < BufferEnd && (ULONG)(BufferEnd - p) >= 2) {
        ULONG length = p[0];
        if (length < 2 || length > (ULONG)(BufferEnd - p))
            break;
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            break;
        p += length;
    }
    return (ULONG)(p - begin);
}

EXTERN_C PURB
USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    PUCHAR begin;
    PUCHAR end;
    if (InterfaceList == NULL || !ConfigurationBounds(ConfigurationDescriptor, &begin, &end))
        return NULL;

    // Size the request: one interface information per entry, with room for the
    // pipes its descriptor declares.
    ULONG interfaces = 0;
    // The size starts with the fixed part of the request up to its Interface array.
    ULONG size = (ULONG)FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != NULL;
         ++entry) {
        // Every listed interface descriptor must lie inside the configuration set before its
        // endpoint count is read.
        if (!InsideSet(begin, end, entry->InterfaceDescriptor, sizeof(USB_INTERFACE_DESCRIPTOR)))
            return NULL;
        size += InterfaceInformationSize(entry->InterfaceDescriptor->bNumEndpoints);
        ++interfaces;
    }
    // An empty list, where the first entry's descriptor is null, builds no request.
    if (interfaces == 0)
        return NULL;
    // The URB's own Length field is 16 bits.
    if (size > 0xFFFF)
        return NULL;
    // At least the full structure is allocated, so its fixed fields can be written even when the
    // computed size is smaller; the header Length still records the exact size.
    ULONG allocation = size < sizeof(struct _URB_SELECT_CONFIGURATION)
                           ? (ULONG)sizeof(struct _URB_SELECT_CONFIGURATION)
                           : size;

    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, allocation, kUsbdTag);
    if (urb == NULL)
        return NULL;
    RtlZeroMemory(urb, allocation);
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    // Interface informations are packed back to back, each sized by its own endpoint count;
    // entry->Interface points into the URB, so those pointers live only as long as the URB.
    PUCHAR slot = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != NULL;
         ++entry) {
        PUSB_INTERFACE_DESCRIPTOR d = entry->InterfaceDescriptor;
        PUSBD_INTERFACE_INFORMATION info = (PUSBD_INTERFACE_INFORMATION)slot;
        ULONG infoSize = InterfaceInformationSize(d->bNumEndpoints);
        info->Length = (USHORT)infoSize;
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG i = 0; i < d->bNumEndpoints; ++i) {
            // Each pipe gets the default maximum transfer size and no flags.
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        entry->Interface = info;
        slot += infoSize;
    }
    return urb;
}

EXTERN_C VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
    if (VersionInformation == NULL)
        return;
    VersionInformation->USBDI_Version = USBDI_VERSION;
    VersionInformation->Supported_USB_Version = 0x0200;
}
