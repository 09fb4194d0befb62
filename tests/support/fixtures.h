// The shipped device fixtures (sim/fixtures/*.dev), by file name.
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

} // namespace ta_test
