/*
 * Builds table rows that describe properties: lists of fixed-size records in one of two layouts,
 * and a row with their number. The tag picks the layout, and one routine fills both kinds from its
 * offsets. namedRecord() goes the other way and cuts a single record out of such a list by the
 * name a request carries.
 */
#include "test_fec_properties.h"

#include <algorithm>
#include <cstring>

namespace testfec {

namespace {

constexpr int structWireFormat = 519 - 512;
constexpr int charWireFormat = 516 - 512;

// Offsets and text widths in bytes. The two tables below are filled by position, so the order of
// the members must not change.
struct RecordLayout {
    const char* tag;
    std::size_t bytes, property, description, tagOut, rangeUnits, sizeOut, formatOut, rangeMin, rangeMax;
    std::size_t nameWidth, descriptionWidth, tagWidth;
};

constexpr RecordLayout prpqs{"PRPQSr4", prpqsBytes, 0, 64, 320, 396, 376, 392, 412, 416, 64, 64, 16};
constexpr RecordLayout xpqs{"XPQS", xpqsBytes, 0, 32, 128, 188, 168, 184, 204, 208, 32, 64, 8};

// Copies the float's bits into an integer, so that it gets the same byte order as the integers:
// 1.0 goes out as 0x3F800000.
void putFloat(std::vector<unsigned char>& b, std::size_t at, float v)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    wirepeer::put32(b, at, bits);
}

std::vector<unsigned char> record(const RecordLayout& l, const PropertyInfo& p)
{
    // Bytes not written below stay zero.
    std::vector<unsigned char> b(l.bytes, 0);
    wirepeer::putText(b, l.property, p.property, l.nameWidth);
    wirepeer::putText(b, l.description, p.description, l.descriptionWidth);
    wirepeer::putText(b, l.tagOut, p.tagOut, l.tagWidth);
    wirepeer::putText(b, l.rangeUnits, p.rangeUnits, 16);
    wirepeer::put32(b, l.sizeOut, static_cast<std::uint32_t>(p.count));
    // Formats are held here with 512 added but travel as one byte: 515 becomes 3.
    b[l.formatOut] = static_cast<unsigned char>(p.format - 512);
    putFloat(b, l.rangeMin, p.rangeMin);
    putFloat(b, l.rangeMax, p.rangeMax);
    return b;
}

const RecordLayout* layoutOf(const std::string& tag)
{
    if (tag == prpqs.tag)
        return &prpqs;
    if (tag == xpqs.tag)
        return &xpqs;
    return nullptr;
}

} // namespace

std::vector<unsigned char> prpqsRecord(const PropertyInfo& p)
{
    return record(prpqs, p);
}

std::vector<unsigned char> xpqsRecord(const PropertyInfo& p)
{
    return record(xpqs, p);
}

Value propertiesRow(const std::vector<PropertyInfo>& properties, const std::string& tag, int code)
{
    Value row;
    row.property = "PROPERTIES";
    row.tag = tag;
    row.format = structWireFormat;
    row.compCode = code;
    const RecordLayout* layout = layoutOf(tag);
    // With an error code or an unknown tag the row has no data.
    if (code != 0 || layout == nullptr)
        return row;
    for (const PropertyInfo& p : properties) {
        const std::vector<unsigned char> r = record(*layout, p);
        row.data.insert(row.data.end(), r.begin(), r.end());
    }
    // A structure travels as its bytes.
    row.elements = static_cast<int>(row.data.size());
    return row;
}

Value propertyCountRow(std::int32_t count, bool wide)
{
    Value row;
    row.property = "NPROPERTIES";
    row.format = wide ? 3 : 1;
    row.elements = 1;
    row.data.assign(wide ? 4 : 2, 0);
    // Lowest byte first: 300 is written as 2C 01. The narrow form keeps just the lower 16 bits.
    for (std::size_t b = 0; b < row.data.size(); ++b)
        row.data[b] = static_cast<unsigned char>(static_cast<std::uint32_t>(count) >> (8 * b));
    return row;
}

// False means that the request does not ask for a record by name. A name that is not found still
// gives true, with empty data and 0 elements. `named` must not be the row itself, as its data is
// cleared while the row is still read.
bool namedRecord(const Value& row, const wirepeer::RequestPart& part, Value& named)
{
    const RecordLayout* layout = layoutOf(part.sub.tagOut);
    if (layout == nullptr || row.format != structWireFormat || row.compCode != 0 || part.sub.formatIn != charWireFormat ||
        part.sub.sizeIn <= 0)
        return false;
    // Leaves out pad bytes beyond sizeIn, and never reads more than arrived.
    const std::size_t length = std::min(part.data.size(), static_cast<std::size_t>(part.sub.sizeIn));
    const std::string text(part.data.begin(), part.data.begin() + static_cast<long>(length));
    const std::string wanted = text.c_str();  // without the padding
    named = row;
    named.data.clear();
    for (std::size_t at = 0; at + layout->bytes <= row.data.size(); at += layout->bytes) {
        const char* name = reinterpret_cast<const char*>(row.data.data() + at + layout->property);
        // A name that fills its whole field has no closing zero, hence strnlen.
        if (std::string(name, strnlen(name, layout->nameWidth)) == wanted) {
            named.data.assign(row.data.begin() + static_cast<long>(at),
                              row.data.begin() + static_cast<long>(at + layout->bytes));
            break;
        }
    }
    named.elements = static_cast<int>(named.data.size());
    return true;
}

} // namespace testfec
