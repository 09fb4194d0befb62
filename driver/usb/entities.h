// Audio-class entities: clocks, terminals and units of the audio-control
// interface, linked into a graph by their source and clock IDs.
//
// Every entity points at its class-specific descriptor inside the owner's
// configuration descriptor buffer; the descriptor's length was checked against
// the fields each class reads when the entity was created, so the accessors
// below never read past bLength.
#pragma once

#include <ntdef.h>

#include "uac_defs.h"

class CUSBAudioCL;
class CUSBAudioEntity;

// Class-specific audio-control interface descriptor subtypes.
enum : UCHAR {
    AC_HEADER = 0x01,
    AC_INPUT_TERMINAL = 0x02,
    AC_OUTPUT_TERMINAL = 0x03,
    AC_MIXER_UNIT = 0x04,
    AC_SELECTOR_UNIT = 0x05,
    AC_FEATURE_UNIT = 0x06,
    AC1_PROCESSING_UNIT = 0x07,
    AC1_EXTENSION_UNIT = 0x08,
    AC2_EFFECT_UNIT = 0x07,
    AC2_PROCESSING_UNIT = 0x08,
    AC2_EXTENSION_UNIT = 0x09,
    AC2_CLOCK_SOURCE = 0x0A,
    AC2_CLOCK_SELECTOR = 0x0B,
    AC2_CLOCK_MULTIPLIER = 0x0C,
    AC2_SAMPLE_RATE_CONVERTER = 0x0D,
};

// What the audio-control walk does with a descriptor subtype.
enum SubtypeAction {
    SubtypeStop,   // not a unit, terminal or clock: the entity block ends here
    SubtypeCreate, // an entity of the model
    SubtypeRefuse, // a unit the driver cannot describe: the device is refused
};

// One (class version, subtype) of the audio-control block: what the walk does
// with it and, for entities, the bLength they need, how they are made and what
// they link to. The table is in entities.cpp.
struct EntitySubtype {
    BOOLEAN uac2;
    UCHAR subtype;
    SubtypeAction action;
    // The smallest bLength the entity needs: a fixed length, or one computed from
    // the descriptor's own count fields (d holds at least 3 bytes, bLength in all).
    ULONG fixedLength;
    ULONG (*variableLength)(const UCHAR* d);
    CUSBAudioEntity* (*create)(CUSBAudioCL* owner, PUCHAR d);
    // The IDs the entity links to (sources and clocks), at most room of them.
    ULONG (*links)(CUSBAudioEntity* e, UCHAR* ids, ULONG room);

    ULONG MinimumLength(const UCHAR* d) const {
        return variableLength ? variableLength(d) : fixedLength;
    }
};

// The row of a subtype for the class version; null means SubtypeStop.
const EntitySubtype* FindEntitySubtype(BOOLEAN isUac2, UCHAR subtype);

class CUSBAudioEntity {
public:
    // Entities come zeroed from non-paged pool.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p);

    CUSBAudioEntity(CUSBAudioCL* owner, PUCHAR descriptor);
    virtual ~CUSBAudioEntity();

    virtual NTSTATUS Resolve() = 0;
    virtual VOID Dump();
    virtual LONG GetId();
    virtual NTSTATUS GetName(PCHAR buffer, ULONG size) = 0;
    virtual LONG GetSourceId(ULONG pin) = 0;

    UCHAR GetLength() const { return descriptor ? descriptor[0] : 0; }
    UCHAR GetSubtype() const { return descriptor ? descriptor[2] : 0; }
    // The descriptor as T; the length check at creation covered sizeof(T).
    template <typename T> const T* As() const { return reinterpret_cast<const T*>(descriptor); }
    // A descriptor byte, or 0 when offset lies outside bLength.
    UCHAR Byte(ULONG offset) const;

    CUSBAudioEntity* next;
    PUCHAR descriptor;
    CUSBAudioCL* owner;

protected:
    // "<prefix>(<id>)" into buffer; always terminated, cut with
    // STATUS_BUFFER_OVERFLOW when it does not fit.
    NTSTATUS FormatName(PCHAR buffer, ULONG size, const char* prefix);
};

class CUSBAudioClock : public CUSBAudioEntity {
public:
    CUSBAudioClock(CUSBAudioCL* owner, PUCHAR descriptor);

    virtual NTSTATUS GetCurrentRate(PULONG rate) = 0;
    virtual NTSTATUS GetRateRange(PULONG minRate, PULONG maxRate, ULONG lowLimit,
                                  ULONG highLimit) = 0;
    virtual NTSTATUS IsRateSupported(ULONG rate) = 0;
    virtual NTSTATUS SetRate(ULONG rate) = 0;
    virtual BOOLEAN IsValid() = 0;
};

class CUSBAudioClockSource : public CUSBAudioClock {
public:
    CUSBAudioClockSource(CUSBAudioCL* owner, PUCHAR descriptor);

    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG pin) override;
    NTSTATUS GetCurrentRate(PULONG rate) override;
    NTSTATUS GetRateRange(PULONG minRate, PULONG maxRate, ULONG lowLimit, ULONG highLimit) override;
    NTSTATUS IsRateSupported(ULONG rate) override;
    NTSTATUS SetRate(ULONG rate) override;
    BOOLEAN IsValid() override;
};

class CUSBAudioClockSelector : public CUSBAudioClock {
public:
    CUSBAudioClockSelector(CUSBAudioCL* owner, PUCHAR descriptor);

    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
    // baCSourceID of the 0-based pin, -1 when the selector has no such pin.
    LONG GetSourceId(ULONG pin) override;
    NTSTATUS GetCurrentRate(PULONG rate) override;
    NTSTATUS GetRateRange(PULONG minRate, PULONG maxRate, ULONG lowLimit, ULONG highLimit) override;
    NTSTATUS IsRateSupported(ULONG rate) override;
    NTSTATUS SetRate(ULONG rate) override;
    BOOLEAN IsValid() override;

    ULONG InputPins() const { return As<UacClockSelector2>()->bNrInPins; }
    // The selected input pin, counted from 1.
    NTSTATUS SelectedPin(PULONG pin);
    // The clock behind input pin (counted from 1), or null.
    CUSBAudioClock* PinClock(ULONG pin);
};

class CUSBAudioTerminal : public CUSBAudioEntity {
public:
    CUSBAudioTerminal(CUSBAudioCL* owner, PUCHAR descriptor);

    virtual LONG GetClockSourceId() = 0;

    USHORT GetTerminalType() const { return As<UacTerminalHead>()->wTerminalType; }

    CUSBAudioClock* clock;
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal {
public:
    CUSBAudioInputTerminal(CUSBAudioCL* owner, PUCHAR descriptor);

    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG pin) override;
    LONG GetClockSourceId() override;
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal {
public:
    CUSBAudioOutputTerminal(CUSBAudioCL* owner, PUCHAR descriptor);

    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG pin) override;
    LONG GetClockSourceId() override;

    CUSBAudioEntity* source;
};

class CUSBAudioFeatureUnit : public CUSBAudioEntity {
public:
    CUSBAudioFeatureUnit(CUSBAudioCL* owner, PUCHAR descriptor);

    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG pin) override;

    CUSBAudioEntity* source;
};

class CUSBAudioProcessingUnit : public CUSBAudioEntity {
public:
    CUSBAudioProcessingUnit(CUSBAudioCL* owner, PUCHAR descriptor);

    NTSTATUS Resolve() override;
    NTSTATUS GetName(PCHAR buffer, ULONG size) override;
    LONG GetSourceId(ULONG pin) override;
};
