/*
 * Drives EqAdr through parsing, cycle suffixes, merging, copying, monitor caching and the counted
 * name record, comparing the results with tables of expected parts. A typical case builds a fresh
 * address, applies one operation and reads the parts back through expect_parts, so cases do not
 * depend on each other's order. The cycle and the cached pointer have rules of their own: both can
 * outlive an operation that changes names, and separate tests pin down when they do.
 */
#include "kavro/eq_adr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace {

// The brace lists in the tables fill these members by position, in the order of an address text.
// EqAdr::set takes the location before the device, so its arguments cannot be copied here
// unchanged.
struct Parts {
    std::string protocol, host, facility, device, location, property;
    int32_t cycle;
};

// Uses non-fatal checks, so one run reports each part that differs. A failure would otherwise
// point only into this helper; the trace adds the context that tells which case was running.
void expect_parts(const EqAdr& a, const Parts& p, const std::string& context)
{
    SCOPED_TRACE(context);
    EXPECT_EQ(a.protocol(), p.protocol);
    EXPECT_EQ(a.host(), p.host);
    EXPECT_STREQ(a.facility(), p.facility.c_str());
    EXPECT_STREQ(a.device(), p.device.c_str());
    EXPECT_STREQ(a.location(), p.location.c_str());
    EXPECT_STREQ(a.property(), p.property.c_str());
    EXPECT_EQ(a.cycle(), p.cycle);
}

// The address never dereferences its cached monitor, so any distinct pointer will do.
kavro::Monitor* fake_monitor()
{
    // Being static, the object has one address for the whole run, so a later call to
    // fake_monitor() compares equal to the pointer stored earlier.
    static int anchor;
    return reinterpret_cast<kavro::Monitor*>(&anchor);
}

// Six characters over the limit of 64 for host and names, while long64 sits exactly on it.
const std::string long70(70, 'x');
const std::string long64(64, 'x');

struct ParseCase {
    std::string text;
    Parts expected;
    std::string shown;
};

TEST(EqAdrParse, Table)
{
    const ParseCase cases[] = {
        {"kavro://srvhost/FAC/DEV/LOC/PROP", {"kavro", "srvhost", "FAC", "DEV", "LOC", "PROP", 0},
         "kavro://srvhost/FAC/DEV/LOC/PROP"},
        {"kavrozmq://srv:5555/FAC/DEV/LOC/PROP",
         {"kavrozmq", "srv:5555", "FAC", "DEV", "LOC", "PROP", 0},
         "kavrozmq://srv:5555/FAC/DEV/LOC/PROP"},
        {"vask:/CTX/SRV/DEV/PROP", {"vask", "", "CTX", "SRV", "DEV", "PROP", 0},
         "vask:/CTX/SRV/DEV/PROP"},
        {"epics://ioc1/PV:NAME", {"epics", "ioc1", "", "", "", "PV:NAME", 0}, "epics://ioc1/PV:NAME"},
        {"epics://ioc1/PV:NAME/MORE", {"epics", "ioc1", "", "", "", "PV:NAME", 0},
         "epics://ioc1/PV:NAME"},
        {"epics:/PV:^2", {"epics", "", "", "", "", "PV", 2}, "epics:///PV"},
        {"FAC/DEV/LOC/PROP:^3", {"", "", "FAC", "DEV", "LOC", "PROP", 3}, "FAC/DEV/LOC/PROP"},
        {"FAC DEV/LOC/PROP", {"", "", "FAC", "DEV", "LOC", "PROP", 0}, "FAC/DEV/LOC/PROP"},
        {"FAC\tDEV\nLOC\x01PROP", {"", "", "FAC", "DEV", "LOC", "PROP", 0}, "FAC/DEV/LOC/PROP"},
        {"FAC\x80" "DEV\xff" "LOC/PROP", {"", "", "FAC", "DEV", "LOC", "PROP", 0},
         "FAC/DEV/LOC/PROP"},
        {"F\x7fX/D/L/P", {"", "", "F\x7fX", "D", "L", "P", 0}, "F\x7fX/D/L/P"},
        {"/DEV/LOC/PROP", {"", "", "", "DEV", "LOC", "PROP", 0}, "/DEV/LOC/PROP"},
        {"A//B", {"", "", "A", "", "B", "", 0}, "A//B/"},
        {"FAC/DEV/LOC/PROP/EXTRA", {"", "", "FAC", "DEV", "LOC", "PROP", 0}, "FAC/DEV/LOC/PROP"},
        {"kavro://host", {"kavro", "", "host", "", "", "", 0}, "kavro:///host///"},
        {"kavro://h/", {"kavro", "h", "", "", "", "", 0}, "kavro://h////"},
        // Protocol words compare case-sensitively; unknown words print without a prefix.
        {"EPICS://ioc/A/B/C/D", {"EPICS", "ioc", "A", "B", "C", "D", 0}, "A/B/C/D"},
        {"other://h/F/D/L/P", {"other", "h", "F", "D", "L", "P", 0}, "F/D/L/P"},
        {"longprotocol:/F/D/L/P", {"longprot", "", "F", "D", "L", "P", 0}, "F/D/L/P"},
        // "vask" never has a host, so "vask://" leaves an empty facility.
        {"vask://srv/F/D/L", {"vask", "", "", "srv", "F", "D", 0}, "vask://srv/F/D"},
        {":/F/D/L/P", {"", "", "F", "D", "L", "P", 0}, "F/D/L/P"},
        {":///F/D/L/P", {"", "", "F", "D", "L", "P", 0}, "F/D/L/P"},
        {":///", {"", "", "", "", "", "", 0}, "///"},
        {"", {"", "", "", "", "", "", 0}, "///"},
    };
    for (const ParseCase& c : cases) {
        const EqAdr a(c.text);
        expect_parts(a, c.expected, c.text);
        // The four names print with three slashes even when empty, so "A//B" becomes "A//B/". An
        // epics address prints its property alone after the host.
        EXPECT_EQ(a.show_adr(), c.shown) << c.text;
    }
}

