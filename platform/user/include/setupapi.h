// The Setup API subset of device-interface enumeration: interface sets of a
// class, their device paths, and the device's instance id and registry
// properties.
#pragma once

#include <windows.h>

// An opaque pointer; callers pass it back to the SetupDi calls and never look inside.
typedef PVOID HDEVINFO;
// Repeats the HWND typedef so this header compiles on its own. A second typedef is valid only
// while it names the same struct HWND__ type.
typedef struct HWND__* HWND;

// As with the other SP_ records, the caller sets cbSize to sizeof this struct before passing it
// in.
typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// A variable-length record: DevicePath[1] is the first character of a path that runs on past the
// struct. cbSize takes sizeof of this fixed part, not the buffer's length. The buffer's length
// comes from RequiredSize, usually found with a first call that passes a null buffer and a size of
// 0.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

// Single bits, ORed together. For example, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE (0x12) asks for
// the present interfaces of the class ClassGuid names.
#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

// A bit tested in SP_DEVICE_INTERFACE_DATA.Flags.
#define SPINT_ACTIVE 0x00000001

// Property codes are values, not bits. Codes 3 to 11 are not listed here, so FRIENDLYNAME is 12.
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_FRIENDLYNAME 0x0000000C

EXTERN_C HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator,
                                              HWND hwndParent, DWORD Flags);
// MemberIndex counts up from 0. A loop steps it by one until the call returns FALSE with
// ERROR_NO_MORE_ITEMS.
EXTERN_C BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet,
                                                 PSP_DEVINFO_DATA DeviceInfoData,
                                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
EXTERN_C BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
EXTERN_C BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet,
                                                 PSP_DEVINFO_DATA DeviceInfoData,
                                                 LPWSTR DeviceInstanceId,
                                                 DWORD DeviceInstanceIdSize, PDWORD RequiredSize);
EXTERN_C BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                                       PSP_DEVINFO_DATA DeviceInfoData,
                                                       DWORD Property, PDWORD PropertyRegDataType,
                                                       PBYTE PropertyBuffer,
                                                       DWORD PropertyBufferSize,
                                                       PDWORD RequiredSize);
// Ends a set from SetupDiGetClassDevsW. Each successful SetupDiGetClassDevsW needs one of these
// calls.
EXTERN_C BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
