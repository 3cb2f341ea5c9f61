// The input of a history read: times and stamps as numbers, as "key=value" texts, or as a
// value window.

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "srvquery_histmeta_internal.h"
#include "vask/client_triggers.h"
#include "vask/srveng_tables.h"
#include "vask/srvquery_histmeta.h"
#include "vask/syslib_time.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace vask::histmeta {

namespace {

// Eight numbers are the two times and the six int32 fields that takeNumbers fills; at ten text
// items itemsOf stops collecting.
constexpr int maxNumbers = 8, maxItems = 10;

// Copies the i-th T out by memcpy, since the input need not be aligned for T. The index counts in
// units of T: at<float>(data, 2) reads bytes 8 to 11.
template <typename T>
T at(const void* data, int i)
{
    T v;
    std::memcpy(&v, static_cast<const char*>(data) + static_cast<long long>(i) * sizeof(T), sizeof v);
    return v;
}

// A peer's number truncated into an int32; false for one no int32 holds (NaN and the
// infinities too), whose conversion would be undefined.
bool truncated(double v, std::int32_t* out)
{
    // The bounds lie one beyond int32 because the fraction is dropped: -2147483648.5 still gives
    // -2147483648. NaN fails the comparisons, so the negated test catches it.
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

// The eight values of a number input, in their order; none when there are more than eight.
int takeNumbers(const double* v, int n, double now, Params* p)
{
    if (n > maxNumbers)
        return 0;
    if (n > 0)
        p->startTime = v[0];
    // A stop time at or after now is not stored, so stopTime keeps its default 0, which stands for
    // now.
    if (n > 1 && v[1] < now)
        p->stopTime = v[1];
    // Follows the input from its third value on: {t0, t1, 3, 100} sets index to 3 and sample to
    // 100, and the fields not reached keep their defaults.
    std::int32_t* fields[] = {&p->index, &p->sample, &p->startStamp, &p->stopStamp, &p->useUserStamp, &p->fieldIndex};
    for (int i = 2; i < n; ++i)
        if (!truncated(v[i], fields[i - 2]))
            return cc_argument_list_error;
    p->fieldIndex = std::max(0, p->fieldIndex);
    if (gCycleNumber == 0)
        p->startStamp = p->stopStamp = 0;
    else if (p->stopStamp > gCycleNumber)
        p->stopStamp = gCycleNumber;
    // A negative sample becomes 0, so a number input cannot produce the -1 that readInput sets for
    // a value window.
    p->sample = std::max(0, p->sample);
    return 0;
}

int takeKeys(const char* const* items, int n, Params* p)
{
    // assignKeyValue gives 0 for a missing key, so a field that no item names ends up as 0.
    p->startTime = assignKeyValue("starttime", items, n);
    p->stopTime = assignKeyValue("stoptime", items, n);
    const std::pair<const char*, std::int32_t*> numbers[] = {
        {"index", &p->index},           {"sample", &p->sample},         {"startstamp", &p->startStamp},
        {"stopstamp", &p->stopStamp},   {"fieldindex", &p->fieldIndex}, {"userstamp", &p->useUserStamp}};
    for (const auto& [key, field] : numbers)
        if (!truncated(assignKeyValue(key, items, n), field))
            return cc_argument_list_error;
    return 0;
}

// A text input split at line breaks and commas, empty items dropped, ten at most.
std::vector<std::string> itemsOf(const char* text, int length)
{
    std::vector<std::string> items;
    std::string item;
    const std::size_t n = strnlen(text, static_cast<std::size_t>(std::max(0, length)));
    // The extra turn at i == n closes the last item, which has no separator after it:
    // "index=3,,sample=5" gives two items.
    for (std::size_t i = 0; i <= n && items.size() < maxItems; ++i) {
        if (i < n && text[i] != '\n' && text[i] != ',') {
            item += text[i];
            continue;
        }
        if (!item.empty())
            items.push_back(item);
        item.clear();
    }
    return items;
}

} // namespace

double historyNow()
{
    // The offset is cut towards zero: at clock second 1000 an offset of 2.7 gives 1001, and one of
    // -2.7 gives 997.
    return static_cast<double>(vask::wallNow().tv_sec) + std::trunc(gDataTimeStampOffset) - 1;
}

int readInput(const Contract* c, const void* dataIn, Params* p)
{
    const int n = c->header.inputSize;
    if (n == 0 || dataIn == nullptr)
        return 0;
    const double now = historyNow();
    switch (512 + c->header.inputFormat) {
    case fmt::int32:
    case fmt::double_: {
        double v[maxNumbers] = {};
        const bool doubles = fmt::byte_offset + c->header.inputFormat == fmt::double_;
        // At most eight values are read, but n is passed on uncut so that takeNumbers can tell a
        // longer input and ignore it whole.
        for (int i = 0; i < std::min(n, maxNumbers); ++i)
            v[i] = doubles ? at<double>(dataIn, i) : at<std::int32_t>(dataIn, i);
        return takeNumbers(v, n, now, p);
    }
    case fmt::char_: {
        const std::vector<std::string> items = itemsOf(static_cast<const char*>(dataIn), n);
        // These pointers lead into the strings of items, which must stay alive and unchanged until
        // takeKeys returns.
        std::vector<const char*> texts;
        for (const std::string& item : items)
            texts.push_back(item.c_str());
        return takeKeys(texts.data(), static_cast<int>(texts.size()), p);
    }
    case fmt::string:
    case fmt::keyvalue: {
        if (c->inStrings == nullptr)
            return cc_invalid_data;
        std::vector<const char*> texts;
        for (int i = 0; i < c->nInStrings; ++i)
            if (c->inStrings[i] != nullptr)
                texts.push_back(c->inStrings[i]);
            else
                break;
        return takeKeys(texts.data(), static_cast<int>(texts.size()), p);
    }
    case fmt::iiff:
        p->startTime = at<std::int32_t>(dataIn, 0);
        p->stopTime = at<std::int32_t>(dataIn, 1);
        p->valueLow = at<float>(dataIn, 2);
        p->valueHigh = at<float>(dataIn, 3);
        // Only a window with a positive width is marked by sample -1; with equal limits sample
        // stays 0.
        if (p->valueHigh > p->valueLow)
            p->sample = -1;
        return 0;
    case fmt::window:
        p->startTime = at<std::int32_t>(dataIn, 0);
        p->stopTime = at<std::int32_t>(dataIn, 1);
        p->sample = at<std::int32_t>(dataIn, 3);
        return 0;
    default: return cc_illegal_format;
    }
}

} // namespace vask::histmeta

double assignKeyValue(const char* key, const char* const* items, int count)
{
    if (key == nullptr || items == nullptr)
        return 0;
    for (int i = 0; i < count; ++i) {
        if (items[i] == nullptr)
            continue;
        char item[vask::histmeta::keyItemWidth + 1] = {};
        std::strncpy(item, items[i], vask::histmeta::keyItemWidth);
        // '=' is looked for first so that a time value may hold colons: "starttime=12:30" splits
        // at '='. Without '=' the first ':' splits, and the value keeps any later ones.
        char* split = std::strchr(item, '=');
        if (split == nullptr)
            split = std::strchr(item, ':');
        if (split == nullptr)
            continue;
        *split = '\0';
        if (strcasecmp(item, key) != 0)
            continue;
        const char* value = split + 1;
        // The first item whose key matches decides. Keys containing "time" are parsed as times,
        // the others as plain numbers, where unreadable text gives 0.
        return strcasestr(key, "time") != nullptr ? parseVaskTimeString(value) : std::strtod(value, nullptr);
    }
    return 0;
}