// get_domain stores the protocol and host it finds and returns the remaining text. With an empty
// protocol it takes no host either, so "://F/D" returns F/D and changes neither field.
TEST(EqAdrParse, GetDomainReturnsTheNamesPart)
{
    struct Case {
        std::string text, rest, protocol, host;
    };
    const Case cases[] = {
        {"F/D/L/P", "F/D/L/P", "old", "oldhost"},
        {"kavro://h/F/D", "F/D", "kavro", "h"},
        {"kavro://h", "h", "kavro", "oldhost"},
        {"vask:/C/S", "C/S", "vask", "oldhost"},
        {"abc:/x/y", "x/y", "abc", "oldhost"},
        {"://F/D", "F/D", "old", "oldhost"},
        {"://", "", "old", "oldhost"},
    };
    for (const Case& c : cases) {
        EqAdr a;
        a.set_protocol("old");
        a.set_host("oldhost");
        EXPECT_EQ(a.get_domain(c.text), c.rest) << c.text;
        EXPECT_EQ(a.protocol(), c.protocol) << c.text;
        EXPECT_EQ(a.host(), c.host) << c.text;
    }
}

TEST(EqAdrParse, PartsAreCutToTheirLimits)
{
    // The protocol holds 8 characters, the host and names 64. The location is given exactly 64 to
    // show that the limit itself still fits.
    const EqAdr a("kavro://" + long70 + "/" + long70 + "/DEV/" + long64 + "/PROP");
    expect_parts(a, {"kavro", long64, long64, "DEV", long64, "PROP", 0}, "70-character parts");

    EqAdr b;
    b.set_protocol("123456789");
    b.set_host(long70);
    b.set_facility(long70);
    b.set_device(long70);
    b.set_location(long70);
    b.set_property(long70);
    expect_parts(b, {"12345678", long64, long64, long64, long64, long64, 0}, "setters");
}

TEST(EqAdrParse, CycleSurvivesTextsThatStopBeforeTheProperty)
{
    EqAdr a("F/D/L/P:^4");
    // The text ends at the device, so location and property become empty, but no property part is
    // read and the 4 from before stays.
    a.adr("G/E");
    expect_parts(a, {"", "", "G", "E", "", "", 4}, "text without property");
    // This text reaches the property, and having no suffix there means cycle 0.
    a.adr("G/E/M/Q");
    EXPECT_EQ(a.cycle(), 0);
}

// Here kept is the property that remains once the suffix has been removed.
struct CycleCase {
    std::string property;
    std::string kept;
    int32_t cycle;
};

