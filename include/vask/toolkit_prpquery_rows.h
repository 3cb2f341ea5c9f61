#ifndef VASK_TOOLKIT_PRPQUERY_ROWS_H
#define VASK_TOOLKIT_PRPQUERY_ROWS_H

// The rows of a property query answer, as the toolkit's property information reads them and
// the server database and the engine's stock tables write them (srvdbase_properties.h).

#include <cstdint>

// One row of a property query answer ("PRPQSr4", 432 bytes) and its older form ("XPQS").
struct PrpQueryRow {
    char property[64];
    char description[64];
    char redirection[192];
    char tagOut[16];
    char tagIn[16];
    char units[16];
    float min, max;
    std::int32_t sizeOut, sizeIn, overloads;
    std::int16_t historyShort, historyLong;
    std::uint8_t formatOut, formatIn, access, graphType;  // formats without 512
    char rangeUnits[16];
    float rangeMin, rangeMax;
    std::int16_t numRows, rowSize, arrayType;
    std::int16_t reserved[3];
};
static_assert(sizeof(PrpQueryRow) == 432, "PRPQSr4 record");
struct XPrpQueryRow {
    char property[32];
    char description[64];
    char redirection[32];
    char tagOut[8];
    char tagIn[8];
    char units[16];
    float min, max;
    std::int32_t sizeOut, sizeIn, overloads;
    std::int16_t historyShort, historyLong;
    std::uint8_t formatOut, formatIn, access, graphType;
    char rangeUnits[16];
    float rangeMin, rangeMax;
    std::int16_t numRows, rowSize, arrayType;
    std::int16_t reserved[3];
};
static_assert(sizeof(XPrpQueryRow) == 224, "XPQS record");

#endif
