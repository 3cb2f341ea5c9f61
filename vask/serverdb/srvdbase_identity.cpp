/*
 * Holds the server's identity: its name, descriptive texts, context, subsystem and port offset.
 * The registration calls differ only in the arguments they take and end in RegisterFecInformation,
 * which checks the name and fills the globals once per process. The getters and setters after it
 * work on one module's export entry, or on the server-wide context and subsystem when no entry is
 * found. getSrvAddress gathers the same globals and one module's entry into an array of
 * fixed-width text elements.
 */
#include "vask/srvdbase_identity.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "runtime/fixed_text.h"
#include "srvdbase_text.h"
#include "srvdbase_identity_set.h"
#include "srvdbase_neighbours.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_contbl.h"
#include "vask/client_settings.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "srvdbase_names.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"

FecInfo gFecInfo = {};
char gDeviceSubSystem[16 + 1] = "";
int FecNameRegistered = 0;

using vask::setField;
using vask::setText;

namespace {

constexpr int fecNameLength = 16;

} // namespace

void setFecIdentity(const char* name, const char* subSystem, const char* context, const char* description,
                    const char* location, const char* hardware, const char* responsible, int portOffset)
{
    setText(gFecName, name);
    // Emptied as a whole first, so nothing of an earlier identity stays behind in a field that is
    // not written below.
    gFecInfo = FecInfo{};
    setField(gFecInfo.os, sizeof gFecInfo.os, "UNIX");
    setField(gFecInfo.version, sizeof gFecInfo.version, GetSystemVersionString());
    setField(gFecInfo.description, sizeof gFecInfo.description, description);
    setField(gFecInfo.location, sizeof gFecInfo.location, location);
    setField(gFecInfo.hardware, sizeof gFecInfo.hardware, hardware);
    setField(gFecInfo.responsible, sizeof gFecInfo.responsible, responsible);
    char user[16 + 1] = "";
    // The account's name goes to this call only; gUserName takes the server name on the next line.
    SetKavroUserName(whoami(user));
    setText(gUserName, gFecName);
    SetUserType("FEC");
    gPortOffset = validatePortOffset(portOffset);
    if (context != nullptr)
        setText(gDeviceContext, context);
    // Null is not the same as empty here: RegisterFecNameEx passes an empty string when the
    // description has no bracket, and that does go through setText.
    if (subSystem != nullptr)
        setText(gDeviceSubSystem, subSystem);
}

int RegisterFecInformation(const char* name, const char* subSystem, const char* context, const char* description,
                           const char* location, const char* hardware, const char* responsible,
                           std::uint16_t portOffset)
{
    if (name == nullptr)
        return 20;
    // The first registration wins. A repeat with the same name returns 0 but changes nothing, not
    // even a new description or port offset; another name gets 72. Only the first 16 characters
    // count, and case matters.
    if (FecNameRegistered) {
        feclogEx(2, "FEC Name %.16s already registered for this server", gFecName);
        return std::strncmp(gFecName, name, fecNameLength) != 0 ? 72 : 0;
    }
    if (!assertNameIsValid(name, serverNameForbidden, fecNameLength))
        return 141;
    // An exact, case-sensitive match: "ens" registers as an ordinary name and leaves the flag
    // alone.
    if (std::strcmp(name, "ENS") == 0)
        gIsEquipmentNameServer = -1;
    if (std::strcmp(name, "GENS") == 0)
        gIsGroupNameServer = -1;
    setFecIdentity(name, subSystem, context, description, location, hardware, responsible, portOffset);
    // Set only after the identity is filled, so a call refused for its name leaves registration
    // open for another try.
    FecNameRegistered = -1;
    feclog("FEC Name %.16s registered from API", gFecName);
    return 0;
}

// Takes the subsystem from the description's first bracketed part, then registers as usual; the
// description itself is passed on with the brackets still in it.
int RegisterFecNameEx(const char* name, const char* description, const char*, const char* location,
                      const char* hardware, const char* responsible, std::uint16_t portOffset,
                      const char* context)
{
    char subSystem[fecNameLength + 1] = "";
    const char* open = description != nullptr ? std::strchr(description, '[') : nullptr;
    if (open != nullptr) {
        const char* close = std::strchr(open + 1, ']');
        // For "Vacuum [VAC] ring" the brackets are at 7 and 11, so the length is 11 - 7 - 1 = 3
        // and the subsystem "VAC". Without a closing bracket up to 16 characters are taken, and
        // snprintf cuts a longer bracketed text to 16 as well.
        const int length = close != nullptr ? static_cast<int>(close - open - 1) : fecNameLength;
        std::snprintf(subSystem, sizeof subSystem, "%.*s", length, open + 1);
    }
    return RegisterFecInformation(name, subSystem, context, description, location, hardware, responsible,
                                  portOffset);
}

