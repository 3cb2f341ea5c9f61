/*
 * Takes apart the text that describes a property, bracketed items followed by plain text, and
 * stores ranges, units, plot types, URL and description in the property's entry. splitItems cuts
 * the text in place and classify files pointers to the pieces, so the text must be writable and
 * stay alive during the parse. Plot items are applied after the ranges and so override a plot type
 * given within a range.
 */
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "srvdbase_text.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_properties.h"

namespace {

constexpr int mostItems = 10;

// The first plot keyword the text holds decides; SLOG is tested before LOG.
std::uint8_t plotCode(const char* text)
{
    static const struct {
        const char* keyword;
        std::uint8_t code;
    } keywords[] = {{"LIN", 0}, {"SLOG", 2}, {"LOG", 1}, {"TD", 3}, {"BIT", 4}, {"TEXT", 5}, {"ABS", 6}, {"HEX", 7}};
    for (const auto& keyword : keywords)
        if (std::strstr(text, keyword.keyword) != nullptr)
            return keyword.code;
    // The search is case-sensitive, and a text without a keyword gets the same code as LIN.
    return 0;
}

bool startsWith(const char* text, const char* keyword)
{
    return strncasecmp(text, keyword, std::strlen(keyword)) == 0;
}

// The pointers lead into the text being parsed and own nothing; null means the item was not given.
struct DescriptionItems {
    char* verticalRange = nullptr;
    char* horizontalRange = nullptr;
    char* url = nullptr;
    char* description = nullptr;
    char* verticalPlot = nullptr;
    char* horizontalPlot = nullptr;
    char* unnamed[2] = {nullptr, nullptr};
    int numUnnamed = 0;
};

// A keyword item without '=' carries no value and is ignored.
void classify(char* item, DescriptionItems* items)
{
    struct Kind {
        const char* keyword;
        char* DescriptionItems::*slot;
    };
    // Matched as prefixes in any case, so "Description=" also fills the desc slot. No keyword here
    // is a prefix of another, so their order does not matter.
    static const Kind kinds[] = {
        {"vscale", &DescriptionItems::verticalRange}, {"scale", &DescriptionItems::verticalRange},
        {"hscale", &DescriptionItems::horizontalRange}, {"range", &DescriptionItems::horizontalRange},
        {"url", &DescriptionItems::url}, {"desc", &DescriptionItems::description},
        {"vplot", &DescriptionItems::verticalPlot}, {"plot", &DescriptionItems::verticalPlot},
        {"hplot", &DescriptionItems::horizontalPlot},
    };
    for (const Kind& kind : kinds) {
        if (!startsWith(item, kind.keyword))
            continue;
        if (char* value = std::strchr(item, '='))
            items->*kind.slot = value + 1;
        return;
    }
    // A third unnamed item and those after it are dropped.
    if (items->numUnnamed < 2)
        items->unnamed[items->numUnnamed++] = item;
}

// Splits at the ']' runs: the bracketed items ahead of the plain text, which runs to the last
// ']' (dropped) when one follows it.
char* splitItems(char* text, DescriptionItems* items)
{
    char* piece = text;
    int numItems = 0;
    while (*piece == '[') {
        char* end = std::strchr(piece, ']');
        if (end != nullptr)
            *end = '\0';
        // Empty brackets do not count towards the limit, and items beyond it are still stepped
        // over so that the plain text is found.
        if (piece[1] != '\0' && numItems < mostItems) {
            classify(piece + 1, items);
            ++numItems;
        }
        // An item that is never closed takes up the rest, which leaves the plain text empty.
        if (end == nullptr)
            return piece + std::strlen(piece);
        piece = end + 1;
        while (*piece == ']')
            ++piece;
    }
    if (char* last = std::strrchr(piece, ']'))
        *last = '\0';
    return piece;
}

} // namespace

// "0:100 mm!LOG" gives minimum 0, maximum 100, units "mm" and plot code 1. Without a colon the
// whole text before '!' is taken as units and the limits stay as they were.
void parseEgu(PropertyRange* range, char* text)
{
    if (range == nullptr || text == nullptr)
        return;
    if (char* bang = std::strchr(text, '!')) {
        *bang = '\0';
        range->graphType = plotCode(bang + 1);
    }
    char* units = text;
    if (char* colon = std::strchr(text, ':')) {
        *colon = '\0';
        range->minimum = static_cast<float>(std::strtod(text, nullptr));
        range->maximum = static_cast<float>(std::strtod(colon + 1, &units));
    }
    while (*units == ' ')
        ++units;
    if (*units != '\0')
        vask::setField(range->units, sizeof range->units, units);
}

void ParsePropertyDescription(char* text, PropertyListStruct* entry)
{
    if (text == nullptr || entry == nullptr)
        return;
    DescriptionItems items;
    const char* plain = splitItems(text, &items);
    // Unnamed items count by position: the first can only be the vertical range, the second only
    // the horizontal one. A lone unnamed item beside a named vertical range is therefore not used.
    if (items.verticalRange == nullptr && items.numUnnamed > 0)
        items.verticalRange = items.unnamed[0];
    if (items.horizontalRange == nullptr && items.numUnnamed > 1)
        items.horizontalRange = items.unnamed[1];
    if (items.verticalRange != nullptr)
        parseEgu(&entry->range, items.verticalRange);
    if (items.verticalPlot != nullptr)
        entry->range.graphType = plotCode(items.verticalPlot);
    if (items.horizontalRange != nullptr)
        parseEgu(&entry->xRange, items.horizontalRange);
    if (items.horizontalPlot != nullptr)
        entry->xRange.graphType = plotCode(items.horizontalPlot);
    if (items.url != nullptr) {
        // The entry owns its URL, so the old copy is freed and the new one duplicated out of the
        // caller's text.
        std::free(entry->url);
        entry->url = strdup(items.url);
    }
    vask::setField(entry->description, sizeof entry->description,
                   items.description != nullptr ? items.description : plain);
}
