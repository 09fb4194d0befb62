// The main of every test program: the main thread takes part in simulated
// time, so the clock stands still while a test runs its own steps.
#include <gtest/gtest.h>
#include <plat/thread.h>

int main(int argc, char** argv) {
    plat::ThreadScope main("test main");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
