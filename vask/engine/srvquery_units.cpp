// The units and limits of a property (".EGU", ".MIN", ".MAX" and the range axis's ".XEGU",
// ".XMIN", ".XMAX"): read from, and for a module without query function written to, the
// property's registration.
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "srvquery_internal.h"
#include "vask/client_start.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_wildcards.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_formats.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;
namespace fmt = vask::fmt;

namespace {

// Serves reads and writes of a property's units and limits in one call. EGUQueryFunction splits
// the name with parse, then lets fromRecords look for the base property in the module's query
// records; only when the module has no such function does it turn to the registered property.
// Either way a Source points at the value and range axes, and write and read work through those
// pointers without knowing where the data lies. A write is done before the read, so a call that
// does both gets the new values back.
constexpr int nameWidth = 64, unitsWidth = 16;
using namespace vask::codes;

// "USTRING": one element of 96 bytes.
struct UString {
    // The fields lie as they are sent: 4 bytes of number, 8 of limits, 4 of time and 80 of text,
    // which the assertion below holds to 96.
    std::int32_t number;
    float first, second;
    std::uint32_t time;
    char text[80];
};
static_assert(sizeof(UString) == 96, "USTRING element");

// The value none stands for the units suffixes, which address the units text and both limits
// together.
enum class Limit { none, minimum, maximum };

struct Units {
    char base[nameWidth + 1] = {};
    bool rangeAxis = false;
    Limit limit = Limit::none;
};

// Splits the requested name: false when it names no units suffix.
bool parse(const char* property, Units* u)
{
    // Copies 65 bytes whatever the length of the name, so property must point to a buffer of at
    // least that size.
    std::memcpy(u->base, property, nameWidth + 1);
    char* at = nullptr;
    for (const char* suffix : {".XEGU", ".XMIN", ".XMAX"})
        if ((at = const_cast<char*>(stristr(u->base, suffix))) != nullptr)
            break;
    // Must be settled before the second search, which reuses the same pointer for the value axis.
    u->rangeAxis = at != nullptr;
    if (at == nullptr)
        for (const char* suffix : {".EGU", ".MIN", ".MAX"})
            if ((at = const_cast<char*>(stristr(u->base, suffix))) != nullptr)
                break;
    if (at == nullptr)
        return false;
    // Searches from the suffix on, so letters in the base name do not count: "ADMIN.EGU" gives
    // none, not minimum. The suffix is cut off only afterwards, because this test still needs it.
    u->limit = stristr(at, "MIN") != nullptr ? Limit::minimum
               : stristr(at, "MAX") != nullptr ? Limit::maximum
                                                : Limit::none;
    *at = '\0';
    return true;
}

// The value axis and the range axis the request reads and writes.
struct Source {
    PropertyRange own[2] = {};  // a copy from a query record, or all zero
    // Both pointers refer to the object's own array at first, so a copied Source would still point
    // into the one it came from; it is handed on by address or reference.
    PropertyRange* value = &own[0];
    PropertyRange* range = &own[1];
};

// From the records of the module's query function (the legacy one first): -1 when it has
// none, else 0 or the code that ends the call; *sourced once a record of the base name filled
// the source.
int fromRecords(const Request& r, const Units& u, ExportListItem* item, Source* s, bool* sourced)
{
    QueryRecords records;
    const int cc = records.loadFirst(item, r.device);
    // Passes on -1 for a module without query function, an error code, or 0 when the function
    // listed nothing.
    if (cc != 0 || records.count() == 0)
        return cc;
    // Records are only copies of what the module reports, so there is nothing lasting to write to.
    if (r.write)
        return cc_illegal_read_write;
    // The loop does not stop at a match: of several records with the base name the last one
    // counts, and a later record with the full name still ends the call.
    for (int i = 0; i < records.count(); ++i) {
        const QueryRecord q = records.record(i);
        // A module that lists the meta name itself answers it.
        if (q.names(r.property))
            return cc_ambiguous_request;
        if (!q.names(u.base))
            continue;
        *sourced = true;
        putText(s->own[0].units, unitsWidth, q.units, unitsWidth);
        s->own[0].minimum = q.min;
        s->own[0].maximum = q.max;
        s->own[0].graphType = q.graphType;
        putText(s->own[1].units, unitsWidth, q.rangeUnits, unitsWidth);
        s->own[1].minimum = q.rangeMin;
        s->own[1].maximum = q.rangeMax;
        s->own[1].graphType = q.graphType;
    }
    return *sourced ? 0 : cc_illegal_property;
}

float inputFloat(const void* in, int i)
{
    float value;
    // Copied because the input need not be aligned for a float.
    std::memcpy(&value, static_cast<const char*>(in) + 4L * i, sizeof value);
    return value;
}

int write(const Request& r, const Units& u, const void* in, Source& s)
{
    PropertyRange& axis = u.rangeAxis ? *s.range : *s.value;
    if (in == nullptr)
        return cc_illegal_read_write;
    if (r.formatIn == fmt::ustring) {
        // A single limit is one float, so the structure and the text formats are refused for it.
        if (u.limit != Limit::none)
            return cc_illegal_format;
        UString e;
        std::memcpy(&e, in, sizeof e);
        // The graph type is kept on the value axis even when the name addresses the range axis,
        // and only its low byte is taken: 0x103 is stored as 3. The time sent along is not used.
        s.value->graphType = static_cast<std::uint8_t>(e.number & 0xFF);
        axis.minimum = e.first;
        axis.maximum = e.second;
        putText(axis.units, unitsWidth, e.text, unitsWidth);
        return 0;
    }
    if (r.formatIn == fmt::char_ || r.formatIn == fmt::name16 || r.formatIn == fmt::name32 || r.formatIn == fmt::name64) {
        if (u.limit != Limit::none)
            return cc_illegal_format;
        // The byte length is element size times count. One 32-byte name gives 32, of which the
        // units field takes the first 16.
        const long length = static_cast<long>(GetFormatSize(r.formatIn)) * r.sizeIn;
        if (length < 1)
            return cc_illegal_read_write;
        putText(axis.units, unitsWidth, static_cast<const char*>(in), static_cast<int>(std::min<long>(length, unitsWidth)));
        return 0;
    }
    if (r.formatIn != fmt::float_)
        return cc_illegal_format;
    if (u.limit == Limit::minimum) {
        axis.minimum = inputFloat(in, 0);
    } else if (u.limit == Limit::maximum) {
        axis.maximum = inputFloat(in, 0);
    } else {
        // Without a limit suffix floats must come as a pair, the minimum first.
        if (r.sizeIn != 2)
            return cc_illegal_read_write;
        axis.minimum = inputFloat(in, 0);
        axis.maximum = inputFloat(in, 1);
    }
    return 0;
}

int read(const Request& r, const Units& u, void* out, const Source& s)
{
    const PropertyRange& axis = u.rangeAxis ? *s.range : *s.value;
    if (r.n == 0)
        return cc_illegal_read_write;
    if (r.formatOut == fmt::float_) {
        if (u.limit != Limit::none) {
            const float value = u.limit == Limit::minimum ? axis.minimum : axis.maximum;
            std::memcpy(out, &value, sizeof value);
            // One float is the whole answer even if more were asked for, so the size is corrected
            // to 1.
            answerSize(r.c, 1);
            return 0;
        }
        if (r.n != 2)
            return cc_illegal_read_write;
        const float both[2] = {axis.minimum, axis.maximum};
        std::memcpy(out, both, sizeof both);
        return 0;
    }
    if (r.formatOut == fmt::name16 || r.formatOut == fmt::name32 || r.formatOut == fmt::name64) {
        if (r.n != 1)
            return cc_dimension_error;
    } else if (r.formatOut != fmt::char_ && r.formatOut != fmt::ustring) {
        return cc_illegal_format;
    }
    // Tested after the format, so an unknown format and a text format asked of a limit end in the
    // same code, while a wrong count of names is reported first.
    if (u.limit != Limit::none)
        return cc_illegal_format;
    if (r.formatOut == fmt::ustring) {
        // Starts as zeros, so the part of the 80-byte text behind the 16 units characters holds no
        // stray memory.
        UString e{};
        e.number = s.value->graphType;
        e.first = axis.minimum;
        e.second = axis.maximum;
        e.time = static_cast<std::uint32_t>(gSystemStartupTime);
        putText(e.text, unitsWidth, axis.units, unitsWidth);
        std::memcpy(out, &e, sizeof e);
        return 0;
    }
    // No more than 16 bytes are written: a request for 80 characters leaves the other 64 as they
    // were.
    const long length = std::min<long>(static_cast<long>(GetFormatSize(r.formatOut)) * r.n, unitsWidth);
    if (length < 1)
        return cc_illegal_read_write;
    putText(out, static_cast<int>(length), axis.units, unitsWidth);
    return 0;
}

} // namespace

