// libFuzzer target: a simulated device made from the input (fuzz_input.h) goes
// through the driver's whole start (start_sequence.h). A sanitizer report, a
// driver bug check or a leak ends the run with the input saved.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "start_sequence.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Outcome outcome = fuzz::RunStartSequence(fuzz::Decode(data, size));
    if (!outcome.leak.empty()) {
        std::fprintf(stderr, "left behind after the driver was deleted: %s\n",
                     outcome.leak.c_str());
        std::abort();
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    return fuzz::Mutate(data, size, maxSize, seed, LLVMFuzzerMutate);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t maxOutSize, unsigned int seed) {
    return fuzz::CrossOver(data1, size1, data2, size2, out, maxOutSize, seed);
}
