#ifndef TESTS_VASK_TEST_FEC_PROPERTIES_H
#define TESTS_VASK_TEST_FEC_PROPERTIES_H

// The property-query tables of the test front end: "PROPERTIES" rows of "PRPQSr4" (432-byte)
// or "XPQS" (224-byte) records laid out byte by byte here, and the "NPROPERTIES" count. A
// request with a text input gets only the record that text names.

#include <cstdint>
#include <string>
#include <vector>

#include "test_fec.h"
#include "wire_peer.h"

namespace testfec {

constexpr std::size_t prpqsBytes = 432;
constexpr std::size_t xpqsBytes = 224;

struct PropertyInfo {
    std::string property, description;
    int format = 515;  // the output format code
    std::int32_t count = 1;
    float rangeMin = 0, rangeMax = 0;
    std::string rangeUnits;
    std::string tagOut;
};

std::vector<unsigned char> prpqsRecord(const PropertyInfo& p);
std::vector<unsigned char> xpqsRecord(const PropertyInfo& p);

// "PROPERTIES" answering requests of the record kind `tag` ("PRPQSr4" or "XPQS") with the
// records of `properties`; with a code, only that code ("XPQS" requests then find their own row).
Value propertiesRow(const std::vector<PropertyInfo>& properties, const std::string& tag = "PRPQSr4", int code = 0);
// "NPROPERTIES" as one INT16 (the vask bridge's width) or INT32 (the name service's).
Value propertyCountRow(std::int32_t count, bool wide = false);

// When `row` holds property-query records and the request names one property by its text
// input, `named` becomes the row with that record alone (no record when none has that name):
// true. False for any other request or row.
bool namedRecord(const Value& row, const wirepeer::RequestPart& part, Value& named);

} // namespace testfec

#endif
