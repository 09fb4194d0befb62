// CUSBAudioCL: the USB Audio Class 1.0/2.0 model of one device on top of the
// USB core layer. It turns the audio-control descriptors into a graph of clock,
// terminal and unit entities, keeps the audio-streaming interfaces with the
// formats they carry, selects formats and sampling rates, forms the class
// control requests and feeds the isochronous streams.
#pragma once

#include <portcls.h>

#include "usbcl.h"
#include "entities.h"
#include "quirks.h"
#include "driver/trace.h"

struct StreamingInterface;
struct PacketSizeRow;

// Which entities an iteration over the graph visits.
enum EntityFilter {
    EntityFilterAll,
    EntityFilterTerminals, // input and output terminals
    EntityFilterUnits,     // everything that is neither a terminal nor a clock entity
};

// Feature-unit controls, counted from 0 (the class control selector is control + 1).
enum : ULONG {
    FU_CONTROL_MUTE = 0,
    FU_CONTROL_VOLUME = 1,
    FU_CONTROL_BASS = 2,
    FU_CONTROL_MID = 3,
    FU_CONTROL_TREBLE = 4,
    FU_CONTROL_GRAPHIC_EQUALIZER = 5,
    FU_CONTROL_AUTOMATIC_GAIN = 6,
    FU_CONTROL_DELAY = 7,
    FU_CONTROL_BASS_BOOST = 8,
    FU_CONTROL_LOUDNESS = 9,
};

// Class request codes. Class 2.0 uses CUR and RANGE in both directions; class
// 1.0 sets bit 7 for the get forms.
enum : UCHAR {
    UAC_REQUEST_CUR = 0x01,
    UAC_REQUEST_RANGE = 0x02,
    UAC1_REQUEST_MIN = 0x02,
    UAC1_REQUEST_MAX = 0x03,
    UAC1_REQUEST_RES = 0x04,
    UAC1_GET_CUR = 0x81,
};

class CUSBAudioCL : public CUSBCL {
public:
    CUSBAudioCL();
    ~CUSBAudioCL() override;

    void OnUrbComplete(NTSTATUS status, PURB urb, UrbContext* urbContext) override;
    virtual NTSTATUS Start(PDEVICE_OBJECT lowerDevice, ULONG irpPoolSize);
    virtual NTSTATUS Configure();
    virtual NTSTATUS EnumStreamingInterfaces();
    virtual NTSTATUS ParseStreamingInterface(StreamingInterface* si);

    // ---- model: device, entities and graph -------------------------------

    // Everything of Start after the core layer's Initialize: the audio-control
    // interface, the DSD tag, entities, streaming interfaces and data ranges.
    NTSTATUS BuildModel();
    NTSTATUS ParseEntities();
    // Makes the entity of one audio-control descriptor (d holds bLength bytes)
    // through the subtype table and appends it to the model: STATUS_NO_MORE_ENTRIES
    // for a subtype that ends the entity block, STATUS_NOT_IMPLEMENTED for a unit
    // the driver refuses, STATUS_NOT_SUPPORTED for a bLength too short. Tests
    // build their graphs through it too.
    NTSTATUS AppendEntity(PUCHAR d);
    // Refuses entity graphs whose links form a cycle or chains too deep to walk.
    NTSTATUS CheckGraph();
    NTSTATUS LinkStreamingTerminals();
    // The device's quirk flags (quirks.h), looked up when Start ran.
    ULONG Quirks() const { return quirks; }
    BOOLEAN HasQuirk(ULONG flag) const { return (quirks & flag) != 0; }
    BOOLEAN IsVendorClassQuirk() const { return HasQuirk(QUIRK_VENDOR_CLASS_INTERFACES); }
    // Interface class of the audio interfaces: 1, or 0xFF for the vendor-class quirk.
    UCHAR AudioInterfaceClass() const;
    UCHAR AcInterfaceNumber() const;
    // wTotalLength of the audio-control header (0 before one was found).
    ULONG AcTotalLength() const;
    // bcdADC of the audio-control header (0 before one was found).
    USHORT ClassVersion() const { return acHeader ? UacAs<UacAcHeader1>(acHeader)->bcdADC : 0; }
    BOOLEAN IsDsd() const { return isDsd; }
    BOOLEAN IsUac2() const { return isUac2; }

