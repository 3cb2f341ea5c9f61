/*
 * Looks up, reads, closes and prints the client's subscriptions, which live in the shared table
 * glbTbl as entries addressed by index. Callers reach an entry by index, by callback id or by
 * keyword; the first two go through entryAt, whose null for an index out of range becomes each
 * getter's fallback value. Closing by keyword runs through CloseGlobalLink, which counts users
 * down under the globals mutex and hands the last one to closeGlobalEntry. A closed entry keeps
 * its slot, so code that wants live subscriptions must test closed.
 */
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_globals_internal.h"
#include "runtime/fixed_text.h"
#include "vask/client_globals.h"
#include "vask/clnip.h"
#include "vask/syslib_dump.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "transport/dblib_lock.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::globals;

namespace {

constexpr int dumpedElements = 10;

// The entry of a callback id's subscription, or null.
GlbTblEntry* entryOfCallbackId(int cbId)
{
    // An unknown id gives index -1, which entryAt turns into null.
    return entryAt(GetGlobalLinkIdFromCallbackId(cbId));
}

// Calls visit with the index of each entry matching the keyword until visit returns false. Returns
// 0 even when nothing matched, or the negated parse code, so a visitor must record its own result.
template <class Visit>
int forEachNamed(const char* keyword, Visit visit)
{
    // The parser gets a writable copy, cut at 64 characters; a null keyword is parsed as an empty
    // one.
    char text[64 + 1];
    std::snprintf(text, sizeof text, "%.64s", keyword != nullptr ? keyword : "");
    char *context = nullptr, *server = nullptr, *name = nullptr;
    if (const int cc = parseGlobalsKeyword(text, &context, &server, &name); cc != 0)
        return -cc;
    for (int i = getGlobalTableIndex(0, context, server, name); i >= 0;
         i = getGlobalTableIndex(i + 1, context, server, name))
        if (!visit(i))
            break;
    return 0;
}

} // namespace

int GetGlobalLinkId(const char* keyword)
{
    int found = -1;
    const int cc = forEachNamed(keyword, [&](int i) {
        // Closed entries still in the table are passed over; the walk ends at the first open one,
        // and found stays -1 if there is none.
        if (glbTbl[i]->closed == 0)
            found = i;
        return found < 0;
    });
    return cc != 0 ? cc : found;
}

int GetGlobalLinkIdFromCallbackId(int cbId)
{
    for (int i = 0; glbTbl != nullptr && i < nglobals; ++i)
        if (glbTbl[i] != nullptr && glbTbl[i]->cbId == cbId)
            return i;
    return -1;
}

// The copy is shallow and per thread: the next successful call on the same thread overwrites it,
// and its data pointer still refers to the entry's own buffer.
GlbTblEntry* GetGlobalListElement(int index)
{
    thread_local GlbTblEntry copy;
    const GlbTblEntry* e = entryAt(index);
    if (e == nullptr || e->closed != 0)
        return nullptr;
    std::memcpy(&copy, e, sizeof copy);
    return &copy;
}

// Returns the live entry, not a copy. The keyword must match in case, the context need not, and a
// null context accepts any.
GlbTblEntry* getGlobalFromKeyword(const char* context, const char* keyword)
{
    for (int i = 0; glbTbl != nullptr && keyword != nullptr && i < nglobals; ++i) {
        GlbTblEntry* e = glbTbl[i];
        if (e == nullptr || e->closed != 0 || std::strncmp(e->keyword, keyword, sizeof e->keyword) != 0)
            continue;
        if (context == nullptr || strncasecmp(e->context, context, sizeof e->context) == 0)
            return e;
    }
    return nullptr;
}

int CloseGlobalLink(int index)
{
    // The reception writes the value into the subscriber's buffer under the globals mutex: once
    // this returned, the caller may free that buffer. A globals callback of this thread holds
    // the mutex already; another thread's is waited for a few ticks at most (it may wait for a
    // lock the caller holds), and busy leaves the subscription as it was.
    const vask::ScopedSystemMutex globals(hSystemGlobalsUpdateMutex, closeWaitTicks * gSystemTick);
    if (!globals.held())
        return cc_mutex_error;
    GlbTblEntry* e = entryAt(index);
    if (e == nullptr)
        return cc_invalid_link;
    // With users at 2 this leaves 1 and the subscription stays open; with users at 1 the test
    // fails and the entry is closed.
    if (e->users-- > 1)
        return 0;
    closeGlobalEntry(e);
    return 0;
}

