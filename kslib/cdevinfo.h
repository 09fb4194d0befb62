// The device list: the supported devices among the system's audio filters,
// each opened to learn its render and capture format ranges, as plain
// records a user interface can show, and which one is selected (by device
// instance id, the key the settings store keeps).
#pragma once

#include "kslib/ksclient.h"

#include <vector>

struct FormatRange {
    ULONG channels;
    ULONG minBits;
    ULONG maxBits;
    ULONG minRate;
    ULONG maxRate;
};

struct DeviceRecord {
    WCHAR devName[128];
    WCHAR hwid[128]; // the device instance id, the key of every selection
    BOOL CurrentSelect;
    FormatRange renderRange;
    FormatRange captureRange;
};

// The USB hardware ids the device list accepts, null-terminated; a build
// setting of the product.
extern const WCHAR* const supportedHardwareIds[];

class CDevInfo : public CKsEnumFilters {
public:
    CDevInfo();
    ~CDevInfo() override;
    HRESULT ReleaseFilters() override;

    BOOL EnumFilters();
    BOOL makeActiveDeviceList();
    CKsAudFilter2* getCurrentSelected();
    BOOL setCurrentSelectedByDeviceInstanceId(LPCWSTR id);
    BOOL setCurrentSelectedByIndex(LONG index);
    BOOL setCurrentSelectedIfListed(LPCWSTR id);
    BOOL getCurrentSelectedIndex(LONG* index);
    DeviceRecord* getDeviceRecord(LONG index);
    void getCurrentSelectedInstanceId(WCHAR buffer[128]);

    ULONG FilterCount() const { return filters.Count(); }
    ULONG RecordCount() const { return (ULONG)activeList.size(); }

    CKsAudFilter2* currentSelected;
    std::vector<DeviceRecord> activeList;
};
