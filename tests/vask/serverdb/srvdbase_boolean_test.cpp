/*
 * Converts arrays of 32-bit booleans to single bytes and back in the same buffer, governed by a
 * global setting. With the setting at 0 the buffer must stay untouched; the fixture restores 0 so
 * that no test passes its setting on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "vask/srvdbase.h"

namespace {

class BooleanMarshalling : public ::testing::Test {
protected:
    void TearDown() override { SetMarshallBooleanAsByte(0); }
};

TEST_F(BooleanMarshalling, SettingReadBack)
{
    EXPECT_EQ(GetMarshallBooleanAsByte(), 0);
    SetMarshallBooleanAsByte(-1);
    EXPECT_EQ(GetMarshallBooleanAsByte(), -1);
    EXPECT_EQ(gMarshallBooleanAsByte, -1);
    SetMarshallBooleanAsByte(0);
    EXPECT_EQ(GetMarshallBooleanAsByte(), 0);
}

TEST_F(BooleanMarshalling, SettingOffLeavesTheBuffer)
{
    std::int32_t values[3] = {0, 5, -1};
    unsigned char before[sizeof values];
    std::memcpy(before, values, sizeof values);
    for (int direction : {0, 1}) {
        marshallBoolean(values, 3, direction);
        EXPECT_EQ(std::memcmp(values, before, sizeof values), 0) << direction;
    }
}

TEST_F(BooleanMarshalling, NarrowsAndWidensInPlace)
{
    SetMarshallBooleanAsByte(-1);
    std::int32_t values[3] = {0, 5, -1};
    marshallBoolean(values, 3, 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 1);

    // The three input bytes lie inside the space of the first widened value. Writing that value
    // before reading the others would destroy 1 and 2, so the results prove that the inputs
    // survive.
    unsigned char buffer[12] = {0, 1, 2, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    marshallBoolean(buffer, 3, 1);  // any direction but 0 widens; the byte is not reduced
    std::int32_t widened[3];
    std::memcpy(widened, buffer, sizeof widened);
    EXPECT_EQ(widened[0], 0);
    EXPECT_EQ(widened[1], 1);
    EXPECT_EQ(widened[2], 2);
    // 255 must widen to 255, not -1: the byte is taken as unsigned.
    unsigned char high[8] = {255, 7};
    marshallBoolean(high, 2, 5);
    std::int32_t wideHigh[2];
    std::memcpy(wideHigh, high, sizeof wideHigh);
    EXPECT_EQ(wideHigh[0], 255);
    EXPECT_EQ(wideHigh[1], 7);
}

} // namespace
