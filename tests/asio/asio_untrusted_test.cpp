// Bad input to the private property set, as a table: every case gets a clear
// status, maps and keeps nothing, and leaves the stream usable (a good attach
// and its records work afterwards); the pin's close then leaves nothing.
#include "asio_util.h"

#include <plat/thread.h>

#include <functional>

namespace asiotest {
namespace {

struct Ctx {
    sim::EngineFilter* filter;
    PFILE_OBJECT pin;
    bool attached = false;
};

// Sends the words as the instance of an ASIO_BUFFERS set. A nonzero bytes overrides the length the
// driver sees, so a request can claim fewer bytes than its words hold. Because words is a copy,
// the resize never reaches the caller.
NTSTATUS Attach(Ctx& c, std::vector<ULONG> words, ULONG bytes = 0) {
    if (bytes == 0)
        bytes = (ULONG)(words.size() * sizeof(ULONG));
    // Sizes the vector to cover bytes rounded up to whole words, plus one spare zero word, so a
    // short or odd length never reads past it. For "count 3 in 20 bytes", 5 words and 20 bytes
    // give (20 + 3) / 4 + 1 = 6 words. For "attach in 12 bytes", 3 words grow to 4.
    words.resize((bytes + 3) / 4 + 1);
    return sim::GetProperty(c.pin, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS,
                            KSPROPERTY_TYPE_SET, words.data(), bytes, 0)
        .status;
}

NTSTATUS Good(Ctx& c) {
    // The reference attach is 512 frames of two Int32LSB channels in slots 0 and 1, matching the
    // two-channel pin each case opens.
    NTSTATUS s = Attach(c, BufferRequest(512, ASIO_TYPE_INT32_LSB, {0, 1}));
    // Uses OR rather than assignment, so a later refused attach in the same case cannot clear a
    // success that is already mapped.
    c.attached |= NT_SUCCESS(s);
    return s;
}

// A request whose input and value buffers start one byte off alignment.
NTSTATUS Misaligned(Ctx& c, ULONG id, ULONG flags, const void* instance, ULONG instanceBytes,
                    ULONG valueBytes) {
    // Adds one leading pad byte. The KSPROPERTY and its instance start at offset 1, and the length
    // passed excludes the pad, so only the alignment differs from a normal request.
    std::vector<uint8_t> input(1 + sizeof(KSPROPERTY) + instanceBytes);
    KSPROPERTY p = {};
    p.Set = KSPROPSETID_UsbAudioPrivate;
    p.Id = id;
    p.Flags = flags;
    memcpy(input.data() + 1, &p, sizeof(p));
    if (instanceBytes != 0)
        memcpy(input.data() + 1 + sizeof(p), instance, instanceBytes);
    // The value gets the same one-byte offset. With valueBytes 0, no value pointer is passed at
    // all.
    std::vector<uint8_t> value(1 + valueBytes);
    ULONG_PTR returned = 0;
    return pc::KsDeviceIoControl(c.pin, IOCTL_KS_PROPERTY, input.data() + 1,
                                 (ULONG)(input.size() - 1), valueBytes ? value.data() + 1 : nullptr,
                                 valueBytes, &returned);
}

// Sets id with the given instance bytes and a value length of 0.
NTSTATUS Set(PFILE_OBJECT file, ULONG id, const void* instance, ULONG bytes) {
    return sim::GetProperty(file, KSPROPSETID_UsbAudioPrivate, id, KSPROPERTY_TYPE_SET, instance,
                            bytes, 0)
        .status;
}

// Runs f with a fresh synchronization event. f must unregister anything it registered, because the
// loop compares live object and handle counts right after the case.
NTSTATUS WithEvent(Ctx& c, const std::function<NTSTATUS(HANDLE)>& f) {
    HANDLE h = plat_create_user_event(SynchronizationEvent, FALSE);
    NTSTATUS s = f(h);
    // A registered event stays referenced by the stream; the handle closes here.
    ZwClose(h);
    return s;
}

// A thread body that ends at once. Its handle serves as a live handle of the wrong object type.
void ExitAtOnce(PVOID) {
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// One table row: what labels the trace, capture picks the capture pin over the render pin, run
// performs the request, and expected is the status run must return.
struct UntrustedCase {
    const char* what;
    bool capture;
    std::function<NTSTATUS(Ctx&)> run;
    NTSTATUS expected;
};

// The cases read two records, one for each channel of the reference attach.
const ULONG kRecordBytes = sizeof(AsioChannelRecord);

const UntrustedCase kCases[] = {
    // AsioBufferRequest's fields.
    {"count 0", false,
     [](Ctx& c) {
         // Raw words are count, then totalFrames, then a type and slot pair per channel. Here
         // count is 0 while one pair is present.
         return Attach(c, {0, 512, 18, 0});
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"count past the stream's channels", false,
     [](Ctx& c) {
         // Asks for three slots on a pin opened with two channels.
         return Attach(c, BufferRequest(512, 18, {0, 1, 2}));
     },
     STATUS_INVALID_PARAMETER},
    {"count at its maximum", false,
     [](Ctx& c) {
         return Attach(c, {0xFFFFFFFF, 512, 18, 0});
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"count 3 in 20 bytes", false,
     [](Ctx& c) {
         // Twenty bytes hold the two header words and one and a half pairs, short of the three
         // pairs that count claims.
         return Attach(c, {3, 512, 18, 0, 18}, 20);
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"totalFrames 0", false, [](Ctx& c) { return Attach(c, BufferRequest(0, 18, {0})); },
     STATUS_INVALID_PARAMETER},
    {"totalFrames odd", false, [](Ctx& c) { return Attach(c, BufferRequest(1023, 18, {0})); },
     STATUS_INVALID_PARAMETER},
    {"totalFrames 2", false, [](Ctx& c) { return Attach(c, BufferRequest(2, 33, {0})); },
     STATUS_INVALID_PARAMETER},
    {"totalFrames huge", false,
     [](Ctx& c) {
         return Attach(c, BufferRequest(0xFFFFFFFE, 18, {0, 1}));
     },
     STATUS_INVALID_PARAMETER},
    {"totalFrames past the cyclic buffer", false,
     [](Ctx& c) { return Attach(c, BufferRequest(2 * 11520, 18, {0})); }, STATUS_INVALID_PARAMETER},
    {"sample type unknown", false, [](Ctx& c) { return Attach(c, BufferRequest(512, 5, {0})); },
     STATUS_INVALID_PARAMETER},
    {"sample type at its maximum", false,
     [](Ctx& c) { return Attach(c, BufferRequest(512, 0xFFFFFFFF, {0})); },
     STATUS_INVALID_PARAMETER},
    {"sample type big-endian", false,
     [](Ctx& c) { return Attach(c, BufferRequest(512, ASIO_TYPE_INT32_MSB, {0})); },
     STATUS_INVALID_PARAMETER},
    {"DSD on a 24-bit stream", false,
     [](Ctx& c) { return Attach(c, BufferRequest(4096, ASIO_TYPE_DSD_INT8_MSB1, {0})); },
     STATUS_INVALID_PARAMETER},
    {"DSD capture", true,
     [](Ctx& c) { return Attach(c, BufferRequest(4096, ASIO_TYPE_DSD_INT8_MSB1, {0})); },
     STATUS_INVALID_PARAMETER},
    {"mixed DSD and PCM", false,
     [](Ctx& c) {
         // Two channels whose pairs mix a PCM type with DSD, which is refused as a whole.
         return Attach(c, {2, 512, 18, 0, ASIO_TYPE_DSD_INT8_MSB1, 1});
     },
     STATUS_INVALID_PARAMETER},
    {"slot at the channel count", false,
     [](Ctx& c) { return Attach(c, BufferRequest(512, 18, {2})); }, STATUS_INVALID_PARAMETER},
    {"slot at its maximum", false,
     [](Ctx& c) { return Attach(c, BufferRequest(512, 18, {0xFFFFFFFF})); },
     STATUS_INVALID_PARAMETER},
    {"slot repeated", false,
     [](Ctx& c) {
         // Names slot 1 twice.
         return Attach(c, BufferRequest(512, 18, {1, 1}));
     },
     STATUS_INVALID_PARAMETER},
    // Short, missing, oversized and misaligned buffers for each id.
    {"attach without instance", false,
     [](Ctx& c) { return Set(c.pin, KSPROPERTY_USBAUDIO_ASIO_BUFFERS, nullptr, 0); },
     STATUS_INVALID_DEVICE_REQUEST},
    {"attach in 12 bytes", false,
     [](Ctx& c) {
         // The length stops after the first type word, before its slot.
         return Attach(c, {1, 512, 18}, 12);
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"attach oversized", false,
     [](Ctx& c) {
         std::vector<ULONG> w = BufferRequest(512, 18, {0, 1});
         // Pads the request to 4096 words with filler. The table expects this to succeed with the
         // extra bytes ignored, so the case counts as an attach.
         w.resize(4096, 0xEEEEEEEE);
         NTSTATUS s = Attach(c, w);
         c.attached |= NT_SUCCESS(s);
         return s;
     },
     STATUS_SUCCESS},
    {"attach misaligned", false,
     [](Ctx& c) {
         std::vector<ULONG> w = BufferRequest(512, 18, {0, 1});
         // The 24 bytes are the six words of a two-channel request: count, totalFrames and two
         // type/slot pairs.
         NTSTATUS s = Misaligned(c, 0, KSPROPERTY_TYPE_SET, w.data(), 24, 0);
         c.attached |= NT_SUCCESS(s);
         return s;
     },
     STATUS_SUCCESS},
    {"records before attach", false,
     [](Ctx& c) { return GetAsioRecords(c.pin, 2 * kRecordBytes).status; },
     STATUS_INVALID_DEVICE_REQUEST},
    {"records in a short value", false,
     [](Ctx& c) {
         Good(c);
         // Asks for one byte short of the two records the attach produces.
         return GetAsioRecords(c.pin, 2 * kRecordBytes - 1).status;
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"records without a value", false,
     [](Ctx& c) {
         Good(c);
         return GetAsioRecords(c.pin, 0).status;
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"records misaligned", false,
     [](Ctx& c) {
         Good(c);
         // Reads the records into a value buffer that is one byte off alignment. Success here
         // means the records were written.
         return Misaligned(c, 0, KSPROPERTY_TYPE_GET, nullptr, 0, 2 * kRecordBytes);
     },
     STATUS_SUCCESS},
    {"event handle 0", false, [](Ctx& c) { return SetHandle(c.pin, 1, nullptr).status; },
     STATUS_INVALID_DEVICE_REQUEST},
    {"event handle in 4 bytes", false,
     [](Ctx& c) { return WithEvent(c, [&](HANDLE h) { return Set(c.pin, 1, &h, 4); }); },
     STATUS_INVALID_DEVICE_REQUEST},
    {"event handle misaligned", false,
     [](Ctx& c) {
         return WithEvent(c, [&](HANDLE h) {
             // Id 1 registers the event. On success, id 2 unregisters it so no stream reference
             // outlives the case.
             NTSTATUS s = Misaligned(c, 1, KSPROPERTY_TYPE_SET, &h, sizeof(h), 0);
             if (NT_SUCCESS(s))
                 SetHandle(c.pin, 2, h);
             return s;
         });
     },
     STATUS_SUCCESS},
    {"event handle of a thread", false,
     [](Ctx& c) {
         HANDLE thread = nullptr;
         // Creates a real thread handle, which must be refused as an event.
         NTSTATUS s = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           ExitAtOnce, nullptr);
         if (!NT_SUCCESS(s))
             return s;
         s = SetHandle(c.pin, 1, thread).status;
         // The thread's object lives until the thread has ended.
         PVOID object = nullptr;
         // Waits for the thread to finish so its object is gone before the loop compares live
         // object counts. The reference keeps the object valid through the wait.
         if (NT_SUCCESS(ObReferenceObjectByHandle(thread, SYNCHRONIZE, nullptr, KernelMode, &object,
                                                  nullptr))) {
             KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
             ObDereferenceObject(object);
         }
         ZwClose(thread);
         return s;
     },
     STATUS_OBJECT_TYPE_MISMATCH},
    {"event handle closed", false,
     [](Ctx& c) {
         HANDLE h = plat_create_user_event(SynchronizationEvent, FALSE);
         // Closing first leaves a handle value that no longer names an object.
         ZwClose(h);
         return SetHandle(c.pin, 1, h).status;
     },
     STATUS_INVALID_HANDLE},
    {"event handle made up", false,
     [](Ctx& c) { return SetHandle(c.pin, 1, (HANDLE)(ULONG_PTR)0x7FFF1234).status; },
     STATUS_INVALID_HANDLE},
    {"event registered twice", false,
     [](Ctx& c) {
         return WithEvent(c, [&](HANDLE h) {
             NTSTATUS first = SetHandle(c.pin, 1, h).status;
             NTSTATUS second = SetHandle(c.pin, 1, h).status;
             SetHandle(c.pin, 2, h);
             // Reports the first status when the first registration itself failed, so that failure
             // isn't hidden behind the second's expected refusal. The event is unregistered either
             // way.
             return NT_SUCCESS(first) ? second : first;
         });
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"unregister another handle", false,
     [](Ctx& c) {
         return WithEvent(c, [&](HANDLE h) {
             SetHandle(c.pin, 1, h);
             HANDLE other = plat_create_user_event(SynchronizationEvent, FALSE);
             // other was never registered, so unregistering it must be refused while h stays
             // registered until its own unregister below.
             NTSTATUS s = SetHandle(c.pin, 2, other).status;
             ZwClose(other);
             SetHandle(c.pin, 2, h);
             return s;
         });
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"unregister unregistered", false,
     [](Ctx& c) { return WithEvent(c, [&](HANDLE h) { return SetHandle(c.pin, 2, h).status; }); },
     STATUS_INVALID_DEVICE_REQUEST},
    {"unregister twice", false,
     [](Ctx& c) {
         return WithEvent(c, [&](HANDLE h) {
             SetHandle(c.pin, 1, h);
             SetHandle(c.pin, 2, h);
             // The second unregister of the same handle is the one checked.
             return SetHandle(c.pin, 2, h).status;
         });
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"unregister in 2 bytes", false,
     [](Ctx& c) {
         return WithEvent(c, [&](HANDLE h) {
             SetHandle(c.pin, 1, h);
             // Passes only two of the handle's bytes as the instance. The handle is then
             // unregistered with a full-size request.
             NTSTATUS s = Set(c.pin, 2, &h, 2);
             SetHandle(c.pin, 2, h);
             return s;
         });
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"output ready on the capture pin", true,
     [](Ctx& c) {
         Good(c);
         // Output ready on a capture pin, even with buffers attached, is answered as an unknown
         // id.
         return Set(c.pin, KSPROPERTY_USBAUDIO_OUTPUT_READY, nullptr, 0);
     },
     STATUS_NOT_FOUND},
    {"output ready without buffers", false,
     [](Ctx& c) { return Set(c.pin, KSPROPERTY_USBAUDIO_OUTPUT_READY, nullptr, 0); },
     STATUS_INVALID_DEVICE_REQUEST},
    {"output delay on the capture pin", true,
     [](Ctx& c) {
         ULONG v = 64;
         return Set(c.pin, KSPROPERTY_USBAUDIO_OUTPUT_DELAY, &v, 4);
     },
     STATUS_NOT_FOUND},
    {"output delay in 2 bytes", false,
     [](Ctx& c) {
         ULONG v = 64;
         return Set(c.pin, KSPROPERTY_USBAUDIO_OUTPUT_DELAY, &v, 2);
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"basic support in 2 bytes", false,
     [](Ctx& c) {
         // Asks for basic support of id 3 with a 2-byte value buffer.
         return sim::GetProperty(c.pin, KSPROPSETID_UsbAudioPrivate, 3,
                                 KSPROPERTY_TYPE_BASICSUPPORT, nullptr, 0, 2)
             .status;
     },
     STATUS_BUFFER_TOO_SMALL},
    {"an id the set does not have", false, [](Ctx& c) { return Set(c.pin, 5, nullptr, 0); },
     STATUS_NOT_FOUND},
    {"pin ids on the filter", false,
     [](Ctx& c) {
         std::vector<ULONG> w = BufferRequest(512, 18, {0, 1});
         // Sends a pin id to the filter handle instead of a pin, with a valid two-channel request.
         return Set(c.filter->Handle(), 0, w.data(), 24);
     },
     STATUS_NOT_FOUND},
    {"device mode in 1 byte", false,
     [](Ctx& c) {
         ULONG v = 0;
         // Sends id 256 to the filter with a 1-byte value.
         return sim::GetProperty(c.filter->Handle(), KSPROPSETID_UsbAudioPrivate, 256,
                                 KSPROPERTY_TYPE_SET, nullptr, 0, 1, &v)
             .status;
     },
     STATUS_INVALID_PARAMETER},
    {"device mode 7", false,
     [](Ctx& c) {
         USHORT v = 7;
         return SetDeviceMode(c.filter->Handle(), v).status;
     },
     STATUS_INVALID_PARAMETER},
    {"device mode basic support", false,
     [](Ctx& c) {
         return sim::GetProperty(c.filter->Handle(), KSPROPSETID_UsbAudioPrivate, 256,
                                 KSPROPERTY_TYPE_BASICSUPPORT, nullptr, 0, 4)
             .status;
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"attach twice", false,
     [](Ctx& c) {
         Good(c);
         // A second attach with a different request while the first is still held. The first stays
         // mapped, so attached remains true.
         return Attach(c, BufferRequest(256, 16, {0}));
     },
     STATUS_INVALID_DEVICE_REQUEST},
};

TEST(AsioUntrusted, EveryCaseRefusedCleanlyAndTheStreamStaysUsable) {
    std::string error;
    auto host = sim::DriverHost::Start(Load("uac2-implicit-duplex.dev"), &error);
    ASSERT_NE(host, nullptr) << error;
    NTSTATUS status;
    auto filter = sim::EngineFilter::Open(KSCATEGORY_AUDIO, &status);
    ASSERT_NE(filter, nullptr) << std::hex << status;
    // Clears the control log so the vendor-request check at the end covers only the cases'
    // requests.
    host->Device().ClearControlLog();
    for (const UntrustedCase& u : kCases) {
        SCOPED_TRACE(u.what);
        int id = filter->StreamingPin(u.capture);
        ASSERT_GE(id, 0);
        // Takes counts before the pin is created, so closing the pin must bring every count back
        // to this point.
        Counts before = Counts::Now();
        auto pin =
            sim::EnginePin::Create(*filter, (uint32_t)id, u.capture, {2, 24, 48000}, &status);
        ASSERT_NE(pin, nullptr) << std::hex << status;
        Ctx c{filter.get(), pin->Handle()};
        EXPECT_EQ(u.run(c), u.expected);
        // Mapped only when an attach succeeded.
        EXPECT_EQ(plat_user_mapping_count(), before.mappings + (c.attached ? 1 : 0));
        EXPECT_EQ(plat_object_live_count(), before.objects);
        EXPECT_EQ(plat_handle_live_count(), before.handles);
        // Still usable: a good attach and its records.
        if (!c.attached) {
            // Cases that never attached attach now, showing the refusals left the stream able to
            // take a good request.
            EXPECT_EQ(Good(c), STATUS_SUCCESS);
        }
        sim::PropertyResult records = GetAsioRecords(c.pin, 2 * kRecordBytes);
        EXPECT_EQ(records.status, STATUS_SUCCESS);
        // Exactly two records' bytes come back, one per channel of the attach.
        EXPECT_EQ(records.returned, 2 * kRecordBytes);
        // Closing the pin must bring the pool, mapping, MDL, object, handle and KS handle counts
        // back to their values before the pin.
        pin.reset();
        Counts after = Counts::Now();
        EXPECT_TRUE(after == before)
            << "before: " << before.Describe() << "\nafter: " << after.Describe();
    }
    // No device mode reached the device.
    for (const sim::ControlRecord& r : host->Device().ControlLog())
        EXPECT_NE(r.bmRequestType & 0x60, 0x40) << "vendor request " << r.wValue;
    // The filter closes before the host stops.
    filter.reset();
    host->Stop();
}

} // namespace
} // namespace asiotest
