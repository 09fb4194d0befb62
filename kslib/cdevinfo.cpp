// The device list; see cdevinfo.h.
#include "kslib/cdevinfo.h"

#include "kslib/devtrace.h"

#include <setupapi.h>

#include <cstring>
#include <new>

#define TA_STR2(x) #x
#define TA_STR(x) TA_STR2(x)

// The supported ids come from the build (TA_SUPPORTED_HARDWARE_ID_1 and _2).
#ifndef TA_SUPPORTED_HARDWARE_ID_1
#define TA_SUPPORTED_HARDWARE_ID_1 "USB\\VID_2E5A&PID_0201&MI_00"
#endif
#ifndef TA_SUPPORTED_HARDWARE_ID_2
#define TA_SUPPORTED_HARDWARE_ID_2 "USB\\VID_2E5A&PID_0202&MI_00"
#endif

// The list is null-terminated so HardwareIdMatches can walk it without a count; both entries come
// from the build macros above.
const WCHAR* const supportedHardwareIds[] = {WSTR(TA_SUPPORTED_HARDWARE_ID_1),
                                             WSTR(TA_SUPPORTED_HARDWARE_ID_2), nullptr};

namespace {

// These are trace categories: DevInfoTrace prints a line only when its category bit is set in
// TA_DEVINFO_TRACE_MASK.
const ULONG kError = 0x02, kFlow = 0x08, kDump = 0x10;
// This is the fixed size of the interface detail buffer. An interface whose path does not fit
// makes SetupDiGetDeviceInterfaceDetailW fail, and EnumFilters skips it.
const DWORD kDetailSize = 528;

// {6994AD04-93EF-11D0-A3CC-00A0C9223196}
const GUID& AudioCategory() {
    // Returns a reference, so callers can pass the GUID's address to SetupAPI.
    return KSCATEGORY_AUDIO;
}

// Case-insensitive as _wcsicmp in the "C" locale: only A to Z fold.
bool SameInstanceId(const WCHAR* a, const WCHAR* b) {
    // Walks both strings in step and returns false at the first differing folded character, or
    // true when both end together. So USB and usb match, while letters outside A to Z must be
    // identical.
    for (;; ++a, ++b) {
        WCHAR x = (*a >= 'A' && *a <= 'Z') ? (WCHAR)(*a + 32) : *a;
        WCHAR y = (*b >= 'A' && *b <= 'Z') ? (WCHAR)(*b + 32) : *b;
        if (x != y)
            return false;
        if (x == 0)
            return true;
    }
}

// The case-sensitive counterpart, used where a listed id must be given exactly.
bool ExactlyEqual(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        if (*a != *b)
            return false;
        if (*a == 0)
            return true;
    }
}

// Copies at most capacity − 1 characters and always terminates, so capacity must be at least 1; a
// null source gives an empty string.
void CopyTruncated(WCHAR* to, size_t capacity, const WCHAR* from) {
    size_t i = 0;
    for (; from != nullptr && i + 1 < capacity && from[i] != 0; ++i)
        to[i] = from[i];
    to[i] = 0;
}

// A device property read in two steps: size, then the value. Null on failure.
BYTE* ReadProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    DWORD size = 0;
    // The first call only asks for the size and is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER; any other failure ends the read.
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, nullptr, 0, &size) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        DevInfoTrace(kError, "error");
        return nullptr;
    }
    // Room for two terminating characters, so a value stored without them
    // still ends as a string and a multi-string.
    BYTE* buffer = new (std::nothrow) BYTE[size + 2 * sizeof(WCHAR)];
    if (buffer == nullptr) {
        DevInfoTrace(kError, "error");
        return nullptr;
    }
    memset(buffer, 0, size + 2 * sizeof(WCHAR));
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, buffer, size, nullptr)) {
        DevInfoTrace(kError, "error");
        delete[] buffer;
        return nullptr;
    }
    // The caller frees the buffer with delete[].
    return buffer;
}

bool HardwareIdMatches(HDEVINFO set, SP_DEVINFO_DATA* device) {
    BYTE* ids = ReadProperty(set, device, SPDRP_HARDWAREID);
    if (ids == nullptr)
        return false;
    bool match = false;
    // The property is a multi-string: each id is compared case-insensitively with every supported
    // id. The walk stops at the empty string that ends the list, which ReadProperty's zero padding
    // guarantees.
    for (const WCHAR* id = (const WCHAR*)ids; *id != 0 && !match; id += lstrlenW(id) + 1)
        for (const WCHAR* const* s = supportedHardwareIds; *s != nullptr && !match; ++s)
            match = lstrcmpiW(id, *s) == 0;
    delete[] ids;
    return match;
}

