// What the lsusb importer tests share: the corpus of real dumps
// (tests/support/fixtures.h; the tests that need it skip without it), reading
// a dump, and one import with all it reports.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/source/lsusb_import.h"
#include "tests/support/fixtures.h"

namespace devsrc_test {

using ta_test::LsusbCorpusDumps;
using ta_test::LsusbCorpusPath;

#define SKIP_WITHOUT_CORPUS()                                                                      \
    if (!ta_test::LsusbCorpusPresent())                                                            \
    GTEST_SKIP() << "lsusb corpus not found at " << ta_test::LsusbCorpusDir()

// A file's bytes as they are.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines (warnings, problems) one a line, for a failure message.
inline std::string JoinLines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

// One import of lsusb text with all it reports.
struct Imported {
    bool ok = false;
    sim::DeviceSpec spec;
    sim::LsusbInfo info;
    std::string error;
};

inline Imported Import(const std::string& text, const sim::LsusbOptions& options = {}) {
    Imported r;
    r.ok = sim::ImportLsusb(text, options, r.spec, r.error, &r.info);
    return r;
}

} // namespace devsrc_test