int RegisterFecName(const char* name, const char* description, const char* unused, const char* location,
                    const char* hardware, const char* responsible, std::uint16_t portOffset)
{
    // The null context leaves gDeviceContext as it was.
    return RegisterFecNameEx(name, description, unused, location, hardware, responsible, portOffset, nullptr);
}

const char* GetExportedContext(const char* module)
{
    // One buffer per thread: the result holds until the same thread calls again, so a caller that
    // needs two modules' contexts must copy the first.
    thread_local char context[32 + 1];
    const ExportListItem* item = getExportListItem(module);
    // The FieldText temporary lives until the snprintf call is complete, so its text can still be
    // read while it is copied.
    std::snprintf(context, sizeof context, "%.32s", item != nullptr ? vask::FieldText<32>(item->context).c_str()
                                                                      : gDeviceContext);
    return context;
}

void SetExportedContext(const char* module, const char* context)
{
    if (context == nullptr || context[0] == '\0') {
        feclogEx(2, "SetExportedContext: invalid argument");
        return;
    }
    // The fallback mirrors GetExportedContext: with no entry found, the server-wide context
    // changes, and with it the answer for every module lacking an entry.
    ExportListItem* item = getExportListItem(module);
    if (item != nullptr)
        setField(item->context, sizeof item->context, context);
    else
        setText(gDeviceContext, context);
}

const char* GetExportedSubSystem(const char* module)
{
    thread_local char subSystem[16 + 1];
    const ExportListItem* item = getExportListItem(module);
    std::snprintf(subSystem, sizeof subSystem, "%.16s",
                  item != nullptr ? vask::FieldText<16>(item->subSystem).c_str() : gDeviceSubSystem);
    return subSystem;
}

void SetExportedSubSystem(const char* module, const char* subSystem)
{
    // Null and empty are both refused, so a subsystem cannot be cleared through this call.
    if (subSystem == nullptr || subSystem[0] == '\0') {
        feclogEx(2, "SetExportedSubSystem: invalid argument");
        return;
    }
    ExportListItem* item = getExportListItem(module);
    if (item != nullptr)
        setField(item->subSystem, sizeof item->subSystem, subSystem);
    else
        setText(gDeviceSubSystem, subSystem);
}

const char* GetExportedFecName()
{
    thread_local char name[16 + 1];
    std::snprintf(name, sizeof name, "%.16s", gFecName);
    return name;
}

namespace {

constexpr int mostAddressElements = 7;

// A local name decides alone: if it is not found, the export name is not tried. Export names are
// compared without regard to case, over 32 characters at most.
ExportListItem* addressedModule(const char* localName, const char* exportName)
{
    if (localName != nullptr)
        return getExportListItem(localName);
    if (exportName == nullptr)
        return nullptr;
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (strncasecmp(item->exportName, exportName, 32) == 0)
            return item;
    return nullptr;
}

} // namespace

// The element count selects how many leading fields are wanted: 3 gives port offset, server name
// and context, 7 gives them all.
int getSrvAddress(DTYPE* out, const char* localName, const char* exportName)
{
    if (out == nullptr || out->data == nullptr)
        return 20;
    int size = 0;
    switch (out->format) {
    case 521: size = 16; break;
    case 525: size = 32; break;
    case 548: size = 64; break;
    default: return 2;
    }
    const int count = static_cast<int>(out->elemCount);
    // The upper bound also keeps the index into the table of fields within its seven rows.
    if (count < 1 || count > mostAddressElements)
        return 23;
    const ExportListItem* item = addressedModule(localName, exportName);
    // Stands in for a module that is not found: its zeroed fields give empty texts, while port
    // offset, server name and multicast rule are still filled in.
    static const ExportListItem none = {};
    if (item == nullptr)
        item = &none;
    char offset[16];
    std::snprintf(offset, sizeof offset, "%d", gPortOffset);
    const struct {
        const char* text;
        std::size_t width;
    } fields[mostAddressElements] = {
        {offset, sizeof offset},
        {gFecName, 16},
        {item->context, sizeof item->context},
        {item->localName, 6},
        {item->exportName, sizeof item->exportName},
        {item->subSystem, sizeof item->subSystem},
        {gMultiCastUseLegacyRules ? "LEGACY" : "MODERN", 6},
    };
    auto* element = static_cast<char*>(out->data);
    for (int i = 0; i < count; ++i, element += size) {
        std::memset(element, 0, static_cast<std::size_t>(size));
        // The narrower of field and element sets the limit: the 16-character server name in a
        // 64-byte element leaves the other 48 bytes zero, and a wider field in a 16-byte element
        // is cut.
        setField(element, std::min(fields[i].width, static_cast<std::size_t>(size)), fields[i].text);
    }
    return 0;
}
