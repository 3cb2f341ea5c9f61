/*
 * Keeps a list of filters, each comparing the value of one property with a fixed value. A filter
 * is parsed from text or given in parts, shared when an equal one is listed, and fed by a timer
 * link that writes into the filter's own buffer. The link's callback compares what arrived and
 * sets the valid flag, and a link error sets it too. Because the link holds the filter both as
 * buffer and as reference, the link has to be closed before the filter is freed.
 */
#include "vask/client_filters.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "vask/almlib_watch.h"
#include "vask/client_attach.h"
#include "client_cb_lock.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_link_utils.h"
#include "vask/errlist.h"
#include "vask/hstlib.h"
#include "vask/syslib_log.h"
#include "vask/toolkit_client.h"
#include "vask/ttycmd.h"

// Newest first. A filter is put here once its link is attached, and leaves before its link is
// closed.
FilterLink* fltrLnkLst = nullptr;

namespace {

using namespace vask::codes;
namespace fmt = vask::fmt;
constexpr int readAccess = 1, timerMode = 3, filterRateMs = 1000;
constexpr int dataWithStatus = 0x4000;
constexpr int textWidth = 128;

// One memory for all filters: a status warning is written once per change of code.
std::atomic<int> lastReportedCode{-1};

void clearServerFilters()
{
    clearAlarmWatchFilters();
    clearHistoryFilterReferences();
}

// Blanks off both ends, in place.
char* trim(char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    std::size_t n = std::strlen(text);
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1])))
        text[--n] = '\0';
    return text;
}

struct Comparator {
    const char* text;
    int code;
};
// The parser tries these in order with a substring search, so the two-character forms must come
// before "=": otherwise "a!=5" would split at its "=" and leave "a!" as the name.
constexpr Comparator comparators[] = {{"!=", 1}, {"==", 0}, {"=", 0}, {"<", 2}, {">", 3}};

void parseError(const char* text)
{
    feclogEx(2, "could not parse filter string %s : %.32s", text, cc2str(cc_parsing_error));
}

// The name with the property in brackets; false when it has neither '[' nor '/'.
bool bracketName(char* name, std::size_t size)
{
    // A name such as "/C/S/D/P" becomes "/C/S/D[P]": the last slash is overwritten and the closing
    // bracket appended. The parser's buffer has room for it beyond the 252 characters it copies.
    if (std::strchr(name, '[') != nullptr)
        return true;
    char* slash = std::strrchr(name, '/');
    if (slash == nullptr)
        return false;
    *slash = '[';
    if (std::strlen(name) + 1 < size)
        std::strcat(name, "]");
    return true;
}

// Each comparison gives the new valid flag, or nothing when the value cannot be compared: a
// text comparison hands on the raw order, which may take any value, -2 and -1 included.
std::optional<int> compareNumber(const FilterLink* f, const DTYPE& value)
{
    // Equality is tested on whole numbers, with the threshold cut to its integer part: 2.7 is
    // compared as 2. The orderings below use doubles.
    if (f->comparator <= 1) {
        std::int32_t v = 0;
        if (GetValuesAsLong(&value, &v, 1) != 0)
            return std::nullopt;
        const bool equal = v == static_cast<std::int32_t>(f->threshold);
        return (f->comparator == 0) == equal ? 1 : 0;
    }
    double v = 0;
    if (GetValuesAsDouble(&value, &v, 1) != 0)
        return std::nullopt;
    return (f->comparator == 2 ? v < f->threshold : v > f->threshold) ? 1 : 0;
}

std::optional<int> compareText(const FilterLink* f, const DTYPE& value)
{
    char text[textWidth] = {};
    if (GetValuesAsStringEx(&value, text, vask::fmt::char_, textWidth - 1, 0) != 0)
        return std::nullopt;
    // Case is ignored and at most 64 characters count. The zeroed buffer with one byte held back
    // keeps the text terminated.
    const int order = strncasecmp(text, f->valueText, 64);
    switch (f->comparator) {
    case 0:
        return order == 0 ? 1 : 0;
    case 1:
        return order;
    case 2:
        return order < 0 ? -1 : 0;
    default:
        return order > 0 ? -1 : 0;
    }
}

