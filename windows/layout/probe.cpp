// Compiled to assembly only (never linked): every entry of the layout list
// becomes a constant under a symbol that names it, so the generator can read
// the sizes, offsets and vtable slots the Windows compiler computed from the
// kit's own headers.
// The kit's own declarations, not the driver's gcc form of IDmaChannel.
#define TA_KIT_PORTCLS
#include <wdm.h>
#include <portcls.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbbusif.h>
#include <usbioctl.h>
#include "windows/layout/probe.h"

#include "tests/layout/entries.inc"