TEST(EqAdrCycle, SuffixTable)
{
    // The name ends at the first colon followed by a caret, blank or tab, but the number comes
    // after the last ":^": "A:^1:^2" keeps A and yields 2. A colon before another character stays
    // in the name. A plus sign, trailing letters or a value outside int32_t give 0 rather than a
    // partial or clamped number. The lowest value is written as a subtraction because 2147483648
    // does not fit an int.
    const CycleCase cases[] = {
        {"X.Y:^5", "X.Y", 5},
        {"X.Y:^-2", "X.Y", -2},
        {"X.Y:^5a", "X.Y", 0},
        {"A:B:^3", "A:B", 3},
        {"A:B", "A:B", 0},
        {"A: B", "A", 0},
        {"A:\tB", "A", 0},
        {"X:^", "X", 0},
        {"X:", "X:", 0},
        {"X:^0007", "X", 7},
        {"X:^+5", "X", 0},
        {"X:^-", "X", 0},
        {"X:^2147483647", "X", 2147483647},
        {"X:^2147483648", "X", 0},
        {"X:^-2147483648", "X", -2147483647 - 1},
        {"X:^-2147483649", "X", 0},
        {"X:^99999999999999999999", "X", 0},
        {"A:^1:^2", "A", 2},
        {"A:^x:^5", "A", 5},
        {"A:x:^5", "A:x", 5},
        {":^9", "", 9},
        {"", "", 0},
    };
    for (const CycleCase& c : cases) {
        EqAdr a;
        a.set_property(c.property);
        EXPECT_STREQ(a.property(), c.kept.c_str()) << c.property;
        EXPECT_EQ(a.cycle(), c.cycle) << c.property;
    }
}

TEST(EqAdrCycle, NewPropertyResetsTheCycle)
{
    EqAdr a("F/D/L/P:^5");
    // The setter reads the cycle from its own argument, so a name without a suffix discards the
    // earlier 5.
    a.set_property("Q");
    EXPECT_EQ(a.cycle(), 0);
}

TEST(EqAdrMerge, RelativeAddresses)
{
    struct Case {
        std::string text;
        Parts expected;
    };
    // An empty part keeps the old name, a leading dot appends to it, and $f, $d, $l and $p insert
    // old names. A dollar sign before anything else is dropped: in "$x$/A$$l/$" the facility
    // becomes x, the device A plus LOC, and the location empty, since its part was present but
    // produced nothing.
    const Case cases[] = {
        {"$f/DEV2//.HIST", {"", "", "F1", "DEV2", "LOC", "PROP.HIST", 0}},
        {"//OTHER", {"", "", "F1", "DEV1", "OTHER", "PROP", 3}},
        {"F2/./X", {"", "", "F2", "DEV1.", "X", "PROP", 3}},
        {"F9", {"", "", "F9", "DEV1", "LOC", "PROP", 3}},
        {"", {"", "", "F1", "DEV1", "LOC", "PROP", 3}},
        // Substitutions use the names from before the merge.
        {"$d/$f", {"", "", "DEV1", "F1", "LOC", "PROP", 3}},
        {"///$p.$p", {"", "", "F1", "DEV1", "LOC", "PROP.PROP", 0}},
        {"$x$/A$$l/$", {"", "", "x", "ALOC", "", "PROP", 3}},
        {"///$p:^7", {"", "", "F1", "DEV1", "LOC", "PROP", 7}},
        // A property part that keeps the name still reads the cycle anew.
        {"////", {"", "", "F1", "DEV1", "LOC", "PROP", 0}},
        {"kavro://h2/X", {"kavro", "h2", "X", "DEV1", "LOC", "PROP", 3}},
        {"F\xa0" ".D", {"", "", "F", "DEV1.D", "LOC", "PROP", 3}},
    };
    for (const Case& c : cases) {
        // Starting with cycle 3 reveals whether a text reached the property: 3 remains if it did
        // not, and 0 or a new number appears if it did.
        EqAdr a("F1/DEV1/LOC/PROP:^3");
        a.merge(c.text);
        expect_parts(a, c.expected, c.text);
    }
}

TEST(EqAdrMerge, EpicsMergesIntoTheProperty)
{
    EqAdr a("epics://ioc/PV");
    // For epics the text applies to the property instead of the facility: the dot appends X to PV,
    // and the slash ends what is used.
    a.merge(".X/ignored");
    expect_parts(a, {"epics", "ioc", "", "", "", "PV.X", 0}, "epics merge");
}

