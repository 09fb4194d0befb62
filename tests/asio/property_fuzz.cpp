// libFuzzer target: arbitrary bytes as private property requests (verb, id,
// node, instance data and value buffer) straight to the pin and filter
// property handlers of a started driver, on fresh render and capture pins per
// input, with the pins' state changed in between; a user mapping, referenced
// object or handle left once the pins are closed is a finding.
//
// Input: records of
//   u8 what   0 pin handler, 1 filter handler, 2 pin state; bit 7: a live event handle
//             replaces the instance's first bytes
//   u8 pin    bit 0: capture, bit 1: no stream (minor target null)
//   u8 verb   KSPROPERTY_TYPE_* bits (get 1, set 2, basic support 0x200 via bit 2)
//   u16 id, u8 node (0xFF = filter node), u16 value size, u16 instance size, instance bytes
#include "driver/wave/miniport.h"
#include "sim/engine/audio_engine.h"
#include "sim/source/fixture.h"

#include <pc/pctest.h>
#include <plat/kernel.h>
#include <plat/thread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct World {
    std::unique_ptr<sim::DriverHost> host;
    std::unique_ptr<sim::EngineFilter> filter;
    CMiniportWaveCyclicUsbAudio* miniport = nullptr;
};

World* Start() {
    // Real time: on the virtual clock a render and a capture pin run without
    // requests and then closed wait forever for the render thread to stop
    // (seen only in this build; not yet understood).
    plat_use_wall_clock(1.0);
    static plat::ThreadScope main("fuzz main");
    World* w = new World();
    sim::DeviceSpec spec;
    std::string error;
    if (!sim::LoadFixtureFile(std::string(TA_FIXTURE_DIR) + "/uac2-implicit-duplex.dev", spec,
                              error)) {
        std::fprintf(stderr, "fixture: %s\n", error.c_str());
        std::abort();
    }
    w->host = sim::DriverHost::Start(spec, &error);
    NTSTATUS status;
    if (w->host)
        w->filter = sim::EngineFilter::Open(KSCATEGORY_AUDIO, &status);
    if (!w->filter) {
        std::fprintf(stderr, "driver not started: %s\n", error.c_str());
        std::abort();
    }
    PUNKNOWN unknown = pc::PortMiniport(pc::FindSubdevice(w->host->Fdo(), u"vornwave"));
    PMINIPORTUSBAUDIO priv = nullptr;
    if (unknown == nullptr ||
        !NT_SUCCESS(unknown->QueryInterface(IID_IMiniportUsbAudio, (PVOID*)&priv)))
        std::abort();
    w->miniport = static_cast<CMiniportWaveCyclicUsbAudio*>(priv);
    priv->Release();
    return w;
}

struct Reader {
    const uint8_t* p;
    size_t n;
    template <typename T> T Take() {
        T v = 0;
        size_t k = n < sizeof(T) ? n : sizeof(T);
        memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* w = Start();
    const SIZE_T mappings = plat_user_mapping_count(), objects = plat_object_live_count(),
                 handles = plat_handle_live_count();
    {
        NTSTATUS status;
        int renderId = w->filter->StreamingPin(false), captureId = w->filter->StreamingPin(true);
        auto render =
            sim::EnginePin::Create(*w->filter, (uint32_t)renderId, false, {2, 24, 48000}, &status);
        auto capture = captureId >= 0 ? sim::EnginePin::Create(*w->filter, (uint32_t)captureId,
                                                               true, {2, 24, 48000}, &status)
                                      : nullptr;
        HANDLE event = plat_create_user_event(SynchronizationEvent, FALSE);
        Reader in{data, size};
        for (int records = 0; in.n != 0 && records < 16; ++records) {
            uint8_t what = in.Take<uint8_t>(), pinBits = in.Take<uint8_t>(),
                    verbBits = in.Take<uint8_t>();
            uint16_t id = in.Take<uint16_t>();
            uint8_t node = in.Take<uint8_t>();
            uint16_t valueSize = in.Take<uint16_t>() % 1024,
                     instanceSize = in.Take<uint16_t>() % 1024;
            std::vector<uint8_t> instance(instanceSize);
            for (auto& b : instance)
                b = in.Take<uint8_t>();
            if ((what & 0x80) && instanceSize >= sizeof(HANDLE))
                memcpy(instance.data(), &event, sizeof(HANDLE));
            sim::EnginePin* pin = (pinBits & 1) ? capture.get() : render.get();
            if ((what & 0x7F) % 3 == 2) {
                if (pin != nullptr)
                    pin->SetState((KSSTATE)(verbBits % 4));
                continue;
            }
            PCPROPERTY_ITEM item = {&KSPROPSETID_UsbAudioPrivate, id, 0, nullptr};
            std::vector<uint64_t> value((valueSize + 7) / 8 + 1);
            if (instanceSize != 0 && valueSize != 0)
                memcpy(value.data(), instance.data(), std::min<size_t>(instanceSize, valueSize));
            PCPROPERTY_REQUEST request = {};
            request.MajorTarget = pc::PortMiniport(pc::FindSubdevice(w->host->Fdo(), u"vornwave"));
            CMiniportWaveCyclicStreamUsbAudio* stream =
                (pinBits & 1) ? w->miniport->captureStream : w->miniport->renderStream;
            request.MinorTarget =
                (pinBits & 2) || stream == nullptr
                    ? nullptr
                    : static_cast<PUNKNOWN>(static_cast<IMiniportWaveCyclicStream*>(stream));
            request.Node = node == 0xFF ? KSFILTER_NODE : node;
            request.PropertyItem = &item;
            request.Verb = (verbBits & 1 ? KSPROPERTY_TYPE_GET : 0) |
                           (verbBits & 2 ? KSPROPERTY_TYPE_SET : 0) |
                           (verbBits & 4 ? KSPROPERTY_TYPE_BASICSUPPORT : 0);
            request.InstanceSize = instanceSize;
            request.Instance = instanceSize ? instance.data() : nullptr;
            request.ValueSize = valueSize;
            request.Value = valueSize ? value.data() : nullptr;
            if ((what & 0x7F) % 3 == 0)
                PropertyHandler_PrivatePin(&request);
            else
                PropertyHandler_PrivateFilter(&request);
            if (request.ValueSize > valueSize) {
                std::fprintf(stderr, "handler reports %u value bytes of %u\n", request.ValueSize,
                             valueSize);
                std::abort();
            }
        }
        render.reset();
        capture.reset();
        ZwClose(event);
    }
    if (plat_user_mapping_count() != mappings || plat_object_live_count() != objects ||
        plat_handle_live_count() != handles) {
        std::fprintf(stderr, "left behind: mappings %zu->%zu objects %zu->%zu handles %zu->%zu\n",
                     (size_t)mappings, (size_t)plat_user_mapping_count(), (size_t)objects,
                     (size_t)plat_object_live_count(), (size_t)handles,
                     (size_t)plat_handle_live_count());
        std::abort();
    }
    return 0;
}
