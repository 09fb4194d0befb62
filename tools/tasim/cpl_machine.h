// The machine `tasim cpl` runs the control panel on: simulated devices
// plugged under the supported USB ids with the driver started on each, as
// the PnP manager does. No kernel or user headers here, so the user-mode
// side of the command can use it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tasim {

class CplMachine {
public:
    CplMachine();
    ~CplMachine();
    // Plugs the device described by the fixture file (empty: the built-in
    // device) as USB\VID_2E5A&PID_<pid>&MI_00 with this description.
    bool Plug(const std::string& devicePath, unsigned pid, const std::u16string& description,
              std::string* error);
    // Surprise removal of the index-th plugged device.
    void Unplug(size_t index);
    size_t Count() const;
    std::u16string InstanceId(size_t index) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tasim