TEST(EqAdrMerge, ResultIsCutTo64)
{
    EqAdr a(long64 + "/D/L/" + long64);
    // Facility and property each grow to 128 characters and are cut back to 64. The cycle 2 is
    // still found, although its suffix stands beyond the cut.
    a.merge(".$f/$d$d$d/L/.$p:^2");
    EXPECT_STREQ(a.facility(), long64.c_str());
    EXPECT_STREQ(a.device(), "DDD");
    EXPECT_STREQ(a.property(), long64.c_str());
    EXPECT_EQ(a.cycle(), 2);
}

TEST(EqAdrCopy, CopiesNamesAndCycleButNotTheCache)
{
    EqAdr source("kavro://h/F/D/L/P:^6");
    // Nonzero stamps here and below make a cache that was wrongly copied or kept visible.
    source.set_cached_monitor(fake_monitor(), 42);
    const Parts expected{"kavro", "h", "F", "D", "L", "P", 6};

    const EqAdr copied(source);
    expect_parts(copied, expected, "copy");
    EXPECT_EQ(copied.cached_monitor(), nullptr);
    EXPECT_EQ(copied.cached_stamp(), 0u);

    EqAdr assigned("vask:/X/Y/Z/W");
    assigned.set_cached_monitor(fake_monitor(), 7);
    // The target loses its own monitor as well, because that pointer belonged to the address being
    // overwritten.
    assigned = source;
    expect_parts(assigned, expected, "assignment");
    EXPECT_EQ(assigned.cached_monitor(), nullptr);
    EXPECT_EQ(assigned.cached_stamp(), 0u);

    EqAdr moved_to(std::move(source));
    expect_parts(moved_to, expected, "move falls back to copy");
    EXPECT_EQ(moved_to.cached_monitor(), nullptr);

    // Going through a reference makes a self-assignment that compilers do not warn about. The
    // address stays the same, so here the cache must survive.
    EqAdr& self = assigned;
    assigned.set_cached_monitor(fake_monitor(), 9);
    assigned = self;
    EXPECT_EQ(assigned.cached_monitor(), fake_monitor());
    EXPECT_EQ(assigned.cached_stamp(), 9u);

    // Text replaces the whole address: kavro and h are cleared, and the cycle goes from 6 to 0.
    assigned = std::string("G/E/M/Q");
    expect_parts(assigned, {"", "", "G", "E", "M", "Q", 0}, "assignment from text");
}

TEST(EqAdrCache, ChangesOfTheAddressDropTheMonitor)
{
    struct Case {
        const char* name;
        std::function<void(EqAdr&)> change;
    };
    // Several cases write the value already present, such as host h or facility F, and still lose
    // the monitor: the setters drop it without comparing old and new. A prefix alone is enough
    // too, since it changes the host.
    const Case cases[] = {
        {"set_protocol", [](EqAdr& a) { a.set_protocol("vask"); }},
        {"set_host", [](EqAdr& a) { a.set_host("h"); }},
        {"set_facility", [](EqAdr& a) { a.set_facility("F"); }},
        {"set_device", [](EqAdr& a) { a.set_device("D"); }},
        {"set_location", [](EqAdr& a) { a.set_location("L"); }},
        {"set_property", [](EqAdr& a) { a.set_property("P"); }},
        {"set", [](EqAdr& a) { a.set("F", "L", "D", "P"); }},
        {"adr", [](EqAdr& a) { a.adr("F/D/L/P"); }},
        {"adr with only a prefix", [](EqAdr& a) { a.adr("kavro://other/"); }},
        {"adr of an empty text", [](EqAdr& a) { a.adr(""); }},
        {"merge", [](EqAdr& a) { a.merge("//X"); }},
        {"merge of a prefix", [](EqAdr& a) { a.merge("kavro://other/"); }},
        {"assign text", [](EqAdr& a) { a = std::string("F/D/L/P"); }},
    };
    for (const Case& c : cases) {
        EqAdr a("kavro://h/F/D/L/P");
        a.set_cached_monitor(fake_monitor(), 5);
        c.change(a);
        EXPECT_EQ(a.cached_monitor(), nullptr) << c.name;
        // The stamp is the client core's; only the pointer is dropped.
        EXPECT_EQ(a.cached_stamp(), 5u) << c.name;
    }
}