void Summarise(const CKsList<CKsPin>& pins, FormatRange* out) {
    // Minimums start at 0xFFFFFFFF so the first range lowers them. The result spans every audio
    // range of every pin and takes the largest channel count, not a sum. Ranges of 2 ch, 16–24
    // bit, 44100–96000 Hz and 8 ch, 24–32 bit, 48000–192000 Hz give 8 ch, 16–32 bit, 44100–192000
    // Hz. With no ranges, every field is 0.
    FormatRange r = {0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0};
    bool any = false;
    for (auto* n = pins.Head(); n != nullptr; n = n->next) {
        const CKsAudPin* pin = static_cast<const CKsAudPin*>(n->item);
        for (auto* a = pin->audioRanges.Head(); a != nullptr; a = a->next) {
            const KSDATARANGE_AUDIO& x = *a->item;
            any = true;
            if (x.MaximumChannels > r.channels)
                r.channels = x.MaximumChannels;
            if (x.MinimumBitsPerSample < r.minBits)
                r.minBits = x.MinimumBitsPerSample;
            if (x.MaximumBitsPerSample > r.maxBits)
                r.maxBits = x.MaximumBitsPerSample;
            if (x.MinimumSampleFrequency < r.minRate)
                r.minRate = x.MinimumSampleFrequency;
            if (x.MaximumSampleFrequency > r.maxRate)
                r.maxRate = x.MaximumSampleFrequency;
        }
    }
    if (!any)
        r = FormatRange{0, 0, 0, 0, 0};
    *out = r;
}

} // namespace

CDevInfo::CDevInfo() : currentSelected(nullptr) {
    DevInfoTrace(kFlow, "CDevInfo::CDevInfo Start.\n");
    activeList.reserve(8);
    DevInfoTrace(kFlow, "CDevInfo::CDevInfo Return.\n");
}

CDevInfo::~CDevInfo() {
    DevInfoTrace(kFlow, "CDevInfo::~CDevInfo Start.\n");
    activeList.clear();
    ReleaseFilters();
    DevInfoTrace(kFlow, "CDevInfo::~CDevInfo Return.\n");
}

HRESULT CDevInfo::ReleaseFilters() {
    // currentSelected points at a filter in the list, so it is cleared before the base class
    // releases the list.
    currentSelected = nullptr;
    return CKsEnumFilters::ReleaseFilters();
}

