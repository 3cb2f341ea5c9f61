/*
 * Works on contexts that carry a decoration after a dot: tells system decorations from others,
 * strips a given one, and logs when a module's context will be read as context plus sub-system.
 * The module's entry itself is left as it is.
 */
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/fixed_text.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_registration.h"
#include "vask/syslib_log.h"

namespace {

constexpr int contextLength = 32;
constexpr int decorationLength = 16;
const char* const systemDecorations[] = {"TEST", "SIM", "EXT"};

} // namespace

int isSystemContextDecoration(const char* decoration)
{
    if (decoration == nullptr)
        return 0;
    // ".sim" and "SIM" are both recognised.
    if (*decoration == '.')
        ++decoration;
    for (const char* known : systemDecorations)
        if (strcasecmp(decoration, known) == 0)
            return -1;
    return 0;
}

// "PLANT.SIM" with "SIM" gives "PLANT", held in a buffer that the thread's next call overwrites;
// with "TEST" the caller's own pointer comes back.
const char* getPrimaryContext(const char* context, const char* decoration)
{
    thread_local char primary[contextLength + 1];
    if (context == nullptr || decoration == nullptr) {
        msglog(20, "unexpected configuration error");
        return primary;
    }
    std::snprintf(primary, sizeof primary, "%.*s", contextLength, context);
    char* dot = std::strchr(primary, '.');
    if (dot == nullptr || *decoration == '\0')
        return primary;
    if (strncasecmp(dot + 1, decoration, decorationLength) != 0)
        return context;
    *dot = '\0';
    return primary;
}

void validateContextAndSubsystem(const ExportListItem* item)
{
    if (item == nullptr)
        return;
    char context[contextLength + 1];
    std::snprintf(context, sizeof context, "%s", vask::FieldText<32>(item->context).c_str());
    char subSystem[decorationLength + 1];
    std::snprintf(subSystem, sizeof subSystem, "%s", vask::FieldText<16>(item->subSystem).c_str());
    char* dot = std::strchr(context, '.');
    // "PLANT.RF" without a sub-system is read as context PLANT, sub-system RF. "PLANT.SIM" stays
    // whole, and so does a context whose module names its sub-system.
    const bool cut = dot != nullptr && !isSystemContextDecoration(dot + 1) && subSystem[0] == '\0';
    if (cut) {
        *dot = '\0';
        std::snprintf(subSystem, sizeof subSystem, "%.*s", decorationLength, dot + 1);
    }
    if (subSystem[0] == '\0')
        std::snprintf(subSystem, sizeof subSystem, "%s", gDeviceSubSystem);
    if (cut)
        feclog("given context %.32s will be treated as the %.16s sub-system decorated context %.32s",
               vask::FieldText<32>(item->context).c_str(), subSystem, context);
}