namespace vask::globals {

void closeGlobalEntry(GlbTblEntry* e)
{
    detachPortFromMulticastGroup(glbClnSck, gtGCastPort, e->mcastGroup, "globals specific");
    e->closed = -1;
    e->users = 0;
    // A buffer the entry does not own belongs to the subscriber and is only forgotten here.
    if (e->ownsBuffer)
        std::free(e->data);
    e->ownsBuffer = 0;
    e->data = nullptr;
}

} // namespace vask::globals

int CloseNetGlobal(const char* keyword)
{
    int cc = cc_invalid_keyword;
    // The walk stops at the first close that fails and returns its code; with no match cc keeps
    // cc_invalid_keyword. A parse error comes back negated and is turned positive again, as
    // CloseGlobalLink's codes are.
    const int parsed = forEachNamed(keyword, [&](int i) { return (cc = CloseGlobalLink(i)) == 0; });
    return parsed != 0 ? -parsed : cc;
}

double GetGlobalsTimeStamp(int index)
{
    const GlbTblEntry* e = entryAt(index);
    // Seconds plus microseconds: 12 and 500000 give 12.5. An invalid index gives 0.0, not a
    // negative code.
    return e != nullptr ? static_cast<double>(e->timeStamp) + static_cast<double>(e->timeStampUSec) / 1e6 : 0.0;
}

double GetGlobalsTimeStampFromCallbackId(int cbId)
{
    return GetGlobalsTimeStamp(GetGlobalLinkIdFromCallbackId(cbId));
}

int GetLastGlobalDataSize(int index)
{
    // Only -1 selects the global value; other negative indexes yield the negated code.
    if (index == -1)
        return gLastGlobalDataSize;
    const GlbTblEntry* e = entryAt(index);
    return e != nullptr ? e->lastSize : -cc_invalid_link;
}

int GetLastGlobalDataSizeFromCallbackId(int cbId)
{
    const GlbTblEntry* e = entryOfCallbackId(cbId);
    // Unlike the lookup by index, an unknown id falls back to the global size instead of an error.
    return e != nullptr ? e->lastSize : gLastGlobalDataSize;
}

int GetGlobalDataType(int index)
{
    const GlbTblEntry* e = entryAt(index);
    return e != nullptr ? e->format : -cc_invalid_link;
}

int GetGlobalDataTypeFromCallbackId(int cbId)
{
    const GlbTblEntry* e = entryOfCallbackId(cbId);
    // The error here is cc_invalid_index, whereas the lookup by index answers cc_invalid_link.
    return e != nullptr ? e->format : -cc_invalid_index;
}

int GetGlobalsSystemStamp(int index)
{
    // Any negative index asks for the global stamp, so only an index past the table or an empty
    // slot gives the error.
    if (index < 0)
        return gSystemDataStamp;
    const GlbTblEntry* e = entryAt(index);
    return e != nullptr ? e->sysStamp : -cc_invalid_link;
}

int GetGlobalsDataStamp(int index)
{
    if (index < 0)
        return 0;
    const GlbTblEntry* e = entryAt(index);
    return e != nullptr ? e->dataStamp : -cc_invalid_link;
}

int dumpGlobals()
{
    if (nglobals == 0) {
        ttyoutput("neither receiving nor sending globals!");
        return 0;
    }
    ttyoutput("Globals received :");
    for (int i = 0; i < nglobals; ++i) {
        const GlbTblEntry* e = glbTbl[i];
        if (e == nullptr || e->closed != 0 || !e->primary)
            continue;
        char value[2048] = "";  // ten elements of the widest simple format
        // An entry of 3 elements prints 3, one of 500 prints 10. Without a buffer, or with the
        // default format, the value stays empty.
        if (e->data != nullptr && e->format != fmt::default_)
            prepDataDump(value, e->data, e->size < dumpedElements ? e->size : dumpedElements, e->format, 0);
        char group[40 + 1] = "";
        char source[40 + 1] = "";
        addressText(e->mcastGroup, group);
        addressText(e->srcAddr, source);
        ttyoutput("%.64s (%d) : %.256s", vask::FieldText<64>(e->keyword).c_str(), e->status, value);
        ttyoutput("  multicast group: %.40s", group);
        ttyoutput("  multicast source: %.40s", source);
        ttyoutput("  last update: %s", GetDataTimeString(0, static_cast<double>(e->lastUpdateSec) +
                                                             static_cast<double>(e->lastUpdateUSec) / 1e6));
        ttyoutput("  last timestamp: %s", GetDataTimeString(0, static_cast<double>(e->timeStamp) +
                                                                static_cast<double>(e->timeStampUSec) / 1e6));
    }
    return 0;
}
