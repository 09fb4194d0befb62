// Companion of the descriptor fuzzer:
//   descriptor_fuzz_tool seeds OUT_DIR FIXTURE_DIR [LSUSB_DIR]
//     writes one input per fixture and, when LSUSB_DIR exists, one per device
//     and configuration of every lsusb dump there (converted now, never kept
//     in the repository);
//   descriptor_fuzz_tool show INPUT [TITLE]
//     prints an input as fixture text, to turn a finding into a fixture;
//   descriptor_fuzz_tool run INPUT...
//     runs inputs through the start sequence and prints what happened.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_text.h"
#include "fuzz_input.h"
#include "sim/source/fixture.h"
#include "sim/source/lsusb_import.h"
#include "start_sequence.h"

namespace {

// Collects the names, not full paths, of entries in `dir` that end in `suffix` and are strictly
// longer than it, so an entry named just ".dev" is left out. Names come in readdir order,
// unsorted. A directory that cannot be opened gives an empty list.
std::vector<std::string> Files(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(name);
    }
    closedir(d);
    return out;
}

// Reports whether the stream is still good after the write. Seeds adds this bool to its count, so
// a failed write is simply not counted.
bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    return static_cast<bool>(file);
}

// `ok` only says whether the file could be opened. An empty file comes back as zero bytes with
// `ok` true.
std::vector<uint8_t> Read(const std::string& path, bool& ok) {
    std::ifstream file(path, std::ios::binary);
    ok = static_cast<bool>(file);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// A fixture that fails to load stops the whole command with status 1. An lsusb dump that fails to
// import is skipped. An empty `lsusb` path means no dumps are read at all.
int Seeds(const std::string& out, const std::string& fixtures, const std::string& lsusb) {
    size_t written = 0;
    for (const std::string& name : Files(fixtures, ".dev")) {
        sim::DeviceSpec spec;
        std::string error;
        if (!sim::LoadFixtureFile(fixtures + "/" + name, spec, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        written += Write(out + "/fixture-" + name + ".bin", fuzz::Encode(spec));
    }
    size_t dumps = 0;
    for (const std::string& name :
         lsusb.empty() ? std::vector<std::string>() : Files(lsusb, ".txt")) {
        sim::LsusbOptions options;
        sim::LsusbInfo info;
        sim::DeviceSpec spec;
        std::string error;
        // This first import with default options serves only to fill `info` with the dump's device
        // and configuration counts; its spec is overwritten below.
        if (!sim::ImportLsusbFile(lsusb + "/" + name, options, spec, error, &info))
            continue;
        ++dumps;
        for (size_t device = 0; device < info.deviceCount; ++device) {
            // std::max makes a dump that reports zero configurations still get one try at index 0.
            // For example, 2 devices with 3 configurations give 6 imports, named -0-0 through
            // -1-2.
            for (size_t config = 0; config < std::max<size_t>(1, info.configurationCount);
                 ++config) {
                sim::LsusbOptions o;
                o.device = device;
                o.configurationIndex = static_cast<int>(config);
                sim::LsusbInfo i2;
                // `spec` and `error` are reused from the outer import. A device/configuration pair
                // that fails to import writes nothing.
                if (!sim::ImportLsusbFile(lsusb + "/" + name, o, spec, error, &i2))
                    continue;
                written += Write(out + "/lsusb-" + name + "-" + std::to_string(device) + "-" +
                                     std::to_string(config) + ".bin",
                                 fuzz::Encode(spec));
            }
        }
    }
    // `written` counts only successful writes. `dumps` counts dumps whose first import succeeded,
    // even if none of their pairs wrote.
    std::printf("%zu seed inputs written (%zu lsusb dumps)\n", written, dumps);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    // Any command or argument count not matched here falls through to the usage text and exit
    // status 1.
    if (command == "seeds" && (argc == 4 || argc == 5))
        return Seeds(argv[2], argv[3], argc == 5 ? argv[4] : "");
    if (command == "show" && (argc == 3 || argc == 4)) {
        bool ok = false;
        std::vector<uint8_t> bytes = Read(argv[2], ok);
        if (!ok) {
            std::fprintf(stderr, "%s: cannot read\n", argv[2]);
            return 1;
        }
        // Decode accepts any bytes, so every readable file prints as fixture text. The title
        // defaults to "fuzz finding".
        std::fputs(fuzz::FixtureText(fuzz::Decode(bytes.data(), bytes.size()),
                                     argc == 4 ? argv[3] : "fuzz finding")
                       .c_str(),
                   stdout);
        return 0;
    }
    // Runs files in order and stops with 1 at the first one it cannot read. A leak sets status 2
    // but the remaining inputs still run.
    if (command == "run" && argc >= 3) {
        int status = 0;
        for (int i = 2; i < argc; ++i) {
            bool ok = false;
            std::vector<uint8_t> bytes = Read(argv[i], ok);
            if (!ok) {
                std::fprintf(stderr, "%s: cannot read\n", argv[i]);
                return 1;
            }
            fuzz::Outcome o = fuzz::RunStartSequence(fuzz::Decode(bytes.data(), bytes.size()));
            std::printf(
                "%s: start 0x%08x configure 0x%08x filter 0x%08x, %u of %u selections%s%s\n",
                argv[i], (unsigned)o.start, (unsigned)o.configure, (unsigned)o.filter,
                o.selectionsSucceeded, o.selections,
                o.leak.empty() ? "" : ", LEAK: ", o.leak.c_str());
            if (!o.leak.empty())
                status = 2;
        }
        return status;
    }
    std::fprintf(stderr, "usage: descriptor_fuzz_tool seeds OUT_DIR FIXTURE_DIR [LSUSB_DIR]\n"
                         "       descriptor_fuzz_tool show INPUT [TITLE]\n"
                         "       descriptor_fuzz_tool run INPUT...\n");
    return 1;
}
