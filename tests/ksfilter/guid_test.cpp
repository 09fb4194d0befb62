// Spot checks of well-known identifiers against their registry string forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <portcls.h>

namespace {

// Builds the registry text form of a GUID: Data1 as eight hex digits, Data2 and Data3 as four
// each, then the first two Data4 bytes as one group and the last six as another, all in upper
// case. For IID_IUnknown, Data4 starts with 0xC0 and ends with 0x46, which gives the first case
// below.
std::string Format(const GUID& g) {
    // The 36 formatted characters plus the terminator fit in 40.
    char text[40];
    snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
             (unsigned)g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
             g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

TEST(GuidTest, WellKnownValues) {
    struct Case {
        const char* name;
        // A reference to the library's own constant, so the check covers the definition the code
        // actually links against.
        const GUID& guid;
        const char* text;
    } cases[] = {
        {"IID_IUnknown", IID_IUnknown, "00000000-0000-0000-C000-000000000046"},
        {"KSDATAFORMAT_TYPE_AUDIO", KSDATAFORMAT_TYPE_AUDIO,
         "73647561-0000-0010-8000-00AA00389B71"},
        {"KSDATAFORMAT_SUBTYPE_PCM", KSDATAFORMAT_SUBTYPE_PCM,
         "00000001-0000-0010-8000-00AA00389B71"},
        {"KSDATAFORMAT_SUBTYPE_IEEE_FLOAT", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT,
         "00000003-0000-0010-8000-00AA00389B71"},
        {"KSDATAFORMAT_SPECIFIER_WAVEFORMATEX", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
         "05589F81-C356-11CE-BF01-00AA0055595A"},
        {"KSCATEGORY_AUDIO", KSCATEGORY_AUDIO, "6994AD04-93EF-11D0-A3CC-00A0C9223196"},
        {"KSCATEGORY_RENDER", KSCATEGORY_RENDER, "65E8773E-8F56-11D0-A3B9-00A0C9223196"},
        {"KSCATEGORY_CAPTURE", KSCATEGORY_CAPTURE, "65E8773D-8F56-11D0-A3B9-00A0C9223196"},
        {"KSPROPSETID_Audio", KSPROPSETID_Audio, "45FFAAA0-6E1B-11D0-BCF2-444553540000"},
        {"KSPROPSETID_Pin", KSPROPSETID_Pin, "8C134960-51AD-11CF-878A-94F801C10000"},
        {"KSPROPSETID_General", KSPROPSETID_General, "1464EDA5-6A8F-11D1-9AA7-00A0C9223196"},
        {"KSPROPTYPESETID_General", KSPROPTYPESETID_General,
         "97E99BA0-BDEA-11CF-A5D6-28DB04C10000"},
        {"KSNODETYPE_SPEAKER", KSNODETYPE_SPEAKER, "DFF21CE1-F70F-11D0-B917-00A0C9223196"},
        {"KSNODETYPE_MICROPHONE", KSNODETYPE_MICROPHONE, "DFF21BE1-F70F-11D0-B917-00A0C9223196"},
        {"KSNODETYPE_SPDIF_INTERFACE", KSNODETYPE_SPDIF_INTERFACE,
         "DFF21FE5-F70F-11D0-B917-00A0C9223196"},
    };
    // EXPECT keeps going after a mismatch, and the streamed name tells which case failed.
    for (const Case& c : cases)
        EXPECT_EQ(Format(c.guid), c.text) << c.name;
}

// KSDATAFORMAT is four ULONGs and three GUIDs, 16 + 48 = 64 bytes, and WAVEFORMATEX is 18 bytes,
// so the pair is 82.
TEST(GuidTest, WaveFormatRecordsHaveTheirWireSizes) {
    // Clients exchange these records byte for byte.
    EXPECT_EQ(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX), 82u);
    // The 18 bytes of WAVEFORMATEX, the 2-byte Samples union and the 4-byte channel mask put
    // SubFormat at 24.
    EXPECT_EQ(offsetof(WAVEFORMATEXTENSIBLE, SubFormat), 24u);
    // MaximumChannels directly follows the 64-byte KSDATARANGE header.
    EXPECT_EQ(offsetof(KSDATARANGE_AUDIO, MaximumChannels), 64u);
    // Bounds follows the ULONG stepping delta and a ULONG reserved field, 4 + 4 = 8.
    EXPECT_EQ(offsetof(KSPROPERTY_STEPPING_LONG, Bounds), 8u);
}

} // namespace
