// The descriptor fuzzer's parts, in the ordinary builds: its input format holds
// every fixture without loss, odd inputs still decode, its start sequence runs
// the shipped devices to the end and leaves nothing behind, even with a
// control request failing anywhere on the way, and its mutator keeps inputs
// the driver can start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_text.h"
#include "fuzz_input.h"
#include "sim/source/fixture.h"
#include "start_sequence.h"
#include "tests/support/fixtures.h"

namespace {

using ta_test::LoadFixtureSpec;

void ExpectSameDevice(const sim::DeviceSpec& a, const sim::DeviceSpec& b) {
    EXPECT_EQ(a.highSpeed, b.highSpeed);
    EXPECT_EQ(a.deviceDescriptor, b.deviceDescriptor);
    EXPECT_EQ(a.configuration, b.configuration);
    EXPECT_EQ(a.languageIds, b.languageIds);
    EXPECT_EQ(a.strings, b.strings);
    ASSERT_EQ(a.behaviour.clocks.size(), b.behaviour.clocks.size());
    for (size_t i = 0; i < a.behaviour.clocks.size(); ++i) {
        const sim::ClockBehaviour& x = a.behaviour.clocks[i];
        const sim::ClockBehaviour& y = b.behaviour.clocks[i];
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.current, y.current);
        EXPECT_EQ(x.valid, y.valid);
        ASSERT_EQ(x.ranges.size(), y.ranges.size());
        for (size_t k = 0; k < x.ranges.size(); ++k) {
            EXPECT_EQ(x.ranges[k].min, y.ranges[k].min);
            EXPECT_EQ(x.ranges[k].max, y.ranges[k].max);
            EXPECT_EQ(x.ranges[k].res, y.ranges[k].res);
        }
    }
    ASSERT_EQ(a.behaviour.volumes.size(), b.behaviour.volumes.size());
    for (size_t i = 0; i < a.behaviour.volumes.size(); ++i) {
        const sim::VolumeBehaviour& x = a.behaviour.volumes[i];
        const sim::VolumeBehaviour& y = b.behaviour.volumes[i];
        EXPECT_EQ(x.unitId, y.unitId);
        EXPECT_EQ(x.min, y.min);
        EXPECT_EQ(x.max, y.max);
        EXPECT_EQ(x.res, y.res);
        EXPECT_EQ(x.current, y.current);
    }
    EXPECT_EQ(a.behaviour.selectorPin, b.behaviour.selectorPin);
}

// Seeds are fixtures encoded; findings come back as fixture text. Both ways
// must keep the device as it was.
TEST(FuzzInput, FixturesSurviveEncodingAndFixtureText) {
    for (const std::string& file : ta_test::FixtureNames()) {
        SCOPED_TRACE(file);
        sim::DeviceSpec spec = LoadFixtureSpec(file);
        std::vector<uint8_t> bytes = fuzz::Encode(spec);
        fuzz::FuzzCase decoded = fuzz::Decode(bytes.data(), bytes.size());
        ExpectSameDevice(spec, decoded.spec);
        EXPECT_TRUE(decoded.faults.empty());
        sim::DeviceSpec reloaded;
        std::string error;
        std::string text = fuzz::FixtureText(decoded, file);
        ASSERT_TRUE(sim::LoadFixture(text, reloaded, error)) << error << "\n" << text;
        ExpectSameDevice(spec, reloaded);
    }
}