// Rebuilds the filter list from scratch, dropping the selection. It keeps each present audio
// interface whose device has a supported hardware id and a readable description, opens and loads
// its pins, has at least one sink pin and yields an instance id. Returns FALSE when SetupAPI gives
// no set, on an allocation failure (keeping the filters appended so far), or when no filter was
// kept.
BOOL CDevInfo::EnumFilters() {
    DevInfoTrace(kFlow, "CDevInfo::EnumFilters() Start.\n");
    ReleaseFilters();
    HRESULT hr = S_OK;
    HDEVINFO set = SetupDiGetClassDevsW(&AudioCategory(), nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == nullptr || set == INVALID_HANDLE_VALUE) {
        DevInfoTrace(kError, ".\\cdevinfo(209):error\n");
        hr = E_FAIL;
    } else {
        // Keeps an out-of-memory result from being replaced by the list-based result at the end.
        bool failedEarlier = false;
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA interfaceData;
            SP_DEVINFO_DATA devInfoData;
            memset(&interfaceData, 0, sizeof(interfaceData));
            memset(&devInfoData, 0, sizeof(devInfoData));
            interfaceData.cbSize = sizeof(interfaceData);
            devInfoData.cbSize = sizeof(devInfoData);
            // Enumeration ends at the first index SetupAPI cannot return.
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &AudioCategory(), index, &interfaceData))
                break;
            BYTE* detailBytes = new (std::nothrow) BYTE[kDetailSize];
            if (detailBytes == nullptr) {
                DevInfoTrace(kError, ".\\cdevinfo(248):Failed to allocate "
                                     "SP_DEVICE_INTERFACE_DETAIL_DATA structure\n");
                hr = E_OUTOFMEMORY;
                failedEarlier = true;
                break;
            }
            memset(detailBytes, 0, kDetailSize);
            auto* detail = (PSP_DEVICE_INTERFACE_DETAIL_DATA_W)detailBytes;
            // cbSize is the fixed structure size, not the buffer size, as SetupAPI requires.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, kDetailSize, nullptr,
                                                  &devInfoData) ||
                !HardwareIdMatches(set, &devInfoData)) {
                delete[] detailBytes;
                continue;
            }
            BYTE* description = ReadProperty(set, &devInfoData, SPDRP_DEVICEDESC);
            if (description == nullptr) {
                DevInfoTrace(kError, ".\\cdevinfo(281):error\n");
                delete[] detailBytes;
                continue;
            }
            HRESULT step = S_OK;
            // The constructor reports failure through step, which gates Open and LoadPins, so a
            // filter that failed earlier is deleted without further calls.
            CKsAudFilter2* filter = new (std::nothrow) CKsAudFilter2(detail->DevicePath, &step);
            if (filter == nullptr) {
                DevInfoTrace(kError, ".\\cdevinfo(292):error\n");
                DevInfoTrace(kError, ".\\cdevinfo(352):error\n");
            } else {
                // The description becomes the friendly name, truncated to MAX_PATH − 1 characters.
                CopyTruncated(filter->friendlyName, MAX_PATH, (const WCHAR*)description);
                if (SUCCEEDED(step))
                    step = filter->Open();
                if (SUCCEEDED(step))
                    step = filter->LoadPins();
                bool keep = false;
                // A filter with neither render nor capture sink pins is dropped even though it
                // opened.
                if (SUCCEEDED(step) && filter->inSinkPins.Empty() && filter->outSinkPins.Empty()) {
                    DevInfoTrace(kError, ".\\cdevinfo(316):error\n");
                    DevInfoTrace(kError, ".\\cdevinfo(352):error\n");
                } else if (SUCCEEDED(step)) {
                    WCHAR instance[201];
                    memset(instance, 0, sizeof(instance));
                    // The instance id becomes the selection key; a filter without one is not kept.
                    if (!SetupDiGetDeviceInstanceIdW(set, &devInfoData, instance, 201, nullptr)) {
                        DevInfoTrace(kError, ".\\cdevinfo(330):error\n");
                        DevInfoTrace(kError, ".\\cdevinfo(352):error\n");
                    } else {
                        CopyTruncated(filter->instanceId, 201, instance);
                        keep = true;
                    }
                } else {
                    DevInfoTrace(kError, ".\\cdevinfo(352):error\n");
                }
                if (keep && !filters.Append(filter)) {
                    DevInfoTrace(kError, ".\\cdevinfo(343):error\n");
                    DevInfoTrace(kError, ".\\cdevinfo(352):error\n");
                    keep = false;
                }
                // Every filter not kept is deleted here.
                if (!keep)
                    delete filter;
            }
            delete[] description;
            delete[] detailBytes;
        }
        SetupDiDestroyDeviceInfoList(set);
        if (!failedEarlier)
            hr = filters.Empty() ? E_FAIL : S_OK;
    }
    BOOL result = SUCCEEDED(hr);
    DevInfoTrace(kFlow, "CDevInfo::EnumFilters() Return. [%ws]\n",
                 result ? WSTR("TRUE") : WSTR("FALSE"));
    return result;
}

// Rebuilds the records from a fresh enumeration. Every record starts unselected, and EnumFilters
// has cleared currentSelected, so a selection must be made again after each call. Names and ids
// are truncated to 127 characters, and the result is TRUE even for an empty list.
BOOL CDevInfo::makeActiveDeviceList() {
    activeList.clear();
    EnumFilters(); // an empty enumeration simply gives an empty list
    for (auto* n = filters.Head(); n != nullptr; n = n->next) {
        CKsAudFilter2* f = n->item;
        DeviceRecord r;
        memset(&r, 0, sizeof(r));
        CopyTruncated(r.devName, 128, f->friendlyName);
        CopyTruncated(r.hwid, 128, f->instanceId);
        r.CurrentSelect = FALSE;
        Summarise(f->inSinkPins, &r.renderRange);
        Summarise(f->outSinkPins, &r.captureRange);
        DevInfoTrace(kDump, "<makeActiveDeviceList dump>\n");
        DevInfoTrace(kDump, "devName: %ws\n", r.devName);
        DevInfoTrace(kDump, "hwid: %ws\n", r.hwid);
        DevInfoTrace(kDump, "renderRange: %ld ch / %ld - %ld bit / %ld - %ld Hz\n",
                     r.renderRange.channels, r.renderRange.minBits, r.renderRange.maxBits,
                     r.renderRange.minRate, r.renderRange.maxRate);
        DevInfoTrace(kDump, "captureRange: %ld ch / %ld - %ld bit / %ld - %ld Hz\n",
                     r.captureRange.channels, r.captureRange.minBits, r.captureRange.maxBits,
                     r.captureRange.minRate, r.captureRange.maxRate);
        DevInfoTrace(kDump, "CurrentSelect: %ws\n", WSTR("FALSE"));
        DevInfoTrace(kDump, "</makeActiveDeviceList dump>\n");
        activeList.push_back(r);
    }
    return TRUE;
}

