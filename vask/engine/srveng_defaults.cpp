/*
 * Settles the format, size and tag a request with default output gets, asking its sources in a
 * fixed order: the redirection hook, the module's own properties, then the stock and meta
 * properties. The first source that answers decides. Redirections and tag demands return before
 * the header's output fields are touched, leaving their text in the caller's buffer.
 */
#include "srveng_defaults.h"

#include <cstring>

#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_redirection.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_formats.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;

void setOutput(ContractHeader* header, int format, int size, const char* tag)
{
    // The format is kept in one byte as its distance from 512, so 517 is stored as 5; readers add
    // the 512 back.
    header->outputFormat = static_cast<std::uint8_t>(format - 512);
    header->outputSize = size;
    // Cleared first, so a shorter tag leaves no rest of an older one. A tag that fills the field
    // has no terminator.
    std::memset(header->outputTag, 0, sizeof header->outputTag);
    if (tag != nullptr)
        std::memcpy(header->outputTag, tag, strnlen(tag, sizeof header->outputTag));
}

int fromStockOrMeta(ContractHeader* header, const char* property)
{
    const int stock = getStockPropertyIndex(property);
    if (stock >= 0) {
        const StockPropertyRecord& row = gStockProperty[stock];
        setOutput(header, row.formatOut, row.sizeOut, isTaggableFormat(row.formatOut) ? row.tag : nullptr);
        return 0;
    }
    char modifier[64 + 1] = "";
    if (IsMetaProperty(property, nullptr, modifier, 0) == 0)
        return 36;
    std::int16_t format = 0;
    std::int32_t size = 0;
    // A result of 4 falls back to a single INT32.
    if (getMetaFormatAndSize(modifier, &format, &size) == 4) {
        format = static_cast<std::int16_t>(ftoi("INT32"));
        size = 1;
    }
    setOutput(header, format, size, nullptr);
    return 0;
}

} // namespace

int GetDefaultFormatAndSize(ContractHeader* header, char* redirection)
{
    if (header == nullptr)
        return 66;
    // One byte longer than the header's fields, which may be full and unterminated.
    char eqm[7] = "", property[65] = "", device[65] = "";
    std::memcpy(eqm, header->eqm, 6);
    std::memcpy(property, header->property, 64);
    std::memcpy(device, header->device, 64);
    ExportListItem* module = getExportListItem(eqm);
    if (module == nullptr)
        return 86;
    if (lookupRedirectionNameStub != nullptr) {
        const int cc = lookupRedirectionNameStub(eqm, property, device);
        if (cc < 0)
            return 104;
        if (cc == 121 && redirection != nullptr)
            std::memcpy(redirection, module->callInfo, sizeof module->callInfo);
        if (cc != 0)
            return cc;
    }
    PropertyListStruct* entry = nullptr;
    const int found = lookupPropertyName(module, property, device, &entry);
    if (found == 121) {
        if (redirection != nullptr)
            std::memcpy(redirection, module->callInfo, 128);
        return 121;
    }
    if ((found == 157 || found == 167) && entry != nullptr) {
        if (redirection != nullptr)
            std::memcpy(redirection, entry->tagOut, sizeof entry->tagOut);
        return found;
    }
    if (found != 0 || entry == nullptr)
        return fromStockOrMeta(header, property);
    int cc = 0;
    // With '*' as device, a number property answers as USTRING sized by the module's device count:
    // 12 devices give size 12, whatever the entry's own size.
    if (std::strchr(device, '*') != nullptr && isNumberFormat(entry->formatOut)) {
        setOutput(header, ftoi("USTRING"), module->numDevices, nullptr);
    } else {
        setOutput(header, entry->formatOut, (entry->arrayType & 0x10) ? 1 : static_cast<int>(entry->sizeOut),
                  entry->tagOut);
    }
    // The header is already filled here, so 62 comes with usable output fields.
    if (512 + header->outputFormat == fmt::struct_)
        cc = 62;
    return cc;
}
