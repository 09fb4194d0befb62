// Audio-class entities: clocks, terminals and units of the audio-control
// interface, linked into a graph by their source and clock IDs.
//
// Every entity points at its class-specific descriptor inside the owner's
// configuration descriptor buffer; the descriptor's length was checked against
// the fields each class reads when the entity was created, so the accessors
// below never read past bLength.
#pragma once

#include <ntdef.h>

class CUSBAudioCL;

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
    // A descriptor byte, or 0 when offset lies outside bLength.
    UCHAR Byte(ULONG offset) const;

    // The smallest bLength the entity of this subtype needs, 0 when the
    // subtype makes no entity for this class version.
    static ULONG MinimumLength(BOOLEAN isUac2, UCHAR subtype, const UCHAR* descriptor);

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

    ULONG InputPins() const { return Byte(4); }
    // The selected input pin, counted from 1.
    NTSTATUS SelectedPin(PULONG pin);
    // The clock behind input pin (counted from 1), or null.
    CUSBAudioClock* PinClock(ULONG pin);
};

class CUSBAudioTerminal : public CUSBAudioEntity {
public:
    CUSBAudioTerminal(CUSBAudioCL* owner, PUCHAR descriptor);

    virtual LONG GetClockSourceId() = 0;

    USHORT GetTerminalType() const { return (USHORT)(Byte(4) | (Byte(5) << 8)); }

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
