// Registered networks: adding and removing networks with the list file rewritten, the file
// lines, and the console listing of the access lists.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "serverdb/srvdbase_devregistry.h"
#include "iplib_acl_flags.h"
#include "iplib_nets_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/csvlib_text.h"
#include "vask/dbtools_registry_entries.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_rewrite.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

using namespace vask::nets;

namespace {

using namespace vask::codes;

// A plain array cannot be an element of std::vector; wrapped in a struct it can be copied. The
// extra byte holds the terminator for a text that fills all 64 characters.
struct NetText {
    char text[64 + 1];
};

// The non-empty texts, trimmed.
std::vector<NetText> trimmedTexts(const char (*texts)[64], int n)
{
    std::vector<NetText> trimmed;
    // An empty first text means there is nothing to do, even if later ones are filled. Past the
    // first, empty texts are just left out.
    if (texts == nullptr || n <= 0 || texts[0][0] == '\0')
        return trimmed;
    for (int i = 0; i < n; ++i) {
        NetText text;
        std::snprintf(text.text, sizeof text.text, "%.64s", texts[i]);
        strtrm(text.text);
        if (text.text[0] != '\0')
            trimmed.push_back(text);
    }
    return trimmed;
}

// Edits work by rewriting the CSV file, so they are refused while the lists come from the XML
// database.
int checkEdit(int kind)
{
    if (kind != 0 && kind != 1)
        return cc_no_such_file;
    if (isUsingXMLFecDatabase)
        return cc_not_implemented;
    return 0;
}

const char* fileOf(const char* file, int kind)
{
    return file != nullptr && file[0] != '\0' ? file : netsListFile[kind];
}

// Writes "SUBNET", the entries and the texts to the list file: 0 or 42.
int writeListFile(const char* fileName, const IpNetEntry* array, int count, const std::vector<NetText>& added)
{
    // The size matches the limits in the format below: 128 characters of directory, 32 of file
    // name and the terminator.
    char path[128 + 32 + 1];
    std::snprintf(path, sizeof path, "%.128s%.32s", fecDbPath, fileName);
    FILE* file = openOwnStream(path, "w");
    if (file == nullptr)
        return cc_no_such_file;
    std::fprintf(file, "SUBNET\n");
    // The entries in force come first and the new texts after them. Entries marked as removed are
    // left out by this call, which is how a removal reaches the file.
    dumpRegisteredNetsFile(nullptr, array, count, file);
    for (const NetText& text : added)
        std::fprintf(file, "%.64s\n", text.text);
    // Buffered lines may reach the disk only at the close, so a full disk can show up here rather
    // than at fprintf.
    return std::fclose(file) == 0 ? 0 : cc_no_such_file;
}

int reload(const char* fileName, int kind, std::int32_t* count, IpNetEntry** array)
{
    getRegNetsFromFile(nullptr, nullptr, nullptr, fileName, kind, count, array);
    return 0;
}

// The format must have exactly one string conversion, for the network text. The caller holds the
// read lock, as the array could otherwise be freed during the listing.
void listNetworks(const IpNetEntry* array, int count, const char* format)
{
    dbglog("\tWrite Access open to :\n");
    for (int i = 0; i < count && i < MaxNumAllowedIPNets; ++i) {
        char text[64];
        netText(array[i], text, sizeof text);
        dbglog(format, text);
    }
}

} // namespace

// The file is written first and the list then loaded from it, so memory follows the file. If the
// write fails, the list in force stays as it was. Networks already listed are skipped, and if none
// is new the file is not touched.
int addRegNetsLst(const char* file, int kind, std::int32_t* count, IpNetEntry** array, const char (*texts)[64], int n)
{
    if (const int cc = checkEdit(kind))
        return cc;
    if (count == nullptr || array == nullptr)
        return 20;
    std::lock_guard<std::recursive_mutex> edit(editMutex());
    forgetLastAllowedClient();
    const char* fileName = fileOf(file, kind);
    std::vector<NetText> added;
    for (const NetText& text : trimmedTexts(texts, n)) {
        NetText probe = text;
        if (idxInNetsLst(probe.text, *array, *count) < 0)
            added.push_back(text);
    }
    if (added.empty())
        return 0;
    if (const int cc = writeListFile(fileName, *array, *count, added))
        return cc;
    return reload(fileName, kind, count, array);
}

