// The Kernel Streaming client layer against the simulated driver's wave
// filter: pins vetted and sorted, pins created for formats inside and
// outside their ranges, state changes, property requests and the connect
// buffer's layout.
#include "leak_check.h"

#include "kslib/cdevinfo.h"

#include <ksmedia.h>

#include <cstring>
#include <vector>

namespace {

// Runs the KS client classes against one simulated device plugged for each test. The fixture plugs
// the device, builds the active device list, takes its only audio filter, and releases the list
// and then the device before the leak check runs. Pcm and Extensible build the wave formats that
// the tests hand to the pins; Pcm derives the block align and the byte rate, so Pcm(2, 16, 48000)
// gives 4 and 192000. Each test stores a format into a pin's connect buffer before Create, or
// moves a created pin through its states, and closes the pins it opens.
WAVEFORMATEX Pcm(WORD channels, WORD bits, DWORD rate) {
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.wBitsPerSample = bits;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = (WORD)(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

WAVEFORMATEXTENSIBLE Extensible(WORD channels, WORD bits, WORD valid, DWORD rate) {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format = Pcm(channels, bits, rate);
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // cbSize counts the bytes past the 18-byte WAVEFORMATEX, so 18 + 22 = 40, the whole
    // WAVEFORMATEXTENSIBLE.
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = valid;
    f.dwChannelMask = 3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

class KsClient : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        std::string error;
        device = world::Device::Plug(world::DeviceOptions(), &error);
        ASSERT_NE(device, nullptr) << error;
        ASSERT_TRUE(device->Started());
        list = std::make_unique<CDevInfo>();
        list->makeActiveDeviceList();
        // Exactly one filter must come from the one plugged device, because the tests use entry 0
        // without checking again.
        ASSERT_EQ(list->FilterCount(), 1u);
        filter = list->filters.At(0);
    }
    void TearDown() override {
        // Both are released before the base class compares residue, the list before the device, so
        // whatever they hold is freed by the time of the check.
        list.reset();
        device.reset();
        LeakCheckedTest::TearDown();
    }
    std::unique_ptr<world::Device> device;
    std::unique_ptr<CDevInfo> list;
    CKsAudFilter2* filter = nullptr;
};

TEST_F(KsClient, AudioPinsAreVettedAndSortedByFlowAndCommunication) {
    // The vetted audio filter keeps exactly one pin in each sink list: the render pin takes data
    // in and the capture pin sends it out.
    ASSERT_EQ(filter->inSinkPins.Count(), 1u);
    ASSERT_EQ(filter->outSinkPins.Count(), 1u);
    CKsPin* render = filter->inSinkPins.At(0);
    CKsPin* capture = filter->outSinkPins.At(0);
    EXPECT_EQ(render->role, 1u);
    EXPECT_EQ(capture->role, 2u);
    EXPECT_EQ(render->dataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(capture->dataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_GT(static_cast<CKsAudPin*>(render)->audioRanges.Count(), 0u);

    // A loaded pin already holds an 18-byte format: 136 bytes of connect header plus 18 gives 154,
    // and FormatSize 82 is those 18 plus 64 bytes of data format header.
    EXPECT_EQ(render->connectSize, 154u);
    EXPECT_EQ(static_cast<CKsAudPin*>(render)->dataFormat->FormatSize, 82u);
    // The generic loader keeps every pin, the bridge pins too.
    HRESULT hr = E_FAIL;
    CKsFilter generic(filter->devicePath, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(generic.Open(), S_OK);
    ASSERT_EQ(generic.LoadPins(), S_OK);
    ULONG listed = generic.inSinkPins.Count() + generic.outSinkPins.Count() +
                   generic.inSourcePins.Count() + generic.outSourcePins.Count() +
                   generic.noCommPins.Count();
    // The five lists together must name at least as many pins as allPins holds.
    EXPECT_GE(listed, generic.allPins.Count());
    EXPECT_GT(generic.allPins.Count(), 2u);
    // A pin from the generic loader has no connect buffer, so its Create returns S_OK without
    // opening a handle.
    EXPECT_EQ(generic.allPins.At(0)->connectBuffer, nullptr);
    EXPECT_EQ(generic.allPins.At(0)->Create(FALSE), S_OK); // nothing to connect
    EXPECT_FALSE(CKsIrpTarget::IsValid(generic.allPins.At(0)->Handle()));
}

TEST_F(KsClient, PinsMoveThroughEveryStateAndBack) {
    struct Case {
        const char* what;
        bool capture;
        std::vector<BYTE> format;
    };
    // Both formats lie inside the pins' ranges, unlike the 12345 Hz rate that the next test shows
    // refused.
    WAVEFORMATEX pcm = Pcm(2, 16, 48000);
    WAVEFORMATEXTENSIBLE ext = Extensible(2, 24, 24, 96000);
    std::vector<Case> cases = {
        {"render 16-bit PCM", false, std::vector<BYTE>((BYTE*)&pcm, (BYTE*)&pcm + sizeof(pcm))},
        {"render extensible 24-bit", false,
         std::vector<BYTE>((BYTE*)&ext, (BYTE*)&ext + sizeof(ext))},
        {"capture extensible 24-bit", true,
         std::vector<BYTE>((BYTE*)&ext, (BYTE*)&ext + sizeof(ext))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The byte vector keeps each format's full size, so the 40-byte extensible one reaches the
        // pin whole.
        const WAVEFORMATEX* format = (const WAVEFORMATEX*)c.format.data();
        CKsAudPin* pin = c.capture ? filter->OpenCapturePinForFormat(format)
                                   : filter->OpenRenderPinForFormat(format);
        ASSERT_NE(pin, nullptr);
        EXPECT_TRUE(CKsIrpTarget::IsValid(pin->Handle()));
        // cbSize is added only when the tag is not WAVE_FORMAT_PCM: 136 + 18 = 154 for the PCM
        // case, and 136 + 18 + 22 = 176 for the extensible ones.
        EXPECT_EQ(pin->connectSize, 136u + 18u + format->cbSize * (format->wFormatTag != 1));
        // state starts at RUN, so the check below proves that QueryState wrote STOP for a new pin.
        KSSTATE state = KSSTATE_RUN;
        EXPECT_EQ(pin->QueryState(&state), S_OK);
        EXPECT_EQ(state, KSSTATE_STOP);
        // Walks up to RUN and back down one step at a time; each step must show in both the cached
        // state field and the queried state.
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                          KSSTATE_ACQUIRE, KSSTATE_STOP}) {
            EXPECT_EQ(pin->ChangeState(s), S_OK) << s;
            EXPECT_EQ(pin->state, s);
            EXPECT_EQ(pin->QueryState(&state), S_OK);
            EXPECT_EQ(state, s);
        }
        pin->Close();
        EXPECT_FALSE(CKsIrpTarget::IsValid(pin->Handle()));
        // With the handle closed QueryState fails with E_FAIL, and a null out pointer gives
        // E_INVALIDARG.
        EXPECT_EQ(pin->QueryState(&state), E_FAIL);
        EXPECT_EQ(pin->QueryState(nullptr), E_INVALIDARG);
    }
}

TEST_F(KsClient, FormatOutsideTheRangesIsRefusedWithTheKernelsStatus) {
    CKsAudPin* render = static_cast<CKsAudPin*>(filter->inSinkPins.At(0));
    WAVEFORMATEX odd = Pcm(2, 16, 12345);
    // 12345 Hz lies in none of the render pin's data ranges, so the filter also refuses to open a
    // pin for it.
    EXPECT_FALSE(render->AcceptsFormat(&odd));
    EXPECT_EQ(filter->OpenRenderPinForFormat(&odd), nullptr);
    // Sent anyway, the port refuses it: STATUS_NO_MATCH as ERROR_NO_MATCH.
    ASSERT_EQ(render->StoreFormat(&odd), S_OK);
    EXPECT_EQ(render->Create(FALSE), HRESULT_FROM_WIN32(ERROR_NO_MATCH));
    EXPECT_FALSE(CKsIrpTarget::IsValid(render->Handle()));
    WAVEFORMATEX six = Pcm(6, 16, 48000);
    // Six channels fall outside the ranges as well, even though 48000 Hz opens pins in the other
    // tests.
    EXPECT_FALSE(render->AcceptsFormat(&six));
}

TEST_F(KsClient, StoreFormatResizesTheConnectBuffer) {
    CKsAudPin* pin = static_cast<CKsAudPin*>(filter->inSinkPins.At(0));
    WAVEFORMATEX pcm = Pcm(2, 16, 48000);
    pcm.cbSize = 40; // ignored for PCM
    WAVEFORMATEXTENSIBLE ext = Extensible(2, 32, 24, 48000);
    ASSERT_EQ(pin->StoreFormat(&pcm), S_OK);
    EXPECT_EQ(pin->connectSize, 154u);
    // Passing the Format member stores the whole extensible structure, 40 bytes by its cbSize: the
    // buffer grows to 136 + 40 = 176 and FormatSize to 64 + 40 = 104.
    ASSERT_EQ(pin->StoreFormat(&ext.Format), S_OK);
    EXPECT_EQ(pin->connectSize, 176u);
    EXPECT_EQ(pin->dataFormat->FormatSize, 104u);
    // SampleSize follows nBlockAlign: 2 channels in 32-bit containers make 8, whatever the 24
    // valid bits.
    EXPECT_EQ(pin->dataFormat->SampleSize, 8u);
    EXPECT_EQ(memcmp(pin->connectBuffer + 136, &ext, sizeof(ext)), 0);
    EXPECT_TRUE(IsEqualGUID(pin->dataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    // Storing PCM again shrinks the buffer back, and the KSPIN_CONNECT header at the buffer's
    // start still carries the pin's id.
    ASSERT_EQ(pin->StoreFormat(&pcm), S_OK);
    EXPECT_EQ(pin->connectSize, 154u);
    EXPECT_EQ(pin->dataFormat->FormatSize, 82u);
    EXPECT_EQ(((PKSPIN_CONNECT)pin->connectBuffer)->PinId, pin->pinId);
    EXPECT_EQ(pin->StoreFormat(nullptr), E_FAIL);
}

TEST_F(KsClient, PropertySizeQueryAndShortBuffer) {
    ULONG pinId = filter->inSinkPins.At(0)->pinId;
    ULONG needed = 0;
    // A null buffer of size 0 is the size query: S_OK, with needed set to the full reply, a
    // KSMULTIPLE_ITEM followed by at least one range.
    EXPECT_EQ(filter->PinPropertyGet(pinId, KSPROPERTY_PIN_DATARANGES, nullptr, 0, &needed), S_OK);
    EXPECT_GT(needed, sizeof(KSMULTIPLE_ITEM));
    std::vector<BYTE> small(needed - 1);
    // got starts at 99, so the check below proves that a short buffer resets it to 0.
    ULONG got = 99;
    EXPECT_EQ(filter->PinPropertyGet(pinId, KSPROPERTY_PIN_DATARANGES, small.data(),
                                     (ULONG)small.size(), &got),
              E_FAIL);
    EXPECT_EQ(got, 0u);
    // A buffer of exactly needed bytes succeeds and reports all of them used.
    std::vector<BYTE> whole(needed);
    EXPECT_EQ(filter->PinPropertyGet(pinId, KSPROPERTY_PIN_DATARANGES, whole.data(), needed, &got),
              S_OK);
    EXPECT_EQ(got, needed);
    // Requests on an object without a handle fail before any call.
    EXPECT_EQ(
        CKsIrpTarget::IoctlAndWait(INVALID_HANDLE_VALUE, IOCTL_KS_PROPERTY, nullptr, 0, nullptr, 0),
        E_FAIL);
    // A null handle is refused the same way as INVALID_HANDLE_VALUE.
    EXPECT_EQ(CKsIrpTarget::IoctlAndWait(nullptr, IOCTL_KS_PROPERTY, nullptr, 0, nullptr, 0),
              E_FAIL);
}

TEST_F(KsClient, NodePropertyRoundTripsThroughTheVolumeHandler) {
    ASSERT_EQ(filter->LoadNodes(), S_OK);
    // 0xFFFFFFFF marks that no volume node has been found yet, so the loop keeps the first one.
    ULONG volume = 0xFFFFFFFF;
    for (auto* n = filter->nodes.Head(); n != nullptr; n = n->next) {
        EXPECT_EQ(memcmp(n->item->tag, "NONE", 4), 0);
        if (IsEqualGUID(n->item->type, KSNODETYPE_VOLUME) && volume == 0xFFFFFFFF)
            volume = n->item->index;
    }
    ASSERT_NE(volume, 0xFFFFFFFFu);
    WAVEFORMATEX pcm = Pcm(2, 16, 48000);
    CKsAudPin* pin = filter->OpenRenderPinForFormat(&pcm);
    ASSERT_NE(pin, nullptr);
    // In the 1/65536 dB steps of KSPROPERTY_AUDIO_VOLUMELEVEL this is -393216.
    LONG level = -6 * 65536; // -6 dB
    // The node request goes to the filter handle and is addressed by node id and channel 0.
    HANDLE h = filter->Handle();
    ASSERT_EQ(CKsIrpTarget::NodePropertySet(h, volume, 0, KSPROPSETID_Audio,
                                            KSPROPERTY_AUDIO_VOLUMELEVEL, &level, sizeof(level)),
              S_OK);
    LONG back = 0;
    ULONG got = 0;
    ASSERT_EQ(CKsIrpTarget::NodePropertyGet(h, volume, 0, KSPROPSETID_Audio,
                                            KSPROPERTY_AUDIO_VOLUMELEVEL, &back, sizeof(back),
                                            &got),
              S_OK);
    EXPECT_EQ(got, sizeof(back));
    // The get must return the exact level that was set, four bytes long.
    EXPECT_EQ(back, level);
    // A value of the wrong size never reaches the device.
    SHORT half = 0;
    EXPECT_EQ(CKsIrpTarget::NodePropertySet(h, volume, 0, KSPROPSETID_Audio,
                                            KSPROPERTY_AUDIO_VOLUMELEVEL, &half, sizeof(half)),
              E_FAIL);
    pin->Close();
}

TEST_F(KsClient, RenderStreamRequestCompletesThroughOverlappedResult) {
    WAVEFORMATEX pcm = Pcm(2, 16, 48000);
    CKsAudPin* pin = filter->OpenRenderPinForFormat(&pcm);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->ChangeState(KSSTATE_PAUSE), S_OK);
    // Each 16-bit stereo frame is 4 bytes, so 4800 frames at 48000 Hz make the 100 ms.
    std::vector<BYTE> audio(4800 * 4, 0x11); // 100 ms
    KSSTREAM_HEADER header = {};
    header.Size = sizeof(header);
    // FrameExtent and DataUsed both cover the whole buffer, 19200 bytes.
    header.FrameExtent = header.DataUsed = (ULONG)audio.size();
    header.Data = audio.data();
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The request is sent while the pin is paused and RUN is set afterwards; the manual-reset
    // event, created unsignalled, must show completion within 2000 ms.
    ASSERT_EQ(pin->WriteStream(&header, &overlapped), S_OK);
    ASSERT_EQ(pin->ChangeState(KSSTATE_RUN), S_OK);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 2000), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(pin->Handle(), &overlapped, &bytes, TRUE));
    // The byte count reported for the request is the stream header's size, not the 19200 audio
    // bytes.
    EXPECT_EQ(bytes, sizeof(header));
    pin->Close();
    CloseHandle(overlapped.hEvent);
}

} // namespace
