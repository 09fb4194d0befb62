// Internal device-control codes of the USB bus driver. A client driver sends
// IOCTL_INTERNAL_USB_SUBMIT_URB as IRP_MJ_INTERNAL_DEVICE_CONTROL with the URB in
// Parameters.Others.Argument1.
#pragma once

#if __has_include(<wdm.h>)
#include <wdm.h>
#endif
#include <usb.h>

// The I/O control encoding; wdm.h normally brings it, these only fill the gap.
#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access)                                             \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) |            \
     (ULONG)(Method))
#endif
#ifndef METHOD_BUFFERED
// Each fallback here has the same value wdm.h gives the same name, so the resulting codes do not
// depend on which header supplied the definition.
#define METHOD_BUFFERED 0
#endif
#ifndef METHOD_IN_DIRECT
#define METHOD_IN_DIRECT 1
#endif
#ifndef METHOD_OUT_DIRECT
#define METHOD_OUT_DIRECT 2
#endif
#ifndef METHOD_NEITHER
#define METHOD_NEITHER 3
#endif
#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0
#endif
#ifndef FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_UNKNOWN 0x00000022
#endif

// USB codes use the generic device type 0x22, so every code below has 0x0022 in its upper 16 bits.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#define USB_IOCTL_INTERNAL_INDEX 0x0000

// Function numbers go into bits 2 to 13 of a code, a 12-bit field that holds values up to 4095, so
// 264 and 265 fit as well as the small numbers.
#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_ROOTHUB_PDO 3
#define USB_GET_PORT_STATUS 4
#define USB_ENABLE_PORT 5
#define USB_GET_HUB_COUNT 6
#define USB_CYCLE_PORT 7
#define USB_GET_HUB_NAME 8
#define USB_IDLE_NOTIFICATION 9
#define USB_GET_BUS_INFO 264
#define USB_GET_CONTROLLER_NAME 265

// METHOD_NEITHER tells the I/O manager to neither copy nor map any buffer; the request's arguments
// reach the bus driver as raw pointers in the stack location.
#define IOCTL_INTERNAL_USB_SUBMIT_URB                                                              \
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_RESET_PORT                                                              \
    CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO                                                         \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_ROOTHUB_PDO, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS                                                         \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_ENABLE_PORT                                                             \
    CTL_CODE(FILE_DEVICE_USB, USB_ENABLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_HUB_COUNT                                                           \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_HUB_COUNT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_CYCLE_PORT                                                              \
    CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
// This is the only METHOD_BUFFERED code here, so its output travels through the IRP's system
// buffer rather than as a raw pointer.
#define IOCTL_INTERNAL_USB_GET_HUB_NAME                                                            \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_HUB_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION                                                \
    CTL_CODE(FILE_DEVICE_USB, USB_IDLE_NOTIFICATION, METHOD_NEITHER, FILE_ANY_ACCESS)

// Port status bits of IOCTL_INTERNAL_USB_GET_PORT_STATUS.
#define USBD_PORT_ENABLED 0x00000001
// The two bits are independent and are tested with a bitwise and; a port can report connected
// without enabled.
#define USBD_PORT_CONNECTED 0x00000002

// Worked through CTL_CODE: (0x22 << 16) | (0 << 14) | (0 << 2) | 3 is 0x00220003, and function 4
// adds 4 << 2 = 0x10, giving 0x00220013.
C_ASSERT(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003);
C_ASSERT(IOCTL_INTERNAL_USB_GET_PORT_STATUS == 0x00220013);