// Returns null until a selection succeeds, and again after each enumeration.
CKsAudFilter2* CDevInfo::getCurrentSelected() {
    DevInfoTrace(kFlow, "CDevInfo::getCurrentSelected() Start.\n");
    DevInfoTrace(kFlow, "CDevInfo::getCurrentSelected() Return.\n");
    return currentSelected;
}

// Selects the first filter whose instance id matches case-insensitively and flags the matching
// records. An unmatched id returns FALSE and keeps currentSelected as it was, but clears every
// record's flag. An empty filter list changes nothing.
BOOL CDevInfo::setCurrentSelectedByDeviceInstanceId(LPCWSTR id) {
    DevInfoTrace(kFlow, "CDevInfo::setCurrentSelectedByDeviceInstanceId(%p) Start.\n", id);
    if (id == nullptr) {
        DevInfoTrace(kError, "CDevInfo::setCurrentSelectedByDeviceInstanceId() / bad parameter\n");
        DevInfoTrace(kFlow, "CDevInfo::setCurrentSelectedByDeviceInstanceId() Return. [FALSE]\n");
        return FALSE;
    }
    DevInfoTrace(kFlow, "CDevInfo::setCurrentSelectedByDeviceInstanceId() / instance ids = %ws\n",
                 id);
    BOOL result = FALSE;
    if (filters.Empty()) {
        DevInfoTrace(kError, ".\\cdevinfo(424):error\n");
    } else {
        CKsAudFilter2* found = nullptr;
        for (auto* n = filters.Head(); n != nullptr && found == nullptr; n = n->next)
            if (SameInstanceId(n->item->instanceId, id))
                found = n->item;
        if (found != nullptr) {
            currentSelected = found;
            result = TRUE;
        }
        for (DeviceRecord& r : activeList)
            r.CurrentSelect = found != nullptr && SameInstanceId(r.hwid, id);
    }
    DevInfoTrace(kFlow, "CDevInfo::setCurrentSelectedByDeviceInstanceId() Return. [%ws]\n",
                 result ? WSTR("TRUE") : WSTR("FALSE"));
    return result;
}

BOOL CDevInfo::setCurrentSelectedByIndex(LONG index) {
    if (index < 0 || (ULONG)index >= activeList.size())
        return FALSE;
    // Selecting by record position goes through the instance id, so the record flags and the
    // filter stay in step.
    return setCurrentSelectedByDeviceInstanceId(activeList[index].hwid);
}

// Accepts only an id present in the records exactly, case included; the selection itself then
// matches filters case-insensitively.
BOOL CDevInfo::setCurrentSelectedIfListed(LPCWSTR id) {
    if (id == nullptr)
        return FALSE;
    for (DeviceRecord& r : activeList)
        if (ExactlyEqual(r.hwid, id))
            return setCurrentSelectedByDeviceInstanceId(r.hwid);
    return FALSE;
}

// Reports the first flagged record; index stays untouched when none is selected.
BOOL CDevInfo::getCurrentSelectedIndex(LONG* index) {
    for (size_t i = 0; i < activeList.size(); ++i) {
        if (activeList[i].CurrentSelect) {
            if (index != nullptr)
                *index = (LONG)i;
            return TRUE;
        }
    }
    return FALSE;
}

// The pointer is into activeList and is invalidated when makeActiveDeviceList clears or grows it.
DeviceRecord* CDevInfo::getDeviceRecord(LONG index) {
    if (index < 0 || (ULONG)index >= activeList.size())
        return nullptr;
    return &activeList[index];
}

// Leaves buffer as it was when no record is selected; otherwise copies at most 127 characters.
void CDevInfo::getCurrentSelectedInstanceId(WCHAR buffer[128]) {
    if (buffer == nullptr)
        return;
    for (const DeviceRecord& r : activeList) {
        if (r.CurrentSelect) {
            CopyTruncated(buffer, 128, r.hwid);
            return;
        }
    }
}
