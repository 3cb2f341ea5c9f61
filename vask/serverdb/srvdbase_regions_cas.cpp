/*
 * Fetches the region rules of a module's context from the CAS in two calls, first the number of
 * rules and then the rules themselves. The result stays in one process-wide buffer together with
 * the context name, so further modules of that context are answered without a call. The caller
 * gets a pointer into that buffer, not a copy: it must not free it, and a fetch for another
 * context overwrites it.
 */
#include "vask/srvdbase_regions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vask/almlib.h"
#include "vask/client_sync.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_registration.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;
constexpr short readAccess = 1;
constexpr short readStructAccess = 0x4000 | readAccess;
constexpr short countTimeoutMs = 200;

// Modules of one context share one fetch; filled at registration, before the server cycle
// runs, so it takes no lock.
RgnRule* _drlstbuf = nullptr;
// Capacity in rules; _drlstsiz is the number in use.
int _drlstbufsiz = 100;
int _drlstsiz = 0;
char cachedContext[32 + 1] = "";

} // namespace

int getRegionRulesFromCAS(const char* module, RgnRule** rules, int* count)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    if (std::strncmp(item->localName, "_SRV__", 6) == 0 || gSystemRunningStandAlone)
        return 164;
    const CasAddress cas = casAddressOf(item);
    if (cas.context[0] == '\0')
        return 16;
    if (_drlstbuf == nullptr) {
        _drlstbuf = static_cast<RgnRule*>(std::calloc(static_cast<std::size_t>(_drlstbufsiz), sizeof(RgnRule)));
        if (_drlstbuf == nullptr)
            return 74;
    }
    const char* primary = cas.primary;
    if (strncasecmp(primary, cachedContext, 32) == 0) {
        feclog("returning cached region rules for context %.32s", primary);
        *rules = _drlstbuf;
        *count = _drlstsiz;
        return 0;
    }
    const char* address = cas.address;
    std::int32_t remote = 0;
    DTYPE countOut{1, fmt::int32, 0, 0, 0, 0.0, "", &remote};
    int n = 0;
    int cc = ExecLinkEx(address, "NREGIONRULES", &countOut, nullptr, readAccess, countTimeoutMs);
    if (cc == 0)
        n = remote;
    if (n > 0) {
        feclog("acquire region rules for context %.32s from CAS", primary);
        if (n > _drlstbufsiz) {
            auto* larger = static_cast<RgnRule*>(std::calloc(static_cast<std::size_t>(n), sizeof(RgnRule)));
            if (larger == nullptr) {
                feclogEx(1, "could not allocate %d bytes for device regions buffer", n * static_cast<int>(sizeof(RgnRule)));
                // Without the larger buffer the request is cut to what fits: with room for 100 and
                // 250 offered, 100 are asked for.
                n = _drlstbufsiz;
            } else {
                // Freed only once the replacement exists; the old contents are not needed, as the
                // whole list is fetched anew.
                std::free(_drlstbuf);
                _drlstbuf = larger;
                _drlstbufsiz = n;
            }
        }
        DTYPE rulesOut{static_cast<std::uint32_t>(n), fmt::struct_, 0, 0, 0, 0.0, "RgnRule", _drlstbuf};
        cc = ExecLink(address, "REGIONRULES", &rulesOut, nullptr, readStructAccess);
        // The count is taken from the answer rather than from the request.
        n = cc == 0 ? static_cast<int>(rulesOut.elemCount) : 0;
        if (cc == 0) {
            *rules = _drlstbuf;
            *count = n;
        }
    }
    _drlstsiz = n > 0 ? n : 0;
    std::snprintf(cachedContext, sizeof cachedContext, "%s", primary);
    return cc;
}
