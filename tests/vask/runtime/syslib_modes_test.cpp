/*
 * Checks the conversions between mode words and bit masks in both directions, for access modes,
 * transfer modes and array types. Most conversions have two names, and the tables run each text or
 * number through both, so the pair must agree. The tables also fix what happens when words
 * conflict, when a word implies another, and when a bit has no text. Unknown, empty and null texts
 * give 0.
 */
#include "vask/syslib_modes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AccessModes, FromText)
{
    // Some words change others. ASYNC, SYNC and NETWORK bring READ with them, so "ASYNC" alone is
    // 0x1001, and "WRITE|ASYNC" gives the same value because WRITE is lost. STATIC leaves just
    // itself and READ, 0x0081, even beside NETWORK and ASYNC. XREAD stands alone without READ.
    const struct { const char* text; int mode; } cases[] = {
        {"XREAD", 0x0800},          {"READ|XREAD", 0x0801},  {"WRITE|ASYNC", 0x1001},
        {"READ|SYNC", 0x0009},      {"READ|WRITE|STATIC", 0x0081}, {"NETWORK", 0x0201},
        {"read", 0x0001},           {"WRITE", 0x0002},       {"READ|CONNECT", 0x2001},
        {"ASYNC", 0x1001},          {"SYNC", 0x0009},        {"READ|FORCEOUTPUT", 0x0101},
        {"WRITE|INDEPENDENT", 0x8002}, {"READ|NETWORK|ASYNC|STATIC", 0x0081},
        {"XREAD|WRITE", 0x0802},    {"", 0},                 {"nonsense", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mtoi(c.text), c.mode) << c.text;
        EXPECT_EQ(GetAccessMode(c.text), c.mode) << c.text;
    }
    EXPECT_EQ(mtoi(nullptr), 0);
    // Only the first 127 characters are read.
    EXPECT_EQ(mtoi((std::string(127, ' ') + "WRITE").c_str()), 0);
    // Here 122 blanks and the 5 letters end exactly at character 127, so the word is still read
    // whole.
    EXPECT_EQ(mtoi((std::string(122, ' ') + "WRITE").c_str()), 0x0002);
}

TEST(AccessModes, ToText)
{
    // Bits that need a direction get one in the text: 0x0200 prints with READ and 0x8000 with
    // WRITE, though neither bit is set. The SYNC bit has no text, so 0x0009 prints as plain READ.
    const struct { int mode; const char* text; } cases[] = {
        {0, "NO"},
        {0x0200, "READ|NETWORK"},
        {0x0201, "READ|NETWORK"},
        {0x8002, "WRITE|INDEPENDENT"},
        {0x0009, "READ"},
        {0x8000, "WRITE|INDEPENDENT"},
        {0x1000, "READ|ASYNC"},
        {0x0080, "READ|STATIC"},
        {0x0100, "READ|FORCEOUTPUT"},
        {0x0801, "READ|XREAD"},
        {0x0800, "XREAD"},
        {0x2002, "WRITE|CONNECT"},
        {0xBB83, "READ|XREAD|WRITE|CONNECT|NETWORK|ASYNC|STATIC|FORCEOUTPUT|INDEPENDENT"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(itom(c.mode), c.text) << std::hex << c.mode;
        EXPECT_STREQ(GetAccessAsString(c.mode), c.text) << std::hex << c.mode;
    }
    // The words read back as the bits they print.
    for (int mode : {0x0801, 0x1001, 0x0081, 0x0101, 0x2001, 0x0201})
        EXPECT_EQ(mtoi(itom(mode)), mode) << std::hex << mode;
}

TEST(TransferModes, FromText)
{
    // The lowest three bits hold one mode number and the higher bits are flags that add up: SINGLE
    // is 1, and GROUPED, WAIT and SYNCNOTIFY bring 0x1000, 0x4000 and 0x8000, together 0xD001.
    // Several words share a value, such as POLL and TIMER, or MCAST, BCAST and NETWORK. In
    // "EVENT|SINGLE" the order of the text does not decide, since SINGLE wins from second place.
    const struct { const char* text; int mode; } cases[] = {
        {"TIMER|CONNECT", 0x2003}, {"POLL|MCAST", 0x0203},   {"REFRESH", 2},
        {"", 0},                   {"READ", 1},              {"write", 1},
        {"SINGLE", 1},             {"DATACHANGE", 2},        {"REGISTER", 4},
        {"RECEIVE", 5},            {"EVENT", 6},             {"CANCEL", 0},
        {"TIMER|BCAST", 0x0203},   {"TIMER|NETWORK", 0x0203},
        {"DATACHANGE|NODUPLICATES|SEEKPATTERN|MISSPATTERN", 0x0072},
        {"EVENT|STREAM|SYNCGROUP|USEONERROR", 0x0586},
        {"SINGLE|GROUPED|WAIT|SYNCNOTIFY", 0xD001},
        {"EVENT|SINGLE", 1},  // the first mode word of the list wins
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getTransferMode(c.text), c.mode) << c.text;
        EXPECT_EQ(GetTransferMode(c.text), c.mode) << c.text;
    }
    EXPECT_EQ(getTransferMode(nullptr), 0);
}