TEST(FuzzInput, AnyBytesDecode) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t configuration; // bytes of configuration decoded
        size_t faults;
        size_t replies;
    } cases[] = {
        {"empty", {}, 0, 0, 0},
        {"flags only", {0x03}, 0, 0, 0},
        {"record header cut", {0x01, 0x02, 0x05}, 0, 0, 0},
        {"record longer than the input", {0x00, 0x02, 0x20, 0x00, 9, 2, 9}, 3, 0, 0},
        {"fault at request 0 is none", {0x00, 0x08, 0x02, 0x00, 0, 1}, 0, 0, 0},
        {"fault at request 3", {0x00, 0x08, 0x02, 0x00, 3, 1}, 0, 1, 0},
        {"reply too short", {0x00, 0x09, 0x03, 0x00, 0xA1, 2, 0}, 0, 0, 0},
        {"reply without data", {0x00, 0x09, 0x07, 0x00, 0xA1, 2, 0, 1, 0, 0x29, 0x0F}, 0, 0, 1},
        {"unknown tag skipped", {0x00, 0x7E, 0x01, 0x00, 0xFF, 0x02, 0x01, 0x00, 9}, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fuzz::FuzzCase d = fuzz::Decode(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(d.spec.configuration.size(), c.configuration);
        EXPECT_EQ(d.faults.size(), c.faults);
        EXPECT_EQ(d.spec.behaviour.replies.size(), c.replies);
        // Whatever came out, the driver starts on it (or refuses it) cleanly.
        fuzz::Outcome o = fuzz::RunStartSequence(d);
        EXPECT_FALSE(NT_SUCCESS(o.start));
        EXPECT_EQ(o.leak, "");
    }
}

TEST(StartSequence, ShippedDevicesRunToTheEnd) {
    for (const std::string& file : ta_test::FixtureNames()) {
        SCOPED_TRACE(file);
        fuzz::FuzzCase c;
        c.spec = LoadFixtureSpec(file);
        fuzz::Outcome o = fuzz::RunStartSequence(c);
        EXPECT_EQ(o.leak, "");
        if (file == "uac1-processing-unit.dev") {
            EXPECT_EQ(o.start, STATUS_NOT_IMPLEMENTED);
            continue;
        }
        EXPECT_EQ(o.start, STATUS_SUCCESS);
        EXPECT_EQ(o.configure, STATUS_SUCCESS);
        EXPECT_EQ(o.filter, STATUS_SUCCESS);
        EXPECT_GT(o.selectionsSucceeded, 0u);
        EXPECT_GE(o.selections, 3u);
    }
}

// A control request failing at any point of the start sequence, in any of the
// ways a device fails, leaves no pool block or IRP behind.
TEST(StartSequence, AFailedRequestAnywhereLeavesNothingBehind) {
    const sim::FaultAction actions[] = {sim::FaultAction::Stall, sim::FaultAction::ShortTransfer,
                                        sim::FaultAction::RemoveDevice};
    for (const char* file : {"uac2-async-dac.dev", "uac1-headset.dev"}) {
        for (sim::FaultAction action : actions) {
            for (uint32_t nth = 1; nth <= 40; ++nth) {
                SCOPED_TRACE(std::string(file) + " request " + std::to_string(nth) + " action " +
                             std::to_string(static_cast<int>(action)));
                fuzz::FuzzCase c;
                c.spec = LoadFixtureSpec(file);
                sim::FaultRule rule;
                rule.nth = nth;
                rule.action = action;
                rule.shortLength = 1;
                c.faults.push_back(rule);
                fuzz::Outcome o = fuzz::RunStartSequence(c);
                EXPECT_EQ(o.leak, "");
            }
        }
    }
}

size_t KeepBytes(uint8_t*, size_t size, size_t) {
    return size;
}

// The mutator changes the device but keeps its configuration walkable and its
// wTotalLength right most of the time, so most inputs reach the audio-class model.
TEST(Mutator, KeepsInputsTheDriverCanStart) {
    std::vector<uint8_t> seed = fuzz::Encode(LoadFixtureSpec("uac2-async-dac.dev"));
    std::vector<uint8_t> input = seed;
    unsigned consistent = 0, started = 0, changed = 0;
    const unsigned rounds = 200;
    for (unsigned i = 0; i < rounds; ++i) {
        if (i % 10 == 0)
            input = seed;
        std::vector<uint8_t> before = input;
        input.resize(8192);
        input.resize(fuzz::Mutate(input.data(), before.size(), input.size(), i, KeepBytes));
        changed += input != before;
        fuzz::FuzzCase c = fuzz::Decode(input.data(), input.size());
        const std::vector<uint8_t>& config = c.spec.configuration;
        if (config.size() >= 4 && size_t(config[2] | (config[3] << 8)) == config.size())
            ++consistent;
        fuzz::Outcome o = fuzz::RunStartSequence(c);
        ASSERT_EQ(o.leak, "") << "round " << i;
        started += NT_SUCCESS(o.start);
    }
    EXPECT_GT(changed, rounds * 3 / 4);
    EXPECT_GT(consistent, rounds / 2);
    EXPECT_GT(started, rounds / 10);
}

} // namespace
