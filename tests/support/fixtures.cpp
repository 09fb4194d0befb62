/*
 * Finds the test data folders fixed at build time by TA_FIXTURE_DIR and TA_LSUSB_CORPUS_DIR,
 * builds paths inside them, loads fixture files into device specs and lists each folder's files by
 * suffix. The fixture helpers report trouble through gtest EXPECT checks, so a bad file or empty
 * folder fails the running test but still hands back a value. The corpus helpers stay silent, so
 * with no corpus the dump list is just empty and callers can skip.
 */
#include "tests/support/fixtures.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/source/fixture.h"

namespace ta_test {

const char* FixtureDir() {
    return TA_FIXTURE_DIR;
}

std::string FixturePath(const std::string& name) {
    return std::string(FixtureDir()) + "/" + name;
}

sim::DeviceSpec LoadFixtureSpec(const std::string& name) {
    sim::DeviceSpec spec;
    std::string error;
    // The spec is returned even when loading failed, so the caller goes on with it after the
    // recorded failure.
    EXPECT_TRUE(sim::LoadFixtureFile(FixturePath(name), spec, error)) << name << ": " << error;
    return spec;
}

namespace {

// The names in `folder` ending in `suffix`, sorted; false when there is no folder.
bool NamesEndingIn(const char* folder, const char* suffix, std::vector<std::string>* names) {
    DIR* dir = opendir(folder);
    if (!dir)
        return false;
    const std::string end = suffix;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // The name must be strictly longer than the suffix, so a file named only ".dev" is left
        // out; "." and ".." never match.
        if (name.size() > end.size() &&
            name.compare(name.size() - end.size(), end.size(), end) == 0)
            names->push_back(name);
    }
    closedir(dir);
    std::sort(names->begin(), names->end());
    return true;
}

} // namespace

std::vector<std::string> FixtureNames() {
    std::vector<std::string> names;
    // A missing folder and an empty folder are told apart: the first fails here, the second on the
    // next check.
    EXPECT_TRUE(NamesEndingIn(FixtureDir(), ".dev", &names)) << FixtureDir();
    EXPECT_FALSE(names.empty()) << "no fixtures in " << FixtureDir();
    return names;
}

const char* LsusbCorpusDir() {
    return TA_LSUSB_CORPUS_DIR;
}

std::string LsusbCorpusPath(const std::string& file) {
    return std::string(LsusbCorpusDir()) + "/" + file;
}

bool LsusbCorpusPresent() {
    std::ifstream index(LsusbCorpusPath("INDEX.md"));
    return static_cast<bool>(index);
}

std::vector<std::string> LsusbCorpusDumps() {
    std::vector<std::string> names;
    // The result is ignored: with no folder the list stays empty, which is what callers test to
    // skip.
    NamesEndingIn(LsusbCorpusDir(), ".txt", &names);
    return names;
}

} // namespace ta_test
