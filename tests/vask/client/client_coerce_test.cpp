// The redirection record of a redirection answer, as each protocol level carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_coerce.h"
#include "client/client_coerce_hooks.h"
#include "vask/client_contbl.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The scan stops at N, so a field filled to its last byte, which has no terminator, is still read
// whole and no further.
template <std::size_t N>
std::string field(const char (&f)[N])
{
    return std::string(f, strnlen(f, N));
}

// Zeroes the field before copying, so a shorter text is padded with zeros. A text of exactly N
// bytes gets no terminator, and a longer one is cut.
template <std::size_t N>
void put(char (&f)[N], const std::string& text)
{
    std::memset(f, 0, N);
    std::memcpy(f, text.data(), std::min(N, text.size()));
}

// Meta properties end in ".HIST" or ".STATS".
int metaSuffix(const char* name, char* base, char* suffix, int)
{
    // Searching for the last dot means only the final part of a dotted name can count as a suffix.
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || (std::strcmp(dot + 1, "HIST") != 0 && std::strcmp(dot + 1, "STATS") != 0))
        return 0;
    // The precision stops the copy at the dot: "PROP.HIST" gives base "PROP" and suffix "HIST". 65
    // is room for a 64-character property and its terminator.
    std::snprintf(base, 65, "%.*s", static_cast<int>(dot - name), name);
    std::snprintf(suffix, 65, "%s", dot + 1);
    return 1;
}

// Gives each test a level 7 link with all four names set, so a name taken from the link can be
// told from one taken from the payload.
class RedirectionRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hooks are global; the copy taken here lets TearDown put them back for other tests.
        saved = vask::coercionHooks;
        vask::coercionHooks.isMetaProperty = metaSuffix;
        put(link.context, "CTX");
        put(link.expName, "SRV");
        put(link.devName, "DEV");
        put(link.prpName, "PROP");
        link.protocolLevel = 7;
    }
    void TearDown() override { vask::coercionHooks = saved; }

    static Bytes record(const std::string& context, const std::string& server, const std::string& device,
                        const std::string& property)
    {
        RedirectionRecord r{};
        put(r.context, context);
        put(r.server, server);
        put(r.device, device);
        put(r.property, property);
        const auto* p = reinterpret_cast<const unsigned char*>(&r);
        return Bytes(p, p + sizeof r);
    }

    int prepare(const Bytes& payload)
    {
        // The fill pattern shows afterwards whether a refused call wrote anything into the record.
        std::memset(&out, 0x5A, sizeof out);
        return prepRedirString(&link, &out, payload.data(), static_cast<int>(payload.size()));
    }

    ConTblEntry link{};
    RedirectionRecord out{};
    vask::CoercionHooks saved{};
};

TEST_F(RedirectionRecords, EmptyFieldsTakeTheLinksOwn)
{
    ASSERT_EQ(prepare(record("", "SRV2", "", "")), 0);
    EXPECT_EQ(field(out.context), "CTX");
    EXPECT_EQ(field(out.server), "SRV2");
    EXPECT_EQ(field(out.device), "DEV");
    EXPECT_EQ(field(out.property), "PROP");

    // Full fields travel without terminator and stay whole.
    const std::string context(32, 'C'), server(32, 'S'), device(64, 'D'), property(64, 'P');
    ASSERT_EQ(prepare(record(context, server, device, property)), 0);
    EXPECT_EQ(field(out.context), context);
    EXPECT_EQ(field(out.server), server);
    EXPECT_EQ(field(out.device), device);
    EXPECT_EQ(field(out.property), property);

    // With the context empty in both payload and link there is nothing to fall back on; the call
    // still succeeds and the context stays empty.
    link.protocolLevel = 6;
    std::memset(link.context, 0, sizeof link.context);
    ASSERT_EQ(prepare(record("", "SRV2", "DEV2", "P2")), 0);
    EXPECT_EQ(field(out.context), "");
    EXPECT_EQ(field(out.device), "DEV2");
}

TEST_F(RedirectionRecords, LevelFiveCarriesServerAndPropertyOnly)
{
    link.protocolLevel = 5;
    Bytes payload(32, 0);
    // The server name fills its 16 bytes without a terminator and the property follows directly,
    // so reading past the width would yield "SERVER_SIXTEEN_CP5".
    std::memcpy(payload.data(), "SERVER_SIXTEEN_C", 16);
    std::memcpy(payload.data() + 16, "P5", 2);
    ASSERT_EQ(prepare(payload), 0);
    EXPECT_EQ(field(out.server), "SERVER_SIXTEEN_C");
    EXPECT_EQ(field(out.property), "P5");
    EXPECT_EQ(field(out.context), "CTX");
    EXPECT_EQ(field(out.device), "DEV");

    std::memset(link.context, 0, sizeof link.context);
    // Clears only the property half, from byte 16 on, so the link's own property must step in.
    std::fill(payload.begin() + 16, payload.end(), 0);
    ASSERT_EQ(prepare(payload), 0);
    EXPECT_EQ(field(out.context), "");
    EXPECT_EQ(field(out.property), "PROP");
}

TEST_F(RedirectionRecords, OtherLevelsAndShortPayloadsLeaveTheRecord)
{
    struct Case {
        int level;
        std::size_t bytes;
        int code;
    };
    // Levels 4 and 8 come with a full 192-byte record, so only the level can cause code 94. The
    // others are short for a known level: 191 of 192 bytes, none at all, and 31 of the 32 that
    // level 5 needs.
    for (const Case& c : {Case{4, 192, 94}, Case{8, 192, 94}, Case{7, 191, 46}, Case{6, 0, 46}, Case{5, 31, 46}}) {
        SCOPED_TRACE(c.level);
        link.protocolLevel = c.level;
        const Bytes payload = record("", "SRV2", "", "");
        EXPECT_EQ(prepare(Bytes(payload.begin(), payload.begin() + static_cast<long>(c.bytes))), c.code);
        EXPECT_EQ(static_cast<unsigned char>(out.server[0]), 0x5A);
    }
    // A null payload gives the short-payload code even when its stated length would be enough.
    EXPECT_EQ(prepRedirString(&link, &out, nullptr, 192), 46);
}

TEST_F(RedirectionRecords, AMetaSuffixFollowsTheLinkToAPlainProperty)
{
    put(link.prpName, "PROP.HIST");
    struct Case {
        std::string server, property, expected;
    };
    const std::string longest(47, 'L');
    // The 47-character name grows to 52 with ".HIST", while one of 48 is left without the suffix.
    // A property with its own suffix keeps it, server "HISTORY" gets none added, and an empty
    // property takes the link's full name without doubling the suffix.
    for (const Case& c : {Case{"SRV2", "OTHER", "OTHER.HIST"}, Case{"SRV2", "OTHER.STATS", "OTHER.STATS"},
                          Case{"HISTORY", "OTHER", "OTHER"}, Case{"SRV2", longest, longest + ".HIST"},
                          Case{"SRV2", longest + "L", longest + "L"}, Case{"SRV2", "", "PROP.HIST"}}) {
        SCOPED_TRACE(c.property);
        ASSERT_EQ(prepare(record("", c.server, "", c.property)), 0);
        EXPECT_EQ(field(out.property), c.expected);
    }
    // With no suffix on the link's property, nothing is appended to the new one.
    put(link.prpName, "PROP");
    ASSERT_EQ(prepare(record("", "SRV2", "", "OTHER")), 0);
    EXPECT_EQ(field(out.property), "OTHER");
}

} // namespace