// Marks the networks as removed, writes the remaining ones to the file and loads it again. Texts
// that match no entry are ignored.
int rmvRegNetsLst(const char* file, int kind, std::int32_t* count, IpNetEntry** array, const char (*texts)[64], int n)
{
    if (const int cc = checkEdit(kind))
        return cc;
    if (count == nullptr || array == nullptr)
        return 20;
    std::lock_guard<std::recursive_mutex> edit(editMutex());
    forgetLastAllowedClient();
    const char* fileName = fileOf(file, kind);
    // The list in force is read concurrently: the removal marks a copy.
    std::vector<IpNetEntry> kept(*array, *array + (*array != nullptr ? *count : 0));
    int removed = 0;
    for (const NetText& text : trimmedTexts(texts, n)) {
        NetText probe = text;
        const int index = idxInNetsLst(probe.text, kept.data(), static_cast<int>(kept.size()));
        if (index >= 0) {
            // The changed family keeps the entry from being found again, so a text given twice
            // counts once. If the list holds a network twice, each text takes out one of them.
            kept[static_cast<std::size_t>(index)].addr.ss_family = removedNetFamily;
            ++removed;
        }
    }
    // Without a match the file and the list in force stay as they are.
    if (removed == 0)
        return 0;
    // Removing the last network leaves a file without networks: a missing file would give
    // every address write access.
    if (const int cc = writeListFile(fileName, kept.data(), static_cast<int>(kept.size()), {}))
        return cc;
    return reload(fileName, kind, count, array);
}

int idxInNetsLst(char* text, const IpNetEntry* array, int count)
{
    if (text == nullptr || array == nullptr)
        return -1;
    const IpNetEntry wanted = parseNet(text, false);
    // The cut changes the caller's text and must follow parseNet, which needs the prefix.
    if (char* slash = std::strchr(text, '/'))
        *slash = '\0';
    const std::size_t length = wanted.addr.ss_family == AF_INET ? 4 : 16;
    for (int i = 0; i < count && i < MaxNumAllowedIPNets; ++i)
        if (array[i].addr.ss_family == wanted.addr.ss_family && array[i].bits == wanted.bits &&
            std::memcmp(netBytes(array[i]), netBytes(wanted), length) == 0)
            return i;
    return -1;
}

// Writes the entries if array is given and the texts otherwise; count belongs to whichever is
// used. The header line and closing the file are left to the caller.
void dumpRegisteredNetsFile(const char (*texts)[64], const IpNetEntry* array, int count, FILE* file)
{
    if (file == nullptr)
        return;
    if (array != nullptr) {
        for (int i = 0; i < count; ++i) {
            if (array[i].addr.ss_family == removedNetFamily)
                continue;
            char text[64];
            netText(array[i], text, sizeof text);
            std::fprintf(file, "%s\n", text);
        }
        return;
    }
    for (int i = 0; texts != nullptr && i < count; ++i)
        if (texts[i][0] != '\0')
            std::fprintf(file, "%.64s\n", texts[i]);
}

int dumpIPNets()
{
    // Held for the whole listing, so no list is replaced and freed while its entries are printed.
    NetsListReadLock lock;
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        dbglog("Equipment Module : %.6s\n", item->localName);
        // The module's access lists set their flags meanwhile, under their own lock.
        const std::uint32_t flags = vask::acl::flagsOf(item);
        if (flags == 0)
            dbglog("\tWrite Access open to all networks\n");
        // The flags were read once, so the sections printed for a module agree with each other.
        // Bit 2 stands for the module's own list, 0x20 for lists of properties and 0x200 for lists
        // of devices.
        if (flags & 2)
            listNetworks(item->accessNets, item->numAccessNets, "\t  %.32s\n");
        if (flags & 0x20)
            for (PropertyListStruct* const& head : item->propertyTable)
                for (const PropertyListStruct* e = vask::propertyChain(head); e != nullptr; e = e->next)
                    if (!e->removed && e->accessList != nullptr && e->accessList->numNets > 0) {
                        dbglog("    Property : %.64s\n", e->name);
                        listNetworks(e->accessList->nets, e->accessList->numNets, "\t  %.32s\n");
                    }
        // The index must stay below both the device count and the capacity of the table, which are
        // separate values.
        if ((flags & 0x200) && vask::deviceTableOf(item) != nullptr)
            for (int i = 0; i < item->numDevices && i < vask::deviceCapacityOf(item); ++i) {
                // Found in the table in force: a removal frees the list it takes out under this
                // hold's lock, after it.
                const AccessList* list = vask::readDeviceSlot(
                    item, i, [](const EqmDeviceEntry& slot) -> const AccessList* { return slot.accessList; });
                if (list != nullptr && list->numNets > 0) {
                    vask::DeviceNameCopy device{};  // the module renames its devices meanwhile
                    vask::copyDeviceName(item, i, &device);
                    dbglog("    Device : %.64s\n", device.name);
                    listNetworks(list->nets, list->numNets, "\t  %.32s\n");
                }
            }
    }
    return 0;
}

// Ignores its arguments and changes no list; the caller only gets the code for a deprecated
// function.
int AppendRegisteredIPNetsList(const char*, const char (*)[64], int)
{
    dbglog("AppendRegisteredIPNetsList() is deprecated; please use AppendRegisteredNetsList() instead");
    return cc_function_deprecated;
}

// Removes nothing, whatever is passed, and answers like the append call above.
int RemoveRegisteredIPNetsList(const char*, const char (*)[64], int)
{
    dbglog("RemoveRegisteredIPNetsList() is deprecated; please use RemoveRegisteredNetsList() instead");
    return cc_function_deprecated;
}