int EGUQueryFunction(Contract* contract, void* dataIn, void* dataOut)
{
    const Request r(contract);
    touchStkMetaData(contract);
    Units u;
    if (!parse(r.property, &u))
        return cc_illegal_property;
    ExportListItem* item = getExportListItem(r.eqm);
    if (item == nullptr)
        return cc_nonexistent_element;
    Source s;
    bool sourced = false;
    const int queried = fromRecords(r, u, item, &s, &sourced);
    // Ends the call on an error, and also on 0 without a source, where the module's function
    // listed no records.
    if (queried > 0 || (queried == 0 && !sourced))
        return queried;
    // Only a module without query function gets this far with a negative code. If the property is
    // not registered either, s keeps its zeroed ranges and a read answers those.
    PropertyListStruct* entry = queried < 0 ? firstPropertyEntry(item, u.base, false) : nullptr;
    if (entry != nullptr) {
        // Units written to a registered property change its registration in place.
        s.value = &entry->range;
        s.range = &entry->xRange;
    }
    if (r.write && r.sizeIn != 0) {
        if (const int cc = write(r, u, dataIn, s))
            return cc;
        // A pure write is finished here; read would refuse a request for no output.
        if (r.n == 0)
            return 0;
    }
    return read(r, u, dataOut, s);
}
