// The shipped device fixtures (sim/fixtures/*.dev), by file name, and the
// corpus of real lsusb dumps.
#pragma once

#include <string>
#include <vector>

#include "sim/device_spec.h"

namespace ta_test {

// The folder of the shipped fixtures.
const char* FixtureDir();
// FixtureDir()/name.
std::string FixturePath(const std::string& name);
// The fixture's device; a file that does not load fails the running test.
sim::DeviceSpec LoadFixtureSpec(const std::string& name);
// The names of every shipped fixture (*.dev), sorted; none fails the running test.
std::vector<std::string> FixtureNames();

// The folder of real lsusb dumps beside the repository (the cache option TA_LSUSB_CORPUS);
// the tests that read it skip when it is not there.
const char* LsusbCorpusDir();
// LsusbCorpusDir()/file.
std::string LsusbCorpusPath(const std::string& file);
// True when the corpus (its INDEX.md) is there.
bool LsusbCorpusPresent();
// The names of the corpus's dumps (*.txt), sorted; empty without the corpus.
std::vector<std::string> LsusbCorpusDumps();

} // namespace ta_test
