// The device the simulator runs when no fixture file is given.
#pragma once

namespace tasim {

const char* BuiltinFixtureName();
const char* BuiltinFixtureText();

} // namespace tasim