std::optional<int> compare(const FilterLink* f, const ConTblEntry* e)
{
    // char data are one text of sizeOut characters
    const std::uint32_t count = vask::fmt::reduced(e->formatOut) == vask::fmt::char_ ? e->sizeOut : 1;
    // For formats other than char a single element is described, so of an array the first value
    // decides.
    const DTYPE value{count, e->formatOut, 0, 0, 0, 0, "", e->dataOut};
    if (e->dataOut == nullptr)
        return std::nullopt;
    if (isNumberFormat(e->formatOut))
        return compareNumber(f, value);
    if (isSimpleStringFormat(e->formatOut))
        return compareText(f, value);
    return std::nullopt;
}

void linkError(FilterLink* f, const ConTblEntry* e, int code)
{
    // An error from a link to the local process leaves the valid flag as the last comparison set
    // it.
    if (e != nullptr && isLinkToLocalProcess(e->fecIdx)) {
        if (vaskDebug)
            dbglog("ignoring filter link error %.32s to local process", cc2str(code));
        return;
    }
    // Nonzero means valid, so a filter whose link fails passes.
    f->valid = -1;
    if (lastReportedCode.exchange(code) != code)
        feclogEx(1, "filter link %s status now : %.32s", f->name, cc2str(code));
}

bool listed(const FilterLink* filter)
{
    // Compares addresses and never reads through the argument, so a pointer to a filter already
    // gone can be asked about.
    for (const FilterLink* f = fltrLnkLst; f != nullptr; f = f->next)
        if (f == filter)
            return true;
    return false;
}

} // namespace

namespace vask {
// flushFilterLinks calls through this pointer before it frees filters, so that references held
// elsewhere are dropped first.
void (*clearServerFilterReferences)() = clearServerFilters;
} // namespace vask

int getFilterComparator(const char* text)
{
    // Null and unknown texts give 0, which is also the code of equality.
    if (text == nullptr)
        return 0;
    for (const Comparator& c : comparators)
        if (std::strcmp(text, c.text) == 0)
            return c.code;
    return 0;
}

const char* getComparatorString(int comparator)
{
    static const char* const texts[] = {"=", "!=", "<", ">"};
    return comparator >= 0 && comparator <= 3 ? texts[comparator] : "?";
}

FilterLink* getFilterLinkFromParsableString(const char* text)
{
    if (text == nullptr || *text == '\0')
        return nullptr;
    char copy[511 + 1];
    std::snprintf(copy, sizeof copy, "%s", text);
    int severity = -1;
    // The part from '&' on is cut off before the comparator search, or the '=' in "&s=2" would be
    // taken for the comparator. "/C/S/D/P>5&s=2" gives the name "/C/S/D[P]", the value "5",
    // comparator 3 and severity 2.
    if (char* amp = std::strchr(copy, '&')) {
        *amp = '\0';
        if (amp[1] == 's' || amp[1] == 't') {
            if (const char* eq = std::strchr(amp + 1, '='))
                severity = static_cast<int>(std::strtol(eq + 1, nullptr, 10));
        }
    }
    for (const Comparator& c : comparators) {
        char* at = std::strstr(copy, c.text);
        if (at == nullptr)
            continue;
        *at = '\0';
        char name[252 + 2 + 1];
        std::snprintf(name, sizeof name, "%.252s", trim(copy));
        if (!bracketName(name, sizeof name)) {
            parseError(text);
            return nullptr;
        }
        return getFilterLink(name, trim(at + std::strlen(c.text)), c.code, severity);
    }
    parseError(text);
    return nullptr;
}

