// Audio-streaming interfaces: one record per interface with the descriptors of
// every alternate setting, the data ranges offered for them and the state of the
// format currently selected.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <ks.h>
#include <ksmedia.h>

class CUSBAudioEntity;

// A 32-bit value written at dispatch level (feedback completion) and read by
// the render thread: the pending value becomes current only on Commit.
class LockedValue {
public:
    void Initialize() {
        current = 0;
        pending = 0;
        KeInitializeSpinLock(&lock);
    }
    void SetPending(ULONG value) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        pending = value;
        KeReleaseSpinLock(&lock, irql);
    }
    ULONG Commit() {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        current = pending;
        ULONG value = current;
        KeReleaseSpinLock(&lock, irql);
        return value;
    }
    ULONG Get() {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        ULONG value = current;
        KeReleaseSpinLock(&lock, irql);
        return value;
    }

    ULONG current;
    ULONG pending;
    KSPIN_LOCK lock;
};

// Descriptors of one alternate setting, pointing into the configuration
// descriptor; null when the setting has no such descriptor.
struct AltSetting {
    PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor;
    PUSB_ENDPOINT_DESCRIPTOR dataEndpoint;
    PUSB_COMMON_DESCRIPTOR asGeneral;           // class-specific AS_GENERAL
    PUSB_COMMON_DESCRIPTOR formatType;          // class-specific FORMAT_TYPE
    PUSB_COMMON_DESCRIPTOR dataEndpointGeneral; // class-specific EP_GENERAL of dataEndpoint
    PUSB_ENDPOINT_DESCRIPTOR feedbackEndpoint;
};

struct StreamingInterface {
    StreamingInterface* next;
    UCHAR interfaceNumber;
    BOOLEAN isInput; // IN endpoint: capture
    ULONG altCount;
    ULONG currentAlt;
    AltSetting* alts;          // altCount entries
    CUSBAudioEntity* terminal; // terminal named by bTerminalLink of setting 1
    PUSBD_PIPE_INFORMATION dataPipe;
    ULONG bytesPerFrame;
    ULONG bytesPerPacket;
    BOOLEAN ratesEven;
    PUSBD_PIPE_INFORMATION feedbackPipe;
    LockedValue feedbackValue;
    ULONG feedbackPhase;
    ULONG dataRangeCount;
    PKSDATARANGE_AUDIO* dataRanges; // entry i describes setting i; entry 0 is null
    ULONG currentRate;
    USHORT vendorValue;
};

// A zeroed record from non-paged pool, or null.
StreamingInterface* AllocateStreamingInterface();
// Frees the record with its alternate settings and data ranges.
void FreeStreamingInterface(StreamingInterface* si);