TEST(TransferModes, ToTextAndActivity)
{
    // The 0x0200 bit prints as NETWORK in 0x0205, but it is not shown beside CONNECT in 0x2203 or
    // beside STREAM in 0x0281. Reading such a text back would lose the bit.
    const struct { int mode; const char* text; } cases[] = {
        {0x2203, "TIMER|CONNECT"},
        {0x5002, "DATACHANGE|GROUPED|WAIT"},
        {0x0281, "SINGLE|STREAM"},
        {0x0205, "RECEIVE|NETWORK"},
        {0x8006, "EVENT|SYNCNOTIFY"},
        {0x0570, "CANCEL"},  // flags without a text
        {0xF0F7, "INVALID|CONNECT|GROUPED|SYNCNOTIFY|WAIT"},
        {4, "REGISTER"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(GetModeAsString(c.mode), c.text) << std::hex << c.mode;
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ(GetModeAsString(i), modetoa[i]);

    // Active is reported as -1, not 1. Only the lowest three bits count, and 0, 4 and 7 are
    // inactive: 0x2005 is judged as 5, and 0xFFF8 as 0 in spite of all its flags.
    const struct { int mode; int active; } activity[] = {
        {0, 0}, {1, -1}, {2, -1}, {3, -1}, {4, 0}, {5, -1}, {6, -1}, {7, 0},
        {0x2005, -1}, {0x2004, 0}, {0xFFF8, 0},
    };
    for (const auto& a : activity)
        EXPECT_EQ(isActiveTransferMode(a.mode), a.active) << std::hex << a.mode;
}

TEST(ArrayTypes, FromDescription)
{
    // "DOUBLE" on its own gives 0 because the first field is read as the element format, yet
    // "CHANNEL" and "BOOLEAN" count even there. CHANNEL adds to DOUBLE, 4 + 16 = 20, and to
    // BOOLEAN, 8 + 16 = 24, but DOUBLE beside BOOLEAN leaves only 4, and SPECTRUM beside CHANNEL
    // only 16.
    const struct { const char* text; int type; } cases[] = {
        {"DOUBLE", 0},                   {"double.DOUBLE", 4},
        {"float.UNSTRUCTURED", 128},     {"double.DOUBLE.CHANNEL", 20},
        {"BOOLEAN", 8},                  {"float.SPECTRUM", 32},
        {"float.TRACE", 32},             {"float.waveform", 32},
        {"byte.BLOB", 128},              {"byte.IMAGE", 128},
        {"struct.STRUCTURED", 64},       {"char.TEXT", 1},
        {"char.XML", 1},                 {"int.BOOLEAN.DOUBLE", 4},
        {"int.BOOLEAN.CHANNEL", 24},     {"float.CHANNEL.SPECTRUM", 16},
        {"float", 0},                    {"", 0},
        {"CHANNEL", 16},                 {"Double.x.CHANNEL", 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getArrayType(c.text), c.type) << c.text;
        EXPECT_EQ(GetArrayTypeFromString(c.text), c.type) << c.text;
    }
    EXPECT_EQ(getArrayType(nullptr), 0);
}

TEST(ArrayTypes, RowLength)
{
    // The length is the number after the X, or the only number if there is none, and it counts
    // only behind a DOUBLE that is not the first field. A number too large for an int is held at
    // 2147483647.
    const struct { const char* text; int length; } cases[] = {
        {"float.DOUBLE.4X25", 25}, {"float.double.100", 100}, {"float.DOUBLE.8x3", 3},
        {"float.DOUBLE", 0},       {"float.SPECTRUM.4X25", 0}, {"float.DOUBLE.12.CHANNEL", 12},
        {"DOUBLE.4X25", 0},        {"float.DOUBLE.x", 0},
        {"float.DOUBLE.99999999999999999999", 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getArrayRowLength(c.text), c.length) << c.text;
        EXPECT_EQ(GetArrayRowLengthFromString(c.text), c.length) << c.text;
    }
    EXPECT_EQ(getArrayRowLength(nullptr), 0);
}

TEST(ArrayTypes, ToText)
{
    const char* const names[] = {"SCALAR",  "SINGLE",   "DOUBLE",     "BOOLEAN",
                                 "CHANNEL", "SPECTRUM", "STRUCTURED", "UNSTRUCTURED"};
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_STREQ(GetArrayTypeAsString(1 << bit), names[bit]) << bit;
    // Only a single bit has a name. Sums such as 36 = 4 + 32 are unknown here, so a combined value
    // from getArrayType, such as 20, cannot be printed this way.
    for (int type : {0, 36, 3, 256, -1})
        EXPECT_STREQ(GetArrayTypeAsString(type), "UNKNOWN") << type;
}

} // namespace
