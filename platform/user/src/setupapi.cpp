// The Setup API over the device interfaces kernel drivers registered: a set
// is a snapshot of one interface class's present interfaces, each device with
// the ids its bus reported and the description the PnP manager stored under
// its Enum key.
#include "bridge.h"
#include "user_internal.h"

#include "../../kernel/regstore.h"

#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

using plat::user::FromW;

// {4D36E96C-E325-11CE-BFC1-08002BE10318}: the media device setup class.
DEFINE_GUID(GUID_DEVCLASS_MEDIA_, 0x4D36E96CL, 0xE325, 0x11CE, 0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1,
            0x03, 0x18);

// One entry per distinct device among the set's interfaces. The object pointer is what
// SetupDiGetClassDevsW compares to find an existing device, so two interfaces on the same device
// share one entry.
struct Device {
    void* object;
    std::u16string hardwareIds; // multi-string with its final terminator
    // Appended to the Enum key path when SetupDiGetDeviceRegistryPropertyW reads DeviceDesc or
    // FriendlyName.
    std::u16string instanceId;
    // False when the bridge could not report the ids. Both strings then stay empty, and the
    // instance id, hardware id and description queries fail for this device.
    bool idsKnown;
};

// One device interface. The path is the link handed out as DevicePath, and device is an index into
// the owning set's devices vector.
struct Member {
    std::u16string path;
    size_t device;
};

// The HDEVINFO handed to callers is this object's address. Interfaces keep the order the bridge
// listed them in, and that order fixes every MemberIndex.
struct DevInfoSet {
    GUID category;
    std::vector<Device> devices;
    std::vector<Member> interfaces;
};

// Allocated once and never deleted, so the lock is not destroyed at exit while other code may
// still take it.
std::mutex& SetsLock() {
    static auto* m = new std::mutex();
    return *m;
}
// Every set created and not yet destroyed. A handle is only dereferenced after it is found here.
std::set<DevInfoSet*>& Sets() {
    static auto* s = new std::set<DevInfoSet*>();
    return *s;
}

