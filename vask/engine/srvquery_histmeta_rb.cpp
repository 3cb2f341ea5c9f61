// A summary of a property's short-term ring over its last seconds (".RBAVE", ".RBMAX",
// ".RBMIN", ".RBSUMMARY"): as numbers, or the whole "DSUMMARY" record.

#include <cstring>

#include "srvquery_internal.h"
#include "vask/hstlib_read.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;
namespace fmt = vask::fmt;

namespace {

using namespace vask::codes;

// The window (seconds) an input of one number gives: 0 or 2.
int windowOf(const Request& r, const void* in, double* window)
{
    *window = 1.0;
    // Without input the window stays at the one second set above, and the input format is not
    // looked at.
    if (r.sizeIn == 0 || in == nullptr)
        return 0;
    switch (r.formatIn) {
    case fmt::int32: {
        std::int32_t v;
        std::memcpy(&v, in, sizeof v);
        *window = v;
        return 0;
    }
    case fmt::uint32: {
        std::uint32_t v;
        std::memcpy(&v, in, sizeof v);
        *window = v;
        return 0;
    }
    case fmt::float_: {
        float v;
        std::memcpy(&v, in, sizeof v);
        *window = v;
        return 0;
    }
    case fmt::double_: std::memcpy(window, in, sizeof *window); return 0;
    default: return cc_illegal_format;
    }
}

} // namespace

// Splits the modifier from the property name, summarises the ring over the window and answers in
// one of three shapes: the whole record, up to four numbers, or a single number.
int HRBQueryFunction(Contract* contract, void* dataIn, void* dataOut)
{
    if (contract == nullptr)
        return cc_code_failure;
    const Request r(contract);
    char property[64 + 1];
    std::memcpy(property, r.property, sizeof property);
    // The last dot separates the modifier, so "A.B.RBMAX" reads property "A.B" with modifier
    // "RBMAX". Both parts stay in the local buffer, as the dot is overwritten by a terminator.
    char* dot = std::strrchr(property, '.');
    if (dot == nullptr)
        return cc_code_failure;
    *dot = '\0';
    const char* modifier = dot + 1;
    touchStkMetaData(contract);
    double window = 1.0;
    if (const int cc = windowOf(r, dataIn, &window))
        return cc;
    if (r.n == 0)
        return cc_dimension_error;
    DSUMMARY summary{};
    // The code is held back for now: in the record branch a wrong modifier or structure tag is
    // reported ahead of a failed summary.
    const int cc = getSTSDataSummary(r.eqm, property, r.device, &summary, window);
    if (r.formatOut == fmt::struct_) {
        if (std::strcmp(modifier, "RBSUMMARY") != 0)
            return cc_illegal_property;
        if (std::strncmp(contract->header.outputTag, "DSUMMARY", sizeof contract->header.outputTag) != 0)
            return cc_invalid_structure_tag;
        if (cc == 0 && dataOut != nullptr)
            std::memcpy(dataOut, &summary, sizeof summary);
        return cc;
    }
    if (cc != 0)
        return cc;
    DTYPE out{};
    out.format = static_cast<std::int16_t>(r.formatOut);
    out.data = dataOut;
    if (std::strcmp(modifier, "RBSUMMARY") == 0) {
        // The order is part of the answer: a request for two values gets the average and the
        // deviation, and one for ten gets just these four.
        const double values[4] = {summary.average, summary.deviation, summary.maximum, summary.minimum};
        const int n = r.n < 4 ? r.n : 4;
        out.elemCount = static_cast<std::uint32_t>(n);
        answerSize(contract, n);
        return PutValuesFromDoubleEx(&out, values, n, 0);
    }
    double value = 0;
    if (std::strcmp(modifier, "RBAVE") == 0)
        value = summary.average;
    else if (std::strcmp(modifier, "RBMAX") == 0)
        value = summary.maximum;
    else if (std::strcmp(modifier, "RBMIN") == 0)
        value = summary.minimum;
    else
        return cc_illegal_property;
    // One value is put and announced even when the caller asked for more; PutValuesFromDoubleEx
    // converts it to the output format set in out.
    out.elemCount = 1;
    answerSize(contract, 1);
    return PutValuesFromDoubleEx(&out, &value, 1, 0);
}
