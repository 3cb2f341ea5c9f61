/*
 * Checks the parser for the bracketed items that may stand ahead of a property's description, and
 * the range parser for text such as 0:100 mA!SLOG. Both take writable text, so the tests hand them
 * a std::string copy instead of a literal. Results land in fixed-width fields, numbers and one
 * heap-allocated link, which the tests read back and release.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vask/srvdbase_config.h"
#include "vask/srvdbase_properties.h"

namespace {

// A field filled to its full width may have no terminator, so the read stops at width at the
// latest.
std::string field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

// Holds one parsed entry and frees its url. Copying is deleted because two owners would free the
// same pointer. The entry is zeroed before the constructor body runs, so whatever a description
// leaves out reads as 0 or empty.
struct Parsed {
    explicit Parsed(const std::string& description)
    {
        std::string text = description;
        ParsePropertyDescription(text.data(), &entry);
    }
    ~Parsed() { std::free(entry.url); }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    PropertyListStruct entry{};
};

TEST(DescriptionGrammar, ItemsAheadOfThePlainText)
{
    // Unnamed ranges fill the vertical range first, then the horizontal one: [1:2 V][0:10 s] gives
    // V and s. With range=0:8 m holding the horizontal range, [1:2 V] goes to the vertical one and
    // [3:4 A] changes neither. A desc item wins over the text behind the brackets.
    const struct {
        const char* text;
        const char* description;
        const char* units;
        float minimum, maximum;
        int graph;
        const char* xUnits;
        float xMinimum, xMaximum;
        int xGraph;
    } cases[] = {
        {"[0:100 mA!SLOG]Beam current", "Beam current", "mA", 0, 100, 2, "", 0, 0, 0},
        {"plain", "plain", "", 0, 0, 0, "", 0, 0, 0},
        {"[1:2 V][0:10 s]two ranges", "two ranges", "V", 1, 2, 0, "s", 0, 10, 0},
        {"[hscale=0:5 us][vscale=-1:1 V!LOG]]named", "named", "V", -1, 1, 1, "us", 0, 5, 0},
        {"[range=0:8 m][1:2 V][3:4 A]unnamed fills the vertical range", "unnamed fills the vertical range", "V", 1, 2,
         0, "m", 0, 8, 0},
        {"[0:1 V!LIN][plot=TD][hplot=HEX][desc=replaced]text", "replaced", "V", 0, 1, 3, "", 0, 0, 7},
        {"[scale]no value", "no value", "", 0, 0, 0, "", 0, 0, 0},
        {"Beam current[0:100 mA]", "Beam current[0:100 mA", "", 0, 0, 0, "", 0, 0, 0},
        {"[]empty item", "empty item", "", 0, 0, 0, "", 0, 0, 0},
        {"[ mm]units only", "units only", "mm", 0, 0, 0, "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed parsed(c.text);
        const PropertyListStruct& e = parsed.entry;
        EXPECT_EQ(field(e.description, 64), c.description);
        EXPECT_EQ(field(e.range.units, 16), c.units);
        EXPECT_FLOAT_EQ(e.range.minimum, c.minimum);
        EXPECT_FLOAT_EQ(e.range.maximum, c.maximum);
        EXPECT_EQ(e.range.graphType, c.graph);
        EXPECT_EQ(field(e.xRange.units, 16), c.xUnits);
        EXPECT_FLOAT_EQ(e.xRange.minimum, c.xMinimum);
        EXPECT_FLOAT_EQ(e.xRange.maximum, c.xMaximum);
        EXPECT_EQ(e.xRange.graphType, c.xGraph);
    }
}

TEST(DescriptionGrammar, TheUrlIsAnOwnedCopyAndALaterOneReplacesIt)
{
    Parsed parsed("[url=http://a/b][URL=http://c/d]with link");
    ASSERT_NE(parsed.entry.url, nullptr);
    EXPECT_STREQ(parsed.entry.url, "http://c/d");
    std::string again = "[url=http://e]again";
    ParsePropertyDescription(again.data(), &parsed.entry);
    // Overwriting the source would show up in url if the entry still pointed into it.
    again.assign(again.size(), 'x');
    EXPECT_STREQ(parsed.entry.url, "http://e");
}

TEST(DescriptionGrammar, OnlyTenItemsAreCollected)
{
    std::string text;
    // These ten items use up the limit, so the url item behind them is dropped, yet its text does
    // not leak into the description.
    for (int i = 0; i < 10; ++i)
        text += "[x" + std::to_string(i) + "]";
    text += "[url=late]rest";
    Parsed parsed(text);
    EXPECT_EQ(parsed.entry.url, nullptr);
    EXPECT_EQ(field(parsed.entry.description, 64), "rest");
}

TEST(RangeGrammar, PlotKeywordsInTheirOrder)
{
    const struct {
        const char* text;
        int graph;
    } cases[] = {{"!LIN", 0}, {"!SLOG", 2}, {"!LOG", 1}, {"!TD", 3},  {"!BIT", 4},
                 {"!TEXT", 5}, {"!ABS", 6}, {"!HEX", 7}, {"!none", 0}, {"!LINLOG", 0}};
    for (const auto& c : cases) {
        PropertyRange range{};
        // No case expects 9, so even an expected 0 proves that the parser wrote the field.
        range.graphType = 9;
        std::string text = c.text;
        parseEgu(&range, text.data());
        EXPECT_EQ(range.graphType, c.graph) << c.text;
    }
    PropertyRange kept{};
    kept.minimum = 3;
    kept.maximum = 4;
    std::string units = "  degC";
    // Text without a range sets the units alone and leaves the limits at 3 and 4.
    parseEgu(&kept, units.data());
    EXPECT_EQ(field(kept.units, 16), "degC");
    EXPECT_FLOAT_EQ(kept.minimum, 3);
    EXPECT_FLOAT_EQ(kept.maximum, 4);
    std::string wide = "0:1 averyveryverylongunitname";
    parseEgu(&kept, wide.data());
    // Sixteen characters fill the units field completely, leaving no room for a terminator.
    EXPECT_EQ(field(kept.units, 16), "averyveryverylon");
}

} // namespace
