// mingw-w64's ddk/usbdlib.h declares the USBD_* library functions without C
// linkage, so C++ callers would import them under mangled names usbd.sys does
// not export. Reading it inside extern "C" gives them their real names.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
#include_next <usbdlib.h>
#ifdef __cplusplus
}
#endif
