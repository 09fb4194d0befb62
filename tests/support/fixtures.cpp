#include "tests/support/fixtures.h"

#include <dirent.h>

#include <algorithm>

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
    EXPECT_TRUE(sim::LoadFixtureFile(FixturePath(name), spec, error)) << name << ": " << error;
    return spec;
}

std::vector<std::string> FixtureNames() {
    std::vector<std::string> names;
    DIR* dir = opendir(FixtureDir());
    EXPECT_NE(dir, nullptr) << FixtureDir();
    if (!dir)
        return names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dev") == 0)
            names.push_back(name);
    }
    closedir(dir);
    EXPECT_FALSE(names.empty()) << "no fixtures in " << FixtureDir();
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace ta_test