    CUSBAudioEntity* FindEntity(LONG id);
    USHORT GetTerminalType(CUSBAudioEntity* terminal);
    BOOLEAN IsInputTerminal(CUSBAudioEntity* terminal);
    BOOLEAN IsTerminal(CUSBAudioEntity* entity);
    BOOLEAN IsUnit(CUSBAudioEntity* entity);
    ULONG CountTerminals();
    // The entity after `after` (the first when null) that passes the filter, or null.
    CUSBAudioEntity* NextEntity(CUSBAudioEntity* after, EntityFilter filter);
    // The clock linked to the terminal of the capture (isInput) or render interface.
    CUSBAudioClock* GetStreamClock(BOOLEAN isInput);
    // The clock of a streaming interface's terminal, or null (class 1.0, or unresolved).
    CUSBAudioClock* TerminalClock(StreamingInterface* si);
    // A class-specific interface descriptor at p, checked to lie within [p, end).
    static BOOLEAN DescriptorFits(const UCHAR* p, const UCHAR* end, ULONG minimumLength);

    // ---- streaming interfaces, data ranges and format selection ----------

    NTSTATUS BuildDataRanges(StreamingInterface* si);
    VOID FreeDataRanges(StreamingInterface* si);
    NTSTATUS GetStreamCapabilities(BOOLEAN isInput, PULONG maxChannels, PULONG minBits,
                                   PULONG maxBits, PULONG minRate, PULONG maxRate);
    NTSTATUS IsFormatSupported(BOOLEAN isInput, ULONG channels, ULONG bits, ULONG rate);
    NTSTATUS IntersectRateRange(BOOLEAN isInput, PULONG low, PULONG high);
    NTSTATUS FindAlternate(StreamingInterface* si, ULONG channels, ULONG bits, ULONG rate,
                           PULONG alt, PULONG channelsOut, PULONG bitsOut);
    NTSTATUS SelectStreamingFormat(BOOLEAN isInput, ULONG channels, ULONG bits, ULONG rate,
                                   ULONG framesPerUrb, PULONG channelsChosen, PULONG bitsChosen,
                                   PULONG maxBytesPerUrb);
    // Implicit-feedback form.
    NTSTATUS SelectStreamingFormat(BOOLEAN isInput, ULONG channels, ULONG bits, ULONG rate,
                                   ULONG framesPerUrb, PULONG channelsChosen, PULONG bitsChosen,
                                   PULONG urbBytesNominal, PLONG framesBelow, PLONG framesAbove,
                                   PULONG maxBytesPerUrb);
    NTSTATUS BindPipes();
    VOID AdjustPipeInterval(PUSBD_PIPE_INFORMATION pipe);
    BOOLEAN HasImplicitSource();
    BOOLEAN IsUsableEndpoint(const USB_ENDPOINT_DESCRIPTOR* endpoint);

    // ---- class requests: clocks, rates, feature units, vendor value ------

