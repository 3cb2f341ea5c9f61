/*
 * Checks how full names are taken apart into context, server, device and property, and how
 * fixed-width names are widened inside their own array. A leading slash decides whether the first
 * part is a context or a server. Tests with oversized input put guard bytes behind each buffer, so
 * a write past the documented width shows up as a changed character.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vask/toolkit.h"

namespace {

TEST(TokenizeFullName, ContextServerAndDevice)
{
    const char* context = nullptr;
    const char* server = nullptr;
    const char* device = nullptr;
    char plain[] = "SRV/DEV/X";
    // Without a leading slash the first part is the server, the context falls back to DEFAULT, and
    // the device keeps its further slashes.
    ASSERT_EQ(tokenizeFullName(plain, &context, &server, &device), 0);
    EXPECT_STREQ(context, "DEFAULT");
    EXPECT_STREQ(server, "SRV");
    EXPECT_STREQ(device, "DEV/X");

    char full[] = "/CTX/SRV";
    ASSERT_EQ(tokenizeFullName(full, &context, &server, &device), 0);
    EXPECT_STREQ(context, "CTX");
    EXPECT_STREQ(server, "SRV");
    // An absent device is an empty string, not null.
    EXPECT_STREQ(device, "");

    char contextOnly[] = "/CTX";
    // A context needs a server behind it; alone it gives 141.
    EXPECT_EQ(tokenizeFullName(contextOnly, &context, &server, &device), 141);
    EXPECT_EQ(tokenizeFullName(nullptr, &context, &server, &device), 20);
    EXPECT_EQ(tokenizeFullName(plain, &context, nullptr, &device), 20);
}

TEST(SplitFullName, ServerPartAndRemainder)
{
    // With a leading slash the rest keeps everything after the server, as in DEV/X; without one
    // only the next part is kept, so SRV/DEV/X gives DEV. A name without a slash is all rest, and
    // surrounding blanks are dropped.
    struct Case {
        const char* name;
        const char* server;
        const char* rest;
    } cases[] = {
        {"/CTX/SRV/DEV/X", "/CTX/SRV", "DEV/X"},
        {"SRV/DEV/X", "SRV", "DEV"},
        {"DEV", "", "DEV"},
        {"  /CTX/SRV  ", "/CTX/SRV", ""},
    };
    for (const Case& c : cases) {
        // The x makes sure that an empty result was really written.
        char server[67] = "x";
        char rest[65] = "x";
        ASSERT_EQ(splitFullName(c.name, server, rest), 0) << c.name;
        EXPECT_STREQ(server, c.server) << c.name;
        EXPECT_STREQ(rest, c.rest) << c.name;
    }
    char rest[65];
    // The server buffer may be null when only the rest is wanted; a null name is refused with 20.
    EXPECT_EQ(splitFullName("/CTX/SRV/DEV", nullptr, rest), 0);
    EXPECT_STREQ(rest, "DEV");
    EXPECT_EQ(splitFullName(nullptr, nullptr, rest), 20);
}

TEST(SplitFullName, LongPartsAreCutToTheirBuffers)
{
    // The server part has 1 + 10 + 1 + 70 = 82 characters and must be cut to 66 plus the
    // terminator, while the rest still starts after its real end.
    const std::string longServer = "/" + std::string(10, 'C') + "/" + std::string(70, 'S') + "/DEV";
    const std::string longRest = "/C/S/" + std::string(100, 'D');
    char server[67 + 8];
    char rest[65 + 8];
    std::memset(server, '#', sizeof server);
    std::memset(rest, '#', sizeof rest);
    ASSERT_EQ(splitFullName(longServer.c_str(), server, rest), 0);
    EXPECT_EQ(std::strlen(server), 66u);
    EXPECT_EQ(server[67], '#');
    EXPECT_STREQ(rest, "DEV");
    ASSERT_EQ(splitFullName(longRest.c_str(), server, rest), 0);
    EXPECT_STREQ(server, "/C/S");
    EXPECT_EQ(std::strlen(rest), 64u);
    EXPECT_EQ(rest[65], '#');
}

TEST(ParseFullDeviceName, PathPropertyAndHistorySuffix)
{
    char device[133];
    char property[65];
    // The last argument 1 asks for the .HST suffix. It is left out below when the path goes
    // through HISTORY or the property already ends in .HIST.
    ASSERT_EQ(parseFullDeviceName("/CTX/SRV/DEV[PRP]", device, property, 1), 0);
    EXPECT_STREQ(device, "/CTX/SRV/DEV");
    EXPECT_STREQ(property, "PRP.HST");
    ASSERT_EQ(parseFullDeviceName("/CTX/HISTORY/DEV/PRP", device, property, 1), 0);
    EXPECT_STREQ(device, "/CTX/HISTORY/DEV");
    EXPECT_STREQ(property, "PRP");
    ASSERT_EQ(parseFullDeviceName("/CTX/SRV/DEV/PRP.HIST", device, property, 1), 0);
    EXPECT_STREQ(property, "PRP.HIST");
    // A missing closing bracket is accepted.
    ASSERT_EQ(parseFullDeviceName("/CTX/SRV/DEV[PRP", device, property, 0), 0);
    EXPECT_STREQ(property, "PRP");
    EXPECT_EQ(parseFullDeviceName("NOSEPARATOR", device, property, 0), 5);
}

TEST(ParseFullDeviceName, LongNamesStayInTheCallersBuffers)
{
    const std::string name = "/" + std::string(180, 'D') + "/" + std::string(100, 'P');
    char device[133 + 8];
    char property[65 + 8];
    std::memset(device, '#', sizeof device);
    std::memset(property, '#', sizeof property);
    ASSERT_EQ(parseFullDeviceName(name.c_str(), device, property, 1), 0);
    // The device path has 181 characters and is cut to 132.
    EXPECT_EQ(std::strlen(device), 132u);
    EXPECT_EQ(device[133], '#');
    EXPECT_EQ(std::strlen(property), 64u);  // 60 characters or more take no suffix
    EXPECT_EQ(property[65], '#');
}

// Three NAME16 names widened in place; the array holds exactly the widened names, so that the
// sanitizer tree sees any write beyond 64 bytes per name.
TEST(AugmentNameSize, WidensInPlaceUpTo64Bytes)
{
    // Factor 2 already gives 64 bytes per name, and factor 3 stays at that limit.
    for (int factor : {2, 3}) {
        std::vector<char> names(3 * 64, '#');
        // Two names of 16 characters, then third with its terminator: 16 + 16 + 6 = 38 bytes.
        std::memcpy(names.data(), "first___________second__________third", 38);
        // The order of moves matters: clearing bytes 16 to 63 behind the first name before the
        // others have moved would erase them.
        ASSERT_EQ(augmentNameSize(521, names.data(), 3, factor), 0);
        EXPECT_EQ(std::string(names.data(), 16), "first___________") << factor;
        EXPECT_EQ(std::string(names.data() + 64, 16), "second__________") << factor;
        EXPECT_EQ(std::string(names.data() + 128, 5), "third") << factor;
        EXPECT_EQ(std::string(names.data() + 16, 48), std::string(48, '\0')) << factor;
        EXPECT_EQ(std::string(names.data() + 144, 48), std::string(48, '\0')) << factor;
    }
    std::vector<char> once(2 * 32, '#');
    std::memcpy(once.data(), "a_______________b", 17);
    ASSERT_EQ(augmentNameSize(521, once.data(), 2, 0), 0);  // below 1 acts as 1
    // Factor 1 doubles the width, so b moves from byte 16 to 32 and its old place is cleared.
    EXPECT_EQ(once[32], 'b');
    EXPECT_EQ(once[16], '\0');
}

} // namespace