FilterLink* getFilterLink(const char* name, const char* valueText, int comparator, int severity)
{
    if (name == nullptr || valueText == nullptr)
        return nullptr;
    char nameCopy[256 + 1], valueCopy[64 + 1];
    std::snprintf(nameCopy, sizeof nameCopy, "%s", name);
    std::snprintf(valueCopy, sizeof valueCopy, "%s", valueText);
    const char* n = trim(nameCopy);
    const char* v = trim(valueCopy);
    // Name (in any case), value text and comparator identify a filter. Severity does not, so a
    // filter found here keeps the severity it was made with, and "5" and "5.0" make two filters.
    for (FilterLink* f = fltrLnkLst; f != nullptr; f = f->next)
        if (strncasecmp(f->name, n, 256) == 0 && std::strcmp(f->valueText, v) == 0 && f->comparator == comparator)
            return f;
    auto* f = new (std::nothrow) FilterLink{};
    if (f == nullptr) {
        feclogEx(2, "cannot create filter %s : %.32s", n, cc2str(cc_out_of_local_memory));
        return nullptr;
    }
    std::snprintf(f->name, sizeof f->name, "%s", n);
    std::snprintf(f->valueText, sizeof f->valueText, "%s", v);
    f->threshold = std::strtod(v, nullptr);
    f->comparator = comparator;
    f->severity = severity;
    char device[133], property[65];
    // Stays in force when the name cannot be parsed, so that both failures take the same way out
    // below.
    int id = -cc_illegal_property;
    if (parseFullDeviceName(f->name, device, property, 0) == 0) {
        DTYPE out{sizeof f->buffer, fmt::default_, 0, 0, 0, 0, "", f->buffer};
        id = AttachLinkEx2(device, property, &out, nullptr, readAccess, filterRateMs, _cbFltrLnk, timerMode,
                           noCallbackId, f);
    }
    if (id < 0) {
        feclogEx(2, "cannot create filter %s : %.32s", f->name, cc2str(-id));
        delete f;
        return nullptr;
    }
    f->linkId = id;
    f->active = -1;
    f->valid = -1;
    f->next = fltrLnkLst;
    fltrLnkLst = f;
    feclog("new filter %s : value %s %s is valid", f->name, getComparatorString(comparator), f->valueText);
    return f;
}

int rmvFilterLink(FilterLink* filter)
{
    if (filter == nullptr || !listed(filter))
        return 0;
    for (FilterLink** at = &fltrLnkLst; *at != nullptr; at = &(*at)->next) {
        if (*at == filter) {
            *at = filter->next;
            break;
        }
    }
    // A notification pass that runs the filter's callback ends before the filter goes, and the
    // link is closed whole before its buffer and reference, the filter, go. Busy, the link still
    // writes into the filter and calls back with it: marked, the filter is closed and freed by
    // that callback, which runs under the callbacks' mutex.
    const int cc = closeOwnLink(filter->linkId);
    if (cc == cc_mutex_error) {
        // The filter is already off the list. The release store pairs with the acquire load in
        // _cbFltrLnk, which then owns the filter; the caller must not use it after this return.
        __atomic_store_n(&filter->removed, -1, __ATOMIC_RELEASE);
        return cc;
    }
    delete filter;
    return cc;
}

int flushFilterLinks()
{
    vask::clearServerFilterReferences();
    // Ends even when closes are busy, since each removal takes the head off the list first.
    while (fltrLnkLst != nullptr)
        rmvFilterLink(fltrLnkLst);
    return 0;
}

int dumpFilterLinks()
{
    ttyoutput(" Current Filters (local alarms/histories)\n");
    bool any = false;
    for (const FilterLink* f = fltrLnkLst; f != nullptr; f = f->next) {
        if (!f->active)
            continue;
        any = true;
        ttyoutput("  %s %s %s : %s\n", f->name, getComparatorString(f->comparator), f->valueText,
                  f->valid ? "valid" : "not valid");
    }
    if (!any)
        ttyoutput("  no active filters assigned\n");
    return 0;
}

void _cbFltrLnk(int, int code, void* reference)
{
    auto* f = static_cast<FilterLink*>(reference);
    // Checked before anything else, since a removed filter has only its close left. If that is
    // busy again, the filter stays for the next callback.
    if (f != nullptr && __atomic_load_n(&f->removed, __ATOMIC_ACQUIRE) != 0) {
        if (closeOwnLink(f->linkId) == 0)
            delete f;
        return;
    }
    if (f == nullptr || code == cc_illegal_property)
        return;
    const ConTblEntry* e = conTblEntry(f->linkId);
    // A code with the dataWithStatus bit still brings a value, which is compared as with code 0. A
    // value that cannot be compared falls through to linkError.
    if ((code == 0 || (code & dataWithStatus)) && e != nullptr) {
        if (const std::optional<int> valid = compare(f, e)) {
            f->valid = *valid;
            return;
        }
    }
    linkError(f, e, code & 0x3FFF);
}

int isFilterLinkCallback(void (*callback)(int, int))
{
    // The two callbacks differ in signature, so both are cast to one plain function type to
    // compare their addresses.
    return reinterpret_cast<void (*)()>(callback) == reinterpret_cast<void (*)()>(_cbFltrLnk) ? -1 : 0;
}
