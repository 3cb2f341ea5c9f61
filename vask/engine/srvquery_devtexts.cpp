// The texts a client reads and sets per device: description and location. A location that
// begins with '<' sends the caller to the server it names.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "serverdb/srvdbase_devregistry.h"
#include "srvquery_internal.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_redirection.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/toolkit_settings.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;
namespace fmt = vask::fmt;

namespace {

constexpr int textWidth = 64;
constexpr int variableValueWidth = 72;

// The written text: the first 64 characters of a NAME64 input, stored in the field of the
// device's slot. A line break would plant rows in the settings file that keeps the texts of
// all devices. A written location is the client's own: its variables are never expanded.
int storeText(const Request& r, const void* in, ExportListItem* item, int number, char* EqmDeviceEntry::*field)
{
    if (!r.write)
        return cc_illegal_read_write;
    if (r.formatIn != fmt::name64)
        return cc_illegal_format;
    if (in == nullptr)
        return cc_illegal_read_write;
    char text[textWidth + 1] = {};
    std::memcpy(text, in, textWidth);
    if (!isOneLine(text))
        return cc_invalid_data;
    // A module sets and reads the same texts from its own threads, and may grow its table
    // meanwhile.
    return vask::changeDeviceSlot(item, number, [field, &text](EqmDeviceEntry& slot) {
        if (vask::setOwnedText(&(slot.*field), text) != 0)
            return cc_out_of_server_memory;
        if (field == &EqmDeviceEntry::location)
            slot.locationFromFile = 0;
        return 0;
    });
}

void describe(ExportListItem* item, int number, char* out, int length)
{
    {
        const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
        const EqmDeviceEntry& slot = vask::deviceSlot(item, number);
        if (slot.description != nullptr) {
            putText(out, length, slot.description, textWidth);
            return;
        }
    }
    char text[textWidth + 32];
    std::snprintf(text, sizeof text, "%.32s device #%d", item->exportName, number);
    putText(out, length, text, textWidth);
}

// The target of a location "<...", its '$' variables expanded one after the other: false when
// a variable is not set, or the location may not name any.
bool locationTarget(const char* location, bool mayExpand, std::string* target)
{
    const char* p = location + 1;
    while (*p == ' ' || *p == '\t')
        ++p;
    while (*p == '$') {
        if (!mayExpand)
            return false;
        const char* end = std::strchr(p, '/');
        const std::string name = end != nullptr ? std::string(p + 1, end) : std::string(p + 1);
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) {
            if (vaskDebug > 0)
                dbglog("device location env variable %s is not set", name.c_str());
            return false;
        }
        target->append(value, strnlen(value, variableValueWidth));
        p = end != nullptr ? end + 1 : p + std::strlen(p);
        if (*p != '\0')
            *target += '/';
    }
    *target += p;
    return true;
}

// 121 with the module's redirection record set when the location names a valid target, else 0.
int redirect(ExportListItem* item, const char* location, bool mayExpand)
{
    std::string target;
    if (!locationTarget(location, mayExpand, &target))
        return 0;
    RedirectionInfo info{};
    ParseRedirector(target.c_str(), &info);
    if (info.property[0] == '\0')
        std::snprintf(info.property, sizeof info.property, "Location");
    if (!assertRedirectionValid(item->localName, &info)) {
        dbglog("device location redirection to %.96s is not valid", target.c_str());
        return 0;
    }
    char context[33] = {}, server[33] = {}, device[65] = {}, property[65] = {};
    std::memcpy(context, info.context, sizeof info.context);
    std::memcpy(server, info.server, sizeof info.server);
    std::memcpy(device, info.device, sizeof info.device);
    std::memcpy(property, info.property, sizeof info.property);
    SetRedirectionParameters(item->localName, context, server, device, property);
    return cc_server_redirection;
}

} // namespace

int deviceDescQuery(Contract* contract, void* dataIn, void* dataOut)
{
    const Request r(contract);
    const int number = addressedDevice(r, true, true);
    if (number < 0)
        return -number;
    ExportListItem* item = r.item;
    touchStkMetaData(contract);
    if (r.sizeIn != 0) {
        if (const int cc = storeText(r, dataIn, item, number, &EqmDeviceEntry::description))
            return cc;
        SaveStockPropertyValues(item, "DEVDESCRIPTION");
    }
    auto* out = static_cast<char*>(dataOut);
    if (r.formatOut == fmt::char_) {
        describe(item, number, out, std::min(r.n, textWidth));
        return 0;
    }
    const int width = nameFormatWidth(r.formatOut);
    if (width == 0)
        return cc_illegal_format;
    const int inUse = std::min(item->numDevices, vask::deviceCapacityOf(item));
    const int last = std::min<long>(static_cast<long>(number) + r.n, inUse);
    for (int d = number; d < last; ++d)
        describe(item, d, out + static_cast<long>(d - number) * width, width);
    answerSize(contract, last - number);
    return 0;
}

int deviceLocQuery(Contract* contract, void* dataIn, void* dataOut)
{
    const Request r(contract);
    const int number = addressedDevice(r, false, r.sizeIn != 0);
    if (number < 0)
        return -number;
    ExportListItem* item = r.item;
    touchStkMetaData(contract);
    if (r.sizeIn != 0) {
        if (const int cc = storeText(r, dataIn, item, number, &EqmDeviceEntry::location))
            return cc;
        SaveStockPropertyValues(item, "DEVLOCATION");
        if (r.n == 0)
            return 0;
    }
    if (r.n == 0)
        return cc_illegal_read_write;
    const int length = getStringFormatLength(r.formatOut - fmt::byte_offset, r.n, textWidth);
    if (length < 0)
        return -length;
    // The device's own location is copied under the attributes' lock: a module may set it
    // meanwhile. The redirection is followed after the lock is let go.
    char own[textWidth] = {};
    bool hasOwn = false, fromFile = false;
    {
        const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
        const EqmDeviceEntry& slot = vask::deviceSlot(item, number);
        if (slot.location != nullptr) {
            std::memcpy(own, slot.location, strnlen(slot.location, textWidth));
            hasOwn = true;
            fromFile = slot.locationFromFile != 0;
        }
    }
    const char* location = hasOwn ? own : gFecInfo.location;
    const int width = hasOwn ? textWidth : static_cast<int>(sizeof gFecInfo.location);
    if (location[0] == '<') {
        char text[textWidth + 1] = {};
        std::memcpy(text, location, strnlen(location, static_cast<std::size_t>(width)));
        if (redirect(item, text, hasOwn && fromFile) == cc_server_redirection)
            return cc_server_redirection;
    }
    putText(dataOut, length, location, width);
    return 0;
}
