// A fuzz input written out as fixture text (sim/fixtures/FORMAT.md), so a
// finding becomes a readable fixture for the malformed-descriptor table. Faults
// and scripted replies have no fixture key and are listed as comments.
#pragma once

#include <string>

#include "fuzz_input.h"

namespace fuzz {

std::string FixtureText(const FuzzCase& c, const std::string& title);

} // namespace fuzz
