// The Kernel Streaming client layer of the user-mode programs: filters opened
// by device-interface path, their pins and topology nodes, audio pins with
// the audio data ranges they offer, pin creation for a wave format, state
// changes and property requests as overlapped DeviceIoControl calls.
// Everything reports through HRESULTs; nothing throws; no locks are taken.
#pragma once

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>

#include "common/wstr.h"
#include "kslib/kslist.h"

class CKsPin;
class CKsAudPin;

// Holds one handle; the property and I/O operations work on a given handle.
class CKsIrpTarget {
public:
    explicit CKsIrpTarget(HANDLE handle = INVALID_HANDLE_VALUE) : handle(handle) {}

    static bool IsValid(HANDLE handle) {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    HANDLE Handle() const { return handle; }

    static HRESULT IoctlAndWait(HANDLE handle, DWORD code, PVOID in, ULONG inSize, PVOID out,
                                ULONG outSize, PULONG count = nullptr);
    static HRESULT PropertyGet(HANDLE handle, REFGUID set, ULONG id, PVOID out, ULONG outSize,
                               const void* trailing = nullptr, ULONG trailingSize = 0,
                               PULONG count = nullptr);
    static HRESULT PropertySet(HANDLE handle, REFGUID set, ULONG id, PVOID value, ULONG valueSize,
                               const void* trailing = nullptr, ULONG trailingSize = 0);
    // Size query, then the read into a buffer the caller frees with delete[].
    static HRESULT PropertyGetAlloc(HANDLE handle, REFGUID set, ULONG id, BYTE** reply,
                                    ULONG* replySize, const void* trailing = nullptr,
                                    ULONG trailingSize = 0);
    // channel < 0: a KSNODEPROPERTY; else a KSNODEPROPERTY_AUDIO_CHANNEL.
    static HRESULT NodePropertyGet(HANDLE handle, ULONG nodeId, LONG channel, REFGUID set, ULONG id,
                                   PVOID out, ULONG outSize, PULONG count = nullptr);
    static HRESULT NodePropertySet(HANDLE handle, ULONG nodeId, LONG channel, REFGUID set, ULONG id,
                                   PVOID value, ULONG valueSize);

protected:
    HANDLE handle;
};

struct TopologyNode {
    ULONG index;
    char tag[4]; // "NONE"
    GUID type;
};

class CKsFilter : public CKsIrpTarget {
public:
    CKsFilter(LPCWSTR devicePath, HRESULT* result);
    virtual ~CKsFilter();
    virtual HRESULT Open();
    virtual HRESULT LoadNodes();
    virtual HRESULT LoadPins();
    virtual HRESULT ReleaseLists();

    HRESULT PinPropertyGet(ULONG pinId, ULONG id, PVOID out, ULONG outSize, PULONG count = nullptr);
    // The reply (a KSMULTIPLE_ITEM) is the caller's, freed with delete[].
    HRESULT PinPropertyGetAlloc(ULONG pinId, ULONG id, BYTE** reply, ULONG* replySize = nullptr);
    HRESULT SortPins();

    CKsList<TopologyNode> nodes;
    CKsList<CKsPin> allPins;
    CKsList<CKsPin> inSinkPins; // render
    CKsList<CKsPin> outSourcePins;
    CKsList<CKsPin> outSinkPins; // capture
    CKsList<CKsPin> inSourcePins;
    CKsList<CKsPin> noCommPins;
    ULONG role;
    WCHAR devicePath[MAX_PATH];
    WCHAR friendlyName[MAX_PATH];
    WCHAR instanceId[201];

protected:
    // The pin count (KSPROPERTY_PIN_CTYPES of pin 0).
    HRESULT PinCount(ULONG* count);
};

class CKsAudFilter : public CKsFilter {
public:
    CKsAudFilter(LPCWSTR devicePath, HRESULT* result) : CKsFilter(devicePath, result) {}
    HRESULT LoadPins() override;
    CKsAudPin* OpenRenderPinForFormat(const WAVEFORMATEX* format);
    CKsAudPin* OpenCapturePinForFormat(const WAVEFORMATEX* format);

private:
    CKsAudPin* OpenPinForFormat(CKsList<CKsPin>& pins, const WAVEFORMATEX* format);
};

class CKsAudFilter2 : public CKsAudFilter {
public:
    CKsAudFilter2(LPCWSTR devicePath, HRESULT* result) : CKsAudFilter(devicePath, result) {
        role = 0;
    }
};

class CKsAudRenFilter : public CKsAudFilter {
public:
    CKsAudRenFilter(LPCWSTR devicePath, HRESULT* result) : CKsAudFilter(devicePath, result) {
        role = 1;
    }
};

class CKsAudCapFilter : public CKsAudFilter {
public:
    CKsAudCapFilter(LPCWSTR devicePath, HRESULT* result) : CKsAudFilter(devicePath, result) {
        role = 2;
    }
};

class CKsPin : public CKsIrpTarget {
public:
    CKsPin(CKsFilter* filter, ULONG pinId, HRESULT* result);
    virtual ~CKsPin();
    virtual HRESULT Create(BOOL looped);
    virtual HRESULT ChangeState(KSSTATE state);

