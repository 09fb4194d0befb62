// The USB driver interface a client driver includes: URBs, pipes, interfaces and
// the internal device-control codes.
#pragma once

#include <usb.h>
#include <usbioctl.h>

// Versions of the interface reported by USBD_GetUSBDIVersion / GetUSBDIVersion.
#define USBDI_VERSION 0x00000600
#define USBD_WIN7_VERSION 0x00000600