TEST(EqAdrCache, ClearAndEmptyMergeKeepTheMonitor)
{
    EqAdr a("kavro://h/F/D/L/P:^2");
    a.set_cached_monitor(fake_monitor(), 5);
    // An empty merge changes nothing, so the pointer remains valid for this address.
    a.merge("");
    EXPECT_EQ(a.cached_monitor(), fake_monitor());
    // Unlike adr(""), clear empties the texts but leaves both the cycle and the monitor in place.
    a.clear();
    expect_parts(a, {"", "", "", "", "", "", 2}, "clear");
    EXPECT_EQ(a.cached_monitor(), fake_monitor());
}

// Reads one counted array of the record.
std::pair<std::string, uint32_t> counted(uint32_t length, const char* value)
{
    // Building from pointer and length keeps embedded zeros, so a counted terminator takes part in
    // the comparison. The array must hold at least length characters.
    return {std::string(value, length), length};
}

TEST(EqAdrNameString, RecordOrderAndCounts)
{
    EqAdr a;
    // The arguments run facility, location, device, property. The suffix goes into the cycle, so
    // the record holds just P.
    a.set("F", "L", "D", "P:^4");
    EXPECT_EQ(a.cycle(), 4);
    const EqNameString* record = a.name_string();
    using Pair = std::pair<std::string, uint32_t>;
    // Counts include the terminating zero, giving 2 for a one-letter name. The explicit length is
    // needed because a string built from the bare literal would stop at the zero.
    EXPECT_EQ(counted(record->facility.count, record->facility.data),
              Pair(std::string("F\0", 2), 2u));
    EXPECT_EQ(counted(record->location.count, record->location.data),
              Pair(std::string("L\0", 2), 2u));
    EXPECT_EQ(counted(record->device.count, record->device.data),
              Pair(std::string("D\0", 2), 2u));
    EXPECT_EQ(counted(record->property.count, record->property.data),
              Pair(std::string("P\0", 2), 2u));
    EXPECT_STREQ(a.facility(), "F");
    EXPECT_STREQ(a.location(), "L");
    EXPECT_STREQ(a.device(), "D");
}

TEST(EqAdrNameString, SixtyFourCharactersGiveTheCount65)
{
    // Accepted here; the RPC encoder refuses the count.
    EqAdr a(long64 + "//L/P");
    const EqNameString* record = a.name_string();
    EXPECT_EQ(record->facility.count, 65u);
    // Index 64 is the last counted position and holds the terminator; an empty name likewise
    // counts 1.
    EXPECT_EQ(record->facility.data[64], '\0');
    EXPECT_EQ(record->device.count, 1u);
    EXPECT_STREQ(record->device.data, "");
}

TEST(EqAdrNameString, RoundTripThroughTheRecord)
{
    EqAdr a("kavro://h/FAC/DEV/LOC/PROP:^3");
    // The record carries the four names and nothing else, so kavro, h and the cycle 3 do not come
    // back.
    const EqAdr b(a.name_string());
    expect_parts(b, {"", "", "FAC", "DEV", "LOC", "PROP", 0}, "from record");
}

TEST(EqAdrNameString, BuildsFromForeignRecords)
{
    // A null record gives an empty address. The cast makes the argument a record pointer, which
    // selects that constructor.
    EXPECT_EQ(EqAdr(static_cast<const EqNameString*>(nullptr)).show_adr(), "///");

    // Unterminated heap arrays: counts without a zero must not be read past.
    auto facility = std::make_unique<char[]>(3);
    std::memcpy(facility.get(), "FAC", 3);
    auto location = std::make_unique<char[]>(6);
    // The name ends at the first zero even though the count is 6, so XYZ is ignored.
    std::memcpy(location.get(), "LO\0XYZ", 6);
    std::string property = "PROP:^8";
    auto device = std::make_unique<char[]>(70);
    std::memset(device.get(), 'd', 70);

    EqNameString record{};
    record.facility.count = 3;
    record.facility.data = facility.get();
    record.location.count = 6;
    record.location.data = location.get();
    record.device.count = 70;
    record.device.data = device.get();
    // The count is 7, without a terminator. The suffix in the record is parsed as in a text and
    // yields cycle 8.
    record.property.count = static_cast<uint32_t>(property.size());
    record.property.data = property.data();

    const EqAdr a(&record);
    expect_parts(a, {"", "", "FAC", std::string(64, 'd'), "LO", "PROP", 8}, "foreign record");

    // The count stays 3 while the data is null; the name must come out empty without the pointer
    // being read.
    record.facility.data = nullptr;
    const EqAdr b(&record);
    EXPECT_STREQ(b.facility(), "");
}

} // namespace