    // 0 when every property read succeeded, 1 otherwise.
    HRESULT QueryPinProperties();
    HRESULT QueryState(KSSTATE* state);
    void Close();
    HRESULT ApplyDataFormat(const KSDATAFORMAT* format);
    HRESULT ResetStream();
    HRESULT WriteStream(PKSSTREAM_HEADER header, LPOVERLAPPED overlapped);
    HRESULT ReadStream(PKSSTREAM_HEADER header, LPOVERLAPPED overlapped);

    BYTE* connectBuffer;
    ULONG connectSize;
    ULONG pinId;
    CKsFilter* filter;
    GUID category;
    ULONG interfaceCount;
    PKSIDENTIFIER interfaces;
    ULONG mediumCount;
    PKSIDENTIFIER mediums;
    ULONG dataRangeCount;
    PKSDATARANGE dataRanges;
    KSPIN_DATAFLOW dataFlow;
    KSPIN_COMMUNICATION communication;
    KSPIN_CINSTANCES instances;
    KSPIN_CINSTANCES globalInstances;
    ULONG role;
    KSSTATE state;
    WCHAR name[MAX_PATH];
    BOOL looped;
    CKsPin* linkedPin;

protected:
    BYTE* interfacesReply;
    BYTE* mediumsReply;
    BYTE* dataRangesReply;
    ULONG dataRangesSize; // bytes of ranges behind the reply's header
};

class CKsAudPin : public CKsPin {
public:
    CKsAudPin(CKsFilter* filter, ULONG pinId, HRESULT* result);
    ~CKsAudPin() override;

    HRESULT CheckAudioPin();
    bool AcceptsFormat(const WAVEFORMATEX* format) const;
    HRESULT StoreFormat(const WAVEFORMATEX* format);
    void UseFormat(const WAVEFORMATEX* format);
    HRESULT QueryPosition(KSAUDIO_POSITION* position);
    HRESULT ApplyPosition(KSAUDIO_POSITION* position);

    CKsList<KSDATARANGE_AUDIO> audioRanges;
    PKSDATAFORMAT dataFormat;
    WAVEFORMATEX* currentFormat;
};

class CKsAudRenPin : public CKsAudPin {
public:
    CKsAudRenPin(CKsFilter* filter, ULONG pinId, HRESULT* result)
        : CKsAudPin(filter, pinId, result) {
        role = 1;
    }
};

class CKsAudCapPin : public CKsAudPin {
public:
    CKsAudCapPin(CKsFilter* filter, ULONG pinId, HRESULT* result)
        : CKsAudPin(filter, pinId, result) {
        role = 2;
    }
};

// Owns a list of filters; the device list derives from it.
class CKsEnumFilters {
public:
    explicit CKsEnumFilters(HRESULT* result = nullptr) {
        if (result != nullptr)
            *result = S_OK;
    }
    virtual ~CKsEnumFilters() { ReleaseFilters(); }
    virtual HRESULT ReleaseFilters() {
        filters.DeleteAll();
        return S_OK;
    }

    CKsList<CKsAudFilter2> filters;
};
