// Meta properties: the modifier table, the split of a name into base and modifier, and the
// default output of each modifier.
#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "runtime/formats.h"

namespace {

constexpr std::size_t nameWidth = 64;
namespace fmt = vask::fmt;

// The cut points that a list or history modifier also takes off the base name.
constexpr const char* namesCuts[] = {".DMASK.", ".ONLINE"};
constexpr const char* historyCuts[] = {".RBAVE", ".RBMAX", ".RBMIN"};

// Stops after the first mark found, in list order, not in text order.
void cutAtFirstOf(char* text, const char* const (&marks)[3])
{
    for (const char* mark : marks)
        if (char* at = std::strstr(text, mark); at != nullptr) {
            *at = '\0';
            return;
        }
}

// Unlike cutAtFirstOf it goes on after a cut; a later mark is then sought only in what remains.
void cutAtEach(char* text, const char* const (&marks)[2])
{
    for (const char* mark : marks)
        if (char* at = std::strstr(text, mark); at != nullptr)
            *at = '\0';
}

// At most nameWidth characters of text and a terminating zero: names come in fields of that
// width that need not end in one. Every request is split, so no formatting.
void copyName(char* out, const char* text)
{
    const std::size_t length = strnlen(text, nameWidth);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// A null out means the caller does not want that part; any other must hold 65 bytes, 64 characters
// and the zero.
void copyOut(char* out, const char* text)
{
    if (out != nullptr)
        copyName(out, text);
}

bool startsWith(const char* text, const char* head)
{
    return std::strncmp(text, head, std::strlen(head)) == 0;
}

bool isOneOf(const char* text, std::initializer_list<const char*> list)
{
    for (const char* item : list)
        if (std::strcmp(text, item) == 0)
            return true;
    return false;
}

} // namespace

// IsMetaProperty takes the first row that matches and returns its position plus 1, so moving a row
// changes the returned numbers. Rows with infix set are sought anywhere in the name, the others
// only from its last dot.
const StockModifierRecord StockModifier[] = {
    {".EGU", EGUQueryFunction, 0, 0},
    {".XEGU", EGUQueryFunction, 0, 0},
    {".MIN", EGUQueryFunction, 0, 0},
    {".MAX", EGUQueryFunction, 0, 0},
    {".XMIN", EGUQueryFunction, 0, 0},
    {".XMAX", EGUQueryFunction, 0, 0},
    {".HIST", HISTQueryFunction, -1, 0},
    {".HST", HISTQueryFunction, -1, 0},
    {".HIST@", HISTQueryFunction, -1, 0},
    {".HST@", HISTQueryFunction, -1, 0},
    {".ARCH", HISTQueryFunction, -1, 0},
    {".ARCH@", HISTQueryFunction, -1, 0},
    {".RBMAX", HRBQueryFunction, 0, 0},
    {".RBMIN", HRBQueryFunction, 0, 0},
    {".RBAVE", HRBQueryFunction, 0, 0},
    {".RBSUMMARY", HRBQueryFunction, 0, 0},
    {".ARC", HISTQueryFunction, -1, 0},
    {".ARC@", HISTQueryFunction, -1, 0},
    {".AR", HISTQueryFunction, -1, 0},
    {".AR@", HISTQueryFunction, -1, 0},
    {".NAM", NAMQueryFunction, 0, 0},
    {".DESC", DESCQueryFunction, 0, 0},
    {".DSC", DESCQueryFunction, 0, 0},
    {".URL", URLQueryFunction, 0, 0},
    {".BIT.", gateFunction, 0, -1},
    {".MASK.", gateFunction, 0, -1},
    {".GATE.", gateFunction, 0, -1},
    {".DMASK.", gateFunction, 0, -1},
    {".ONLINE", gateFunction, 0, 0},
};
const int NrStockModifiers = static_cast<int>(sizeof StockModifier / sizeof StockModifier[0]);

// Returns 0 with base and modifier untouched when no row matches. "Current.HIST" gives base
// "Current", modifier "HIST" and 7; "Status.BIT.3" splits at the infix into "Status" and "BIT.3".
int IsMetaProperty(const char* name, char* base, char* modifier, int excludeArchive)
{
    if (name == nullptr)
        return 0;
    // Most names have no modifier: without a dot there is nothing to split.
    if (std::memchr(name, '.', strnlen(name, nameWidth)) == nullptr)
        return 0;
    // The client's threads and the engine split names at the same time.
    thread_local char metaPropertyString[nameWidth + 1];
    copyName(metaPropertyString, name);
    char* lastDot = std::strrchr(metaPropertyString, '.');
    if (lastDot == nullptr || std::strstr(metaPropertyString, ".NAM.NAM") != nullptr)
        return 0;
    for (int row = 0; row < NrStockModifiers; ++row) {
        const char* suffix = StockModifier[row].suffix;
        // Leaves out the .ARCH, .ARC and .AR rows with their @ forms; .HIST and .HST still match.
        if (excludeArchive != 0 && startsWith(suffix, ".AR"))
            continue;
        char* cut = nullptr;
        if (StockModifier[row].infix != 0) {
            cut = std::strstr(metaPropertyString, suffix);
            if (cut == nullptr)
                continue;
        } else if (strcasecmp(lastDot, suffix) == 0) {
            cut = lastDot;
            // These cuts fall before the last dot, so the modifier behind it stays whole:
            // "Current.RBMAX.HIST" gives base "Current" and modifier "HIST".
            if (std::strcmp(suffix, ".NAM") == 0)
                cutAtEach(metaPropertyString, namesCuts);
            else if (std::strcmp(suffix, ".HIST") == 0 || std::strcmp(suffix, ".HST") == 0)
                cutAtFirstOf(metaPropertyString, historyCuts);
        } else {
            continue;
        }
        *cut = '\0';
        // Both parts come from the private copy, so name itself may be passed as base.
        copyOut(modifier, cut + 1);
        copyOut(base, metaPropertyString);
        return row + 1;
    }
    return 0;
}

// The modifier is looked for inside each suffix, and the first row holding it decides: "BIT" is
// found in ".BIT." and gives -1, "HIST" is found in ".HIST" and gives 0.
int usesGateFunction(const char* modifier)
{
    if (modifier == nullptr)
        return 0;
    for (int row = 0; row < NrStockModifiers; ++row)
        if (std::strstr(StockModifier[row].suffix, modifier) != nullptr)
            return StockModifier[row].handler == gateFunction ? -1 : 0;
    return 0;
}

// Expects the modifier without its leading dot, as IsMetaProperty returns it. The answer 4 leaves
// format and size unset; otherwise a null pointer just skips that output.
int getMetaFormatAndSize(const char* modifier, std::int16_t* format, std::int32_t* size)
{
    if (modifier == nullptr || std::strchr(modifier, '@') != nullptr || std::strstr(modifier, "DMASK") != nullptr ||
        std::strcmp(modifier, "ONLINE") == 0)
        return 4;
    // What stays for a modifier that no branch names: "BIT.3" gets one int32 and selector 0.
    std::int16_t f = fmt::int32;
    std::int32_t n = 1;
    int selector = 0;
    // The prefix covers AR, ARC and ARCH; their @ forms were already answered above.
    if (isOneOf(modifier, {"HIST", "HST"}) || startsWith(modifier, "AR")) {
        f = fmt::dbldbl;
        n = 1000;
    } else if (isOneOf(modifier, {"EGU", "DESC", "DSC", "URL"})) {
        f = fmt::name64;
    } else if (isOneOf(modifier, {"MAX", "MIN", "XMAX", "XMIN"})) {
        f = fmt::float_;
        selector = 2;
    } else if (startsWith(modifier, "NAM")) {
        f = fmt::name64;
        n = 1000;
        selector = 14;
    } else if (std::strcmp(modifier, "RBSUMMARY") == 0) {
        // Tested before the RB prefix, which would match it too and give 1 value instead of 4.
        f = fmt::double_;
        n = 4;
    } else if (startsWith(modifier, "RB")) {
        f = fmt::double_;
    }
    if (format != nullptr)
        *format = f;
    if (size != nullptr)
        *size = n;
    return selector;
}
