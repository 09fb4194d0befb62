// A fixture base that fails a test which leaves anything behind: user
// handles of every kind, kernel handles, objects, IRPs, user mappings, pool
// blocks, devices and threads.
#pragma once

#include "world.h"

#include <gtest/gtest.h>
#include <plat/user.h>

#include <functional>

class LeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override {
        userBefore_ = plat_user_counts();
        kernelBefore_ = world::Residue();
    }
    void TearDown() override {
        // Threads the test started may still be on their way out.
        for (int i = 0; i < 1000 && plat_user_counts().threadsRunning != 0; ++i)
            Sleep(1);
        world::Drain();
        PlatUserCounts after = plat_user_counts();
        EXPECT_EQ(plat_user_counts_diff(userBefore_, after), "");
        world::KernelResidue residue = world::Residue();
        EXPECT_TRUE(residue == kernelBefore_)
            << "pool " << kernelBefore_.poolBlocks << " -> " << residue.poolBlocks << ", devices "
            << kernelBefore_.devices << " -> " << residue.devices << ", mdls " << kernelBefore_.mdls
            << " -> " << residue.mdls << ", threads " << kernelBefore_.systemThreads << " -> "
            << residue.systemThreads;
    }

private:
    PlatUserCounts userBefore_;
    world::KernelResidue kernelBefore_;
};