    NTSTATUS EntityRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector,
                           UCHAR channel, UCHAR entityId, USHORT length, PVOID buffer);
    // A class 2.0 RANGE block of 32-bit sampling frequencies for a clock source:
    // on success *block is a pool buffer the caller frees, *subRanges its count.
    NTSTATUS ReadRateRangeBlock(UCHAR clockId, PUCHAR* block, ULONG* subRanges);
    BOOLEAN IsClockStable(BOOLEAN isInput);
    NTSTATUS FeatureRequest(CUSBAudioEntity* unit, UCHAR channel, ULONG control, BOOLEAN get,
                            UCHAR request, PVOID buffer, USHORT length);
    // Channels declared by a feature unit, the master channel 0 included.
    ULONG ChannelCount(CUSBAudioEntity* unit);
    BOOLEAN HasControl(CUSBAudioEntity* unit, ULONG channel, ULONG control, BOOLEAN get);
    BOOLEAN HasControlOnAnyChannel(CUSBAudioEntity* unit, ULONG control);
    NTSTATUS SetVolume(CUSBAudioEntity* unit, UCHAR channel, SHORT value);
    NTSTATUS GetVolume(CUSBAudioEntity* unit, UCHAR channel, PSHORT value);
    NTSTATUS GetVolumeRange(CUSBAudioEntity* unit, UCHAR channel, PSHORT minimum, PSHORT maximum,
                            PSHORT resolution);
    NTSTATUS SetMute(CUSBAudioEntity* unit, UCHAR channel, UCHAR value);
    NTSTATUS GetMute(CUSBAudioEntity* unit, UCHAR channel, PUCHAR value);
    NTSTATUS SendVendorValue(USHORT value);
    NTSTATUS ResendVendorValue();

    // ---- filter description -----------------------------------------------

    // The port-class description of this device's graph (see filter.h).
    NTSTATUS BuildFilter(PPCFILTER_DESCRIPTOR descriptor);

    // Class 1.0 sampling frequency of an isochronous data endpoint (3 bytes).
    NTSTATUS SetEndpointSamplingRate(UCHAR endpointAddress, ULONG rate);
    NTSTATUS GetEndpointSamplingRate(UCHAR endpointAddress, PULONG rate);

    // ---- isochronous transfer engine --------------------------------------

    NTSTATUS SendRenderUrb(PVOID buffer, PMDL mdl, ULONG length, ULONG frames, UrbCallback callback,
                           PVOID context);
    // With packets, the completion records where each packet's data lies instead
    // of moving the data together (see IsoInPackets).
    NTSTATUS ReadCapture(PVOID buffer, ULONG length, UrbCallback callback, PVOID context,
                         ULONG startFrame, IsoInPackets* packets = NULL);
    NTSTATUS RecvFeedback(PVOID buffer, ULONG length, UrbCallback callback, PVOID context);
    ULONG BytesForFrames(ULONG frames, ULONG feedback);
    ULONG NominalFeedback(BOOLEAN isInput);
    ULONG FeedbackBufferLength();
    VOID SetPendingFeedback(ULONG value);
    ULONG CommitFeedback();
    ULONG GetFeedback();
    BOOLEAN HasFeedbackPipe(BOOLEAN isInput);
    ULONG SlotsPerPacketFor(BOOLEAN isInput);
    VOID AbortRender();
    NTSTATUS RenderPipeAbort();
    NTSTATUS ResetRenderPipe();
    NTSTATUS ResetFeedbackPipe();

protected:
    // Looks the device descriptor up in the quirk table (Start does it once).
    VOID TakeDeviceQuirks();
    static NTSTATUS _RecvFeedbackCompletionRoutine(PDEVICE_OBJECT deviceObject, PIRP irp,
                                                   PVOID context);
    static NTSTATUS StreamOutPipeAbortCompletion(PDEVICE_OBJECT deviceObject, PIRP irp,
                                                 PVOID context);

    ULONG quirks;

public:
    BOOLEAN isDsd;
    const PacketSizeRow* packetTable;
    ULONG patternIndex;
    ULONG slotsPerPacket;
    BOOLEAN isUac2;
    PUSB_INTERFACE_DESCRIPTOR acInterface;
    PUCHAR acHeader;
    CUSBAudioEntity* entities;
    LONG streamingCount;
    StreamingInterface* streamingInterfaces;
    StreamingInterface* render;
    StreamingInterface* capture;
};