// Looks the handle up instead of casting it blindly, so INVALID_HANDLE_VALUE, a foreign pointer or
// a destroyed set all yield null and the callers report ERROR_INVALID_HANDLE.
DevInfoSet* SetOf(HDEVINFO h) {
    std::lock_guard<std::mutex> g(SetsLock());
    return Sets().count((DevInfoSet*)h) ? (DevInfoSet*)h : nullptr;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The device a SP_DEVINFO_DATA names, or null with the error set.
const Device* DeviceOf(DevInfoSet* set, PSP_DEVINFO_DATA data) {
    // A null pointer or a cbSize other than this build's struct size is rejected before Reserved
    // is read.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // Reserved holds the device index plus one, so a zeroed struct (Reserved 0) is refused.
    // Reserved 1 names devices[0], and a value above the device count is out of range.
    if (data->Reserved == 0 || data->Reserved > set->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set->devices[data->Reserved - 1];
}

// ClassGuid is the media class whatever interface class the set was opened for. DevInst and
// Reserved both carry index plus one, and DeviceOf turns Reserved back into the index.
void FillDevInfo(PSP_DEVINFO_DATA data, size_t device) {
    data->ClassGuid = GUID_DEVCLASS_MEDIA_;
    data->DevInst = (DWORD)(device + 1);
    data->Reserved = device + 1;
}

// Copies a property to the caller: the size is reported whatever the buffer.
BOOL GiveProperty(DWORD type, const void* bytes, DWORD size, PDWORD regType, PBYTE buffer,
                  DWORD bufferSize, PDWORD required) {
    // The required size and type are written before any check, so a caller probing with a null
    // buffer and size 0 learns how much to allocate from the ERROR_INSUFFICIENT_BUFFER reply.
    if (required != nullptr)
        *required = size;
    if (regType != nullptr)
        *regType = type;
    if (buffer == nullptr && bufferSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (bufferSize < size)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(buffer, bytes, size);
    return TRUE;
}

} // namespace

// The number of sets not yet destroyed, read by the leak counters.
size_t plat::user::OpenDeviceInfoSets() {
    std::lock_guard<std::mutex> g(SetsLock());
    return Sets().size();
}

// Builds the whole snapshot at once. For interfaces on devices A, A, B the set holds the devices
// [A, B] and three members whose device indices are 0, 0, 1.
EXTERN_C HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR, HWND, DWORD Flags) {
    // Only the interface form is offered: every listed interface is present.
    if ((Flags & DIGCF_DEVICEINTERFACE) == 0 || (Flags & DIGCF_ALLCLASSES) != 0 ||
        ClassGuid == nullptr) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    DevInfoSet* set = new DevInfoSet();
    set->category = *ClassGuid;
    for (const plat::ubridge::Interface& i : plat::ubridge::Interfaces(*ClassGuid)) {
        size_t index = set->devices.size();
        // A linear scan over the devices seen so far. If the device is not found, index stays
        // equal to the size and becomes the index of the entry appended next.
        for (size_t d = 0; d < set->devices.size(); ++d)
            if (set->devices[d].object == i.device)
                index = d;
        if (index == set->devices.size()) {
            Device device{i.device, u"", u"", false};
            // Asked once per device, not once per interface.
            device.idsKnown =
                plat::ubridge::DeviceIds(i.device, &device.hardwareIds, &device.instanceId);
            set->devices.push_back(device);
        }
        set->interfaces.push_back({i.link, index});
    }
    // The set is built without the lock and only becomes visible to the other calls once it is
    // inserted.
    std::lock_guard<std::mutex> g(SetsLock());
    Sets().insert(set);
    // Success is stated explicitly, so a caller reading the error afterwards does not see an older
    // value.
    SetLastError(ERROR_SUCCESS);
    return set;
}

EXTERN_C BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet,
                                                 PSP_DEVINFO_DATA DeviceInfoData,
                                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    DevInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (DeviceInterfaceData == nullptr || InterfaceClassGuid == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // Asking for another interface class does not fail with an error. It simply finds no members,
    // just as enumerating past the end does.
    if (!IsEqualGUID(*InterfaceClassGuid, set->category))
        return Fail(ERROR_NO_MORE_ITEMS);
    const Device* only = nullptr;
    // When device data is given, only that device's interfaces are counted, and a bad
    // SP_DEVINFO_DATA fails with the error DeviceOf set.
    if (DeviceInfoData != nullptr && (only = DeviceOf(set, DeviceInfoData)) == nullptr)
        return FALSE;
    // MemberIndex counts only the interfaces that pass the filter. With members on devices [0, 1,
    // 0], a filter on device 0 and MemberIndex 1, the loop stops at i = 2.
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i) {
        if (only != nullptr && &set->devices[set->interfaces[i].device] != only)
            continue;
        if (seen++ == MemberIndex) {
            DeviceInterfaceData->InterfaceClassGuid = set->category;
            DeviceInterfaceData->Flags = SPINT_ACTIVE;
            // Stores the position in the unfiltered interfaces list plus one (3 in the example
            // above). SetupDiGetDeviceInterfaceDetailW indexes by it, and 0 marks a struct this
            // function never filled.
            DeviceInterfaceData->Reserved = i + 1;
            return TRUE;
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

EXTERN_C BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    DevInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        DeviceInterfaceData->Reserved == 0 ||
        DeviceInterfaceData->Reserved > set->interfaces.size())
        return Fail(ERROR_INVALID_PARAMETER);
    // Reserved was range-checked just above, so this index is in bounds.
    const Member& m = set->interfaces[DeviceInterfaceData->Reserved - 1];
    if (DeviceInfoData != nullptr) {
        if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
            return Fail(ERROR_INVALID_USER_BUFFER);
        // The device data is filled before any size check, so even the first call that only probes
        // for the size returns the owning device.
        FillDevInfo(DeviceInfoData, m.device);
    }
    // The bytes before DevicePath plus the path with its terminator. For a 10-character path this
    // is offsetof(DevicePath) plus 22 bytes.
    DWORD needed = (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                           (m.path.size() + 1) * sizeof(WCHAR));
    if (RequiredSize != nullptr)
        *RequiredSize = needed;
    // With no buffer, size 0 is the ordinary size probe and reports ERROR_INSUFFICIENT_BUFFER,
    // while a nonzero size with no buffer is a caller error.
    if (DeviceInterfaceDetailData == nullptr) {
        return Fail(DeviceInterfaceDetailDataSize == 0 ? ERROR_INSUFFICIENT_BUFFER
                                                       : ERROR_INVALID_USER_BUFFER);
    }
    // cbSize must equal the fixed struct size, not the size of the larger buffer that holds the
    // path.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailDataSize < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(DeviceInterfaceDetailData->DevicePath, m.path.c_str(),
           (m.path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

EXTERN_C BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet,
                                                 PSP_DEVINFO_DATA DeviceInfoData,
                                                 LPWSTR DeviceInstanceId,
                                                 DWORD DeviceInstanceIdSize, PDWORD RequiredSize) {
    DevInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    const Device* device = DeviceOf(set, DeviceInfoData);
    if (device == nullptr)
        return FALSE;
    // A device whose ids the bridge could not read has no instance id to return.
    if (!device->idsKnown)
        return Fail(0xE000020B /* ERROR_NO_SUCH_DEVINST */);
    // Counted in characters with the terminator, not in bytes: a 12-character id needs 13.
    DWORD needed = (DWORD)device->instanceId.size() + 1;
    if (RequiredSize != nullptr)
        *RequiredSize = needed;
    // A null buffer is accepted only together with size 0, which is the size probe.
    if (DeviceInstanceId == nullptr && DeviceInstanceIdSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInstanceIdSize < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(DeviceInstanceId, device->instanceId.c_str(), needed * sizeof(WCHAR));
    return TRUE;
}

EXTERN_C BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                                       PSP_DEVINFO_DATA DeviceInfoData,
                                                       DWORD Property, PDWORD PropertyRegDataType,
                                                       PBYTE PropertyBuffer,
                                                       DWORD PropertyBufferSize,
                                                       PDWORD RequiredSize) {
    DevInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    const Device* device = DeviceOf(set, DeviceInfoData);
    if (device == nullptr)
        return FALSE;
    // The hardware ids go out as one multi-string with its closing empty string. For the ids A and
    // B, the string A\0B\0\0 is 5 characters, that is 10 bytes.
    if (Property == SPDRP_HARDWAREID) {
        // A device with no ids, or whose bridge query failed, fails instead of returning an empty
        // multi-string.
        if (!device->idsKnown || device->hardwareIds.empty())
            return Fail(ERROR_INVALID_DATA);
        return GiveProperty(REG_MULTI_SZ, device->hardwareIds.data(),
                            (DWORD)(device->hardwareIds.size() * sizeof(WCHAR)),
                            PropertyRegDataType, PropertyBuffer, PropertyBufferSize, RequiredSize);
    }
    if (Property == SPDRP_DEVICEDESC || Property == SPDRP_FRIENDLYNAME) {
        // What the PnP manager stored for the device when it installed it.
        std::u16string key =
            u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + device->instanceId;
        ULONG type = 0;
        std::vector<UCHAR> data;
        const char16_t* name = Property == SPDRP_DEVICEDESC ? u"DeviceDesc" : u"FriendlyName";
        // Only REG_SZ values are accepted, and the idsKnown check keeps a key built from an empty
        // instance id from being used.
        if (!device->idsKnown || !plat::regstore::GetValue(key, name, &type, &data) ||
            type != REG_SZ)
            return Fail(ERROR_INVALID_DATA);
        // Stored strings are handed out terminated.
        if (data.size() % 2 != 0)
            data.push_back(0);
        // An odd byte count was first padded to whole UTF-16 units. A final unit that is not zero
        // then gets a terminator: a 6-byte value of three characters with no terminator goes out
        // as 8 bytes, while one already ending in a zero unit is left as it is.
        if (data.size() < 2 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0) {
            data.push_back(0);
            data.push_back(0);
        }
        return GiveProperty(REG_SZ, data.data(), (DWORD)data.size(), PropertyRegDataType,
                            PropertyBuffer, PropertyBufferSize, RequiredSize);
    }
    // Any other property code fails the same way as a missing value.
    return Fail(ERROR_INVALID_DATA);
}

// The handle is removed from the set registry under the lock before the set is freed, so an
// unknown or already-destroyed handle fails without being dereferenced.
EXTERN_C BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    DevInfoSet* set = (DevInfoSet*)DeviceInfoSet;
    {
        std::lock_guard<std::mutex> g(SetsLock());
        if (Sets().erase(set) == 0)
            return Fail(ERROR_INVALID_HANDLE);
    }
    // Freed outside the lock. No other call can find the set any more because the registry no
    // longer holds it.
    delete set;
    return TRUE;
}
