#ifndef TESTS_VASK_TEST_FEC_LAYOUTS_H
#define TESTS_VASK_TEST_FEC_LAYOUTS_H

// Answer rows of the test front end for structure and bitfield layouts, and for properties
// that a server serves through a tag (167 structure, 157 bitfield).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "test_fec.h"

namespace testfec {

constexpr int wireName64DblDbl = 557 - 512;
constexpr int wireIntInt = 527 - 512;
constexpr int wireName16I = 533 - 512;
constexpr int wireStruct = 519 - 512;
constexpr int wireBitfield32 = 564 - 512;

struct LayoutField {
    std::string name;
    int count;
    int format;
};

template <typename Row>
Value rowsValue(const std::string& property, int format, const std::vector<Row>& rows)
{
    Value value;
    value.property = property;
    value.format = format;
    value.elements = static_cast<int>(rows.size());
    value.data.resize(rows.size() * sizeof(Row));
    std::memcpy(value.data.data(), rows.data(), value.data.size());
    return value;
}

// "STRUCTFORMAT" in its named form: the fields, then the closing row (767) of the total size.
inline Value structFormatRow(const std::string& tag, const std::vector<LayoutField>& fields, int totalSize)
{
    struct Row {
        char name[64];
        double count, format;
    };
    std::vector<Row> rows;
    for (const LayoutField& f : fields) {
        Row row{};
        std::strncpy(row.name, f.name.c_str(), sizeof row.name - 1);
        row.count = f.count;
        row.format = f.format;
        rows.push_back(row);
    }
    Row closing{};
    std::strncpy(closing.name, tag.c_str(), sizeof closing.name - 1);
    closing.count = totalSize;
    closing.format = 767;
    rows.push_back(closing);
    return rowsValue("STRUCTFORMAT", wireName64DblDbl, rows);
}

// A server that refuses the named form with code 2 (illegal format specification) and gives the layout only for the
// unnamed "INTINT" form.
inline Value unnamedStructFormatRow(const std::vector<LayoutField>& fields, int totalSize)
{
    std::vector<std::int32_t> pairs;
    for (const LayoutField& f : fields) {
        pairs.push_back(f.count);
        pairs.push_back(f.format);
    }
    pairs.push_back(totalSize);
    pairs.push_back(767);
    Value value;
    value.property = "STRUCTFORMAT";
    value.format = wireIntInt;
    value.elements = static_cast<int>(pairs.size() / 2);
    value.data.resize(pairs.size() * 4);
    std::memcpy(value.data.data(), pairs.data(), value.data.size());
    value.mismatchCode = 2;
    return value;
}

// "BITFIELDFORMAT": (name, mask) per field, then (tag, format).
inline Value bitfieldFormatRow(const std::string& tag, int format,
                               const std::vector<std::pair<std::string, std::int32_t>>& fields)
{
    struct Row {
        char name[16];
        std::int32_t value;
    };
    std::vector<Row> rows;
    for (const auto& f : fields) {
        Row row{};
        std::memcpy(row.name, f.first.c_str(), std::min<std::size_t>(f.first.size(), sizeof row.name));
        row.value = f.second;
        rows.push_back(row);
    }
    Row closing{};
    std::memcpy(closing.name, tag.c_str(), std::min<std::size_t>(tag.size(), sizeof closing.name));
    closing.value = format;
    rows.push_back(closing);
    return rowsValue("BITFIELDFORMAT", wireName16I, rows);
}

// A structure property served as its whole record(s), which travel as bytes.
inline Value structureRow(const std::string& property, const std::vector<unsigned char>& records)
{
    Value value;
    value.property = property;
    value.format = wireStruct;
    value.elements = static_cast<int>(records.size());
    value.data = records;
    return value;
}

// A member of a structure property ("PROP.member"): whatever format it is asked in, the server
// names the structure's tag with 167; the member is served only within the whole structure,
// under the property's own name.
inline Value structMemberRow(const std::string& member, const std::string& tag)
{
    Value value;
    value.property = member;
    value.compCode = 167;
    value.status = tag;
    return value;
}

// A bitfield property served as its whole 32-bit values.
inline Value bitfieldRow(const std::string& property, const std::vector<std::int32_t>& values)
{
    Value value = int32Row(property, values);
    value.format = wireBitfield32;
    return value;
}

// A field of a bitfield property ("PROP.FIELD"): whatever format it is asked in, the server names
// the bitfield's tag with 157; the field is served only within the whole value, under the
// property's own name.
inline Value bitfieldMemberRow(const std::string& member, const std::string& tag)
{
    Value value;
    value.property = member;
    value.compCode = 157;
    value.status = tag;
    return value;
}

} // namespace testfec

#endif
