#ifndef TESTS_VASK_REGISTRY_FIXTURE_H
#define TESTS_VASK_REGISTRY_FIXTURE_H

#include <gtest/gtest.h>

#include "vask/srvdbase.h"
#include "vask/swaplib.h"

// Every test starts and ends with an empty structure registry.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { freeStructList(1); }
    void TearDown() override { freeStructList(1); }

    // INT32 at 0, INT16 at 4, double at 16: packed 0, 4 and 6, 14 bytes.
    static void defineThreeFields(const char* tag)
    {
        ASSERT_EQ(AddFieldToStruct(tag, 0, 1, 515, "first"), 0);
        ASSERT_EQ(AddFieldToStruct(tag, 4, 1, 513, "second"), 0);
        ASSERT_EQ(AddFieldToStruct(tag, 16, 1, 512, "third"), 0);
    }
};

#endif
