#ifndef TESTS_VASK_TEST_FEC_REGIONS_H
#define TESTS_VASK_TEST_FEC_REGIONS_H

// The test front end as the central alarm server of a context: the region rules it
// publishes ("NREGIONRULES" and "REGIONRULES", "RgnRule" records of 84 bytes).

#include <string>
#include <vector>

#include "test_fec.h"
#include "wire_peer.h"

namespace testfec {

struct RegionRuleRow {
    std::string pattern, region;
    int code;
};

inline void serveRegionRules(TestFec& fec, const std::vector<RegionRuleRow>& rules)
{
    constexpr int recordSize = 84;
    constexpr int structFormat = 519 - 512;
    fec.set(int32Row("NREGIONRULES", {static_cast<std::int32_t>(rules.size())}));
    Value table;
    table.property = "REGIONRULES";
    table.format = structFormat;
    table.elements = static_cast<int>(rules.size()) * recordSize;
    table.data.assign(rules.size() * recordSize, 0);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        wirepeer::putText(table.data, i * recordSize, rules[i].pattern, 64);
        wirepeer::putText(table.data, i * recordSize + 64, rules[i].region, 16);
        wirepeer::put32(table.data, i * recordSize + 80, static_cast<std::uint32_t>(rules[i].code));
    }
    fec.set(table);
}

} // namespace testfec

#endif
