/*
 * Looks up the registrations of a property by name in a module's hashed property table:
 * propertyHead picks the chain, nextOfName walks it, and firstPropertyEntry joins the two and
 * steps over removed entries.
 */
#include "srvdbase_prpnames.h"

#include <cstring>

#include "vask/syslib_strings.h"

namespace vask {

int propertyHead(const char* name)
{
    // A '*' within the name's width bypasses the hash, so names holding one share a single chain.
    if (std::memchr(name, '*', strnlen(name, propertyNameWidth)) != nullptr)
        return wildcardHead;
    return static_cast<int>(ElfHashN(name, propertyNameWidth) % propertyHashHeads);
}

PropertyListStruct* nextOfName(PropertyListStruct* from, const char* name)
{
    for (PropertyListStruct* entry = from; entry != nullptr; entry = entry->next)
        if (isPropertyName(entry, name))
            return entry;
    return nullptr;
}

} // namespace vask

PropertyListStruct* firstPropertyEntry(const ExportListItem* item, const char* property, bool withRemoved)
{
    if (item == nullptr || property == nullptr)
        return nullptr;
    // The search resumes at entry->next; resuming at entry would find the same removed entry again
    // and not end.
    for (PropertyListStruct* entry = vask::nextOfName(item->propertyTable[vask::propertyHead(property)], property);
         entry != nullptr; entry = vask::nextOfName(entry->next, property))
        if (withRemoved || !entry->removed)
            return entry;
    return nullptr;
}
