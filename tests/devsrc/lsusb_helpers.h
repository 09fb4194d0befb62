// What the lsusb importer tests share: the corpus of real dumps (beside the
// repository, TA_LSUSB_CORPUS_DIR; the tests that need it skip without it),
// reading a dump, and one import with all it reports.
#pragma once

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/source/lsusb_import.h"

namespace devsrc_test {

inline std::string CorpusPath(const std::string& file) {
    return std::string(TA_LSUSB_CORPUS_DIR) + "/" + file;
}

inline bool CorpusPresent() {
    std::ifstream index(CorpusPath("INDEX.md"));
    return static_cast<bool>(index);
}

#define SKIP_WITHOUT_CORPUS()                                                                      \
    if (!devsrc_test::CorpusPresent())                                                             \
    GTEST_SKIP() << "lsusb corpus not found at " << TA_LSUSB_CORPUS_DIR

// The names of the corpus's dumps (*.txt); false when the folder is not there.
inline bool CorpusDumps(std::vector<std::string>* names) {
    DIR* dir = opendir(TA_LSUSB_CORPUS_DIR);
    if (!dir)
        return false;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            names->push_back(name);
    }
    closedir(dir);
    return true;
}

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
