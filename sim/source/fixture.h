// Device fixtures: the project's own text format for a simulated device (see
// sim/fixtures/FORMAT.md). The loader checks syntax only; descriptor bytes are
// taken as written so that malformed descriptor sets can be fed to the driver.
#pragma once

#include <string>

#include "sim/device_spec.h"

namespace sim {

// Parses fixture text. On failure returns false, leaves `out` untouched and
// sets `error` to "line N: what is wrong".
bool LoadFixture(const std::string& text, DeviceSpec& out, std::string& error);

// Reads and parses a fixture file; errors are prefixed with the path.
bool LoadFixtureFile(const std::string& path, DeviceSpec& out, std::string& error);

// UTF-8 to UTF-16; false on malformed input. Shared with the lsusb importer.
bool Utf8ToUtf16(const std::string& in, std::u16string& out);

} // namespace sim
