/*
 * Keeps the last written values of chosen properties so that they survive a restart. Registering a
 * property checks its types and sizes, allocates a buffer on its entry, fills that from the file
 * and puts an item on gSrLst. Applying the items then calls the module once per slot, either to
 * write the stored value or, where no stored values were restored, to read the present one into
 * the buffer. Later writes are copied into their slot and the whole buffer is saved again. The
 * slot functions must agree with the sizes that bufferElements computed, as all of them work on
 * savedValues and savedSize.
 */
#include "srvdbase_devregistry.h"
#include "vask/srvdbase_saverestore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "srvdbase_neighbours.h"
#include "vask/srveng_eqm.h"
#include "vask/srveng_left_runs.h"
#include "vask/errlist.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/toolkit.h"
#include "vask/toolkit_settings.h"

// Newest first. The items point to modules and properties without owning them, so a module's items
// must go before the module does.
SaveRestoreItem* gSrLst = nullptr;

namespace {

constexpr int channelArray = 0x10;
// Each string takes an 8-byte pointer and its 256-character area, 264 bytes together.
constexpr int stringElement = 264;
constexpr int readSaveRestore = 0x4001;
constexpr int writeSaveRestore = 0x4002;

// The result is always 0, so a check can log its reason and refuse the property in one return
// statement.
int logSaveRestoreProblem(const char* reason, const PropertyListStruct* entry)
{
    feclogEx(2, "%.64s is not an allowed save-and-restored property : %s", entry->name, reason);
    return 0;
}

int elementSizeOf(int format)
{
    return vask::fmt::reduced(format) == vask::fmt::string ? stringElement : GetFormatSize(format);
}

int deviceCount(const ExportListItem* item, const PropertyListStruct* entry)
{
    // A device list of the property's own takes precedence over the module's device count.
    return entry->numDeviceListEntries > 0 ? entry->numDeviceListEntries : item->numDevices;
}

bool isTraceArray(const PropertyListStruct* entry)
{
    // One write then carries a whole array for one device, in contrast to a multi-channel array,
    // whose elements belong to different devices.
    return entry->sizeIn >= 2 && (entry->arrayType & channelArray) == 0 &&
           isAllowedSaveRestoreTraceArray(entry->formatIn);
}

// Element count of the property's buffer, or 0 after logging why it does not qualify.
long long bufferElements(const ExportListItem* item, const PropertyListStruct* entry)
{
    const int format = vask::fmt::reduced(entry->formatOut);
    const bool multiChannel = (entry->arrayType & channelArray) != 0;
    long long sizeIn = entry->sizeIn;
    long long sizeOut = entry->sizeOut;
    long long unit = 1;
    long long structSize = 1;
    if (format == vask::fmt::char_) {
        if (multiChannel || sizeIn != sizeOut)
            return logSaveRestoreProblem("text data size mismatch", entry);
        // Text is counted in characters: with a length of 80 and 10 devices, unit is 80, both
        // sizes become 1, and the scalar case below yields 800.
        unit = sizeOut;
        sizeIn = sizeOut = 1;
    } else if (format == vask::fmt::struct_) {
        if (std::strncmp(entry->tagIn, entry->tagOut, sizeof entry->tagOut) != 0)
            return logSaveRestoreProblem("input and output structure tags do not match", entry);
        // Structures are counted by their byte size, so 10 devices with a 96-byte structure give
        // 960; slotCount divides by the same size again.
        structSize = GetStructSize(entry->tagOut);
        if (entry->tagOut[0] == '\0' || structSize <= 0)
            return logSaveRestoreProblem("expected registered structure tag", entry);
        if (sizeIn != 1)
            return logSaveRestoreProblem("structure input size must be only 1 structure", entry);
    } else if (format == vask::fmt::spectrum || format == vask::fmt::image) {
        if (sizeIn < 2)
            return logSaveRestoreProblem("SPECTRUM or IMAGE input must have size > 1!", entry);
        if (sizeIn != sizeOut)
            return logSaveRestoreProblem("SPECTRUM or IMAGE must have equal input and output size!", entry);
    }
    const long long devices = deviceCount(item, entry);
    if (sizeIn == 1 && sizeOut == 1)
        return unit * devices * structSize;
    // Input for one element with output for many is taken as a channel array: a sizeOut of 20
    // means 20 elements for the whole property, not for each device.
    if (sizeIn == 1) {
        if (multiChannel || format == vask::fmt::struct_)
            return sizeOut * structSize;
        return logSaveRestoreProblem("array is not declared as multi-channel", entry);
    }
    // Unequal sizes are only logged; the counts below go by sizeOut.
    if (sizeIn != sizeOut)
        feclogEx(2, "%.64s : input and output array sizes are not equal", entry->name);
    if (multiChannel)
        return sizeOut;
    // Every device has an array of its own: 4 devices with 100 elements each need 400.
    if (isAllowedSaveRestoreTraceArray(entry->formatIn))
        return devices * sizeOut;
    const int header = GetFormatHeaderSize(entry->formatOut);
    if (header <= 0)
        return logSaveRestoreProblem("non-channel array of data type not allowed!", entry);
    // The header is turned into elements and added for each device. With 1024 elements of 4 bytes
    // and a 64-byte header this gives 1024 + 16 = 1040. The lower limit of 1 keeps an element size
    // of 0 from dividing by zero.
    return devices * (sizeOut + header / std::max(1, elementSizeOf(entry->formatOut)));
}

void freeOverloadBuffers(PropertyListStruct* entry)
{
    for (PropertyListStruct* e = entry; e != nullptr; e = e->next) {
        std::free(e->savedValues);
        e->savedValues = nullptr;
        e->savedSize = 0;
    }
}

// Bytes of one slot, 0 for a format without slots.
long long slotBytes(const PropertyListStruct* entry)
{
    const int format = vask::fmt::reduced(entry->formatIn);
    switch (format) {
    case vask::fmt::struct_:
        return GetStructSize(entry->tagIn[0] != '\0' ? entry->tagIn : entry->tagOut);
    case vask::fmt::spectrum:
    case vask::fmt::image:
        // Data and header lie together in a slot: 1024 elements of 4 bytes and a 64-byte header
        // make 4160 bytes, which matches the 1040 elements reserved by bufferElements.
        return static_cast<long long>(entry->sizeIn) * GetFormatSize(format) + GetFormatHeaderSize(format);
    case 568:
    case vask::fmt::mda:
        // With a size of 0, getDataPtrAtIndex returns null for these formats.
        return 0;
    case vask::fmt::string:
        // The slot is the text's pointer in the table at the front of the buffer, not its
        // character area.
        return 8;
    default: {
        const long long size = elementSizeOf(entry->formatOut);
        // For a trace array the slot is one device's whole array: 100 elements of 4 bytes make
        // 400.
        return isTraceArray(entry) ? size * entry->sizeIn : size;
    }
    }
}

// The result refers to the slot without copying it, so a call that fills it writes straight into
// the buffer, which must outlive it.
DTYPE slotData(const PropertyListStruct* entry, void* slot)
{
    DTYPE data{};
    data.elemCount = static_cast<std::uint32_t>(std::max(1, entry->sizeIn));
    data.format = entry->formatIn;
    if (vask::fmt::reduced(entry->formatIn) == vask::fmt::struct_)
        std::memcpy(data.tag, entry->tagIn, sizeof data.tag);
    data.data = slot;
    return data;
}

int slotCount(const PropertyListStruct* entry)
{
    // A trace array has one slot per device: 400 saved elements with a sizeOut of 100 give 4.
    // Other array inputs count as a single slot.
    if (entry->sizeIn > 1)
        return isTraceArray(entry) ? static_cast<int>(entry->savedSize / std::max<std::uint32_t>(1, entry->sizeOut))
                                   : 1;
    if (entry->numDeviceListEntries > 0)
        return entry->numDeviceListEntries;
    int count = static_cast<int>(entry->savedSize);
    // The saved size counts a structure's bytes here, so 960 with a 96-byte structure means 10
    // slots.
    if (vask::fmt::reduced(entry->formatIn) == vask::fmt::struct_)
        count /= std::max(1, GetStructSize(entry->tagIn));
    return count;
}

} // namespace

// Works by exclusion: a code not listed is allowed, so a new format that cannot be saved has to be
// added here.
int isAllowedSaveRestoreFormat(int format)
{
    switch (format) {
    case 523: case 524: case 528: case 529: case 550: case 551: case 568: case 570: case 571: case 575:
    case 579: case 766: case 767:
        return 0;
    default:
        return vask::true_flag;
    }
}

// Excludes more than the check for single values does: 519, for instance, passes there but not
// here. The code is reduced first, so variants of a format share its answer.
int isAllowedSaveRestoreTraceArray(int format)
{
    switch (vask::fmt::reduced(format)) {
    case 519: case 523: case 524: case 528: case 529: case 540: case 550: case 551: case 559:
    case 567: case 568: case 569: case 570: case 571: case 572: case 575: case 579: case 766: case 767:
        return 0;
    default:
        return vask::true_flag;
    }
}

int isAllowedSrFile(int format)
{
    const int code = vask::fmt::reduced(format);
    if (code == vask::fmt::char_)
        return 0;
    // Accepted before the trace array list is consulted, so that list has no say over these three
    // formats.
    if (code == vask::fmt::struct_ || code == vask::fmt::spectrum || code == vask::fmt::image)
        return vask::true_flag;
    return isAllowedSaveRestoreTraceArray(code);
}

int isAllowedSaveRestoreProperty(const ExportListItem* item, const PropertyListStruct* constEntry)
{
    // The check has a lasting effect despite its const parameter: on success it leaves a buffer on
    // the entry, which owns it from then on.
    auto* entry = const_cast<PropertyListStruct*>(constEntry);
    // A buffer means that the property has already passed; a repeated call must not allocate a
    // second one over it.
    if (entry->savedValues != nullptr)
        return vask::true_flag;
    if (entry->sizeIn == 0)
        return logSaveRestoreProblem("no registered input", entry);
    if (entry->sizeOut == 0)
        return logSaveRestoreProblem("no registered output", entry);
    if (entry->formatIn != entry->formatOut)
        return logSaveRestoreProblem("input and output data types do not match", entry);
    if (!isAllowedSaveRestoreFormat(entry->formatOut))
        return logSaveRestoreProblem("not an allowed data type", entry);
    if (isOverloadedWriteProperty(item, entry)) {
        freeOverloadBuffers(entry);
        return logSaveRestoreProblem("overloaded WRITE calls not allowed", entry);
    }
    const long long elements = bufferElements(item, entry);
    if (elements <= 0)
        return 0;
    const long long size = elementSizeOf(entry->formatOut);
    // Zeroed, so slots that the file does not fill start from zero instead of stray memory.
    auto* buffer = static_cast<char*>(std::calloc(static_cast<std::size_t>(elements), static_cast<std::size_t>(size)));
    if (buffer == nullptr)
        return 0;
    if (vask::fmt::reduced(entry->formatOut) == vask::fmt::string) {
        // A table of text pointers, each aiming at its own 256-character area behind the table.
        auto** texts = reinterpret_cast<char**>(buffer);
        // For 3 strings the buffer has 792 bytes: 24 for the pointers, then areas starting at 24,
        // 280 and 536.
        char* area = buffer + elements * static_cast<long long>(sizeof(char*));
        for (long long i = 0; i < elements; ++i)
            texts[i] = area + i * 256;
    }
    entry->savedValues = buffer;
    // This is the number of elements, not bytes; the slot functions multiply it by the element
    // size.
    entry->savedSize = static_cast<std::uint32_t>(elements);
    return vask::true_flag;
}

void registerSaveRestoreProperty(ExportListItem* item, PropertyListStruct* entry)
{
    if (!isAllowedSaveRestoreProperty(item, entry))
        return;
    entry->saveRestore = -1;
    // A failed restore does not end the registration here; addSrPrp decides by the code whether
    // the property is listed.
    const int result = _RestorePropertyValues(item->localName, entry->name, entry->savedValues, entry->formatOut,
                                              static_cast<int>(entry->savedSize), 0);
    addSrPrp(item, entry, result);
}

void addSrPrp(ExportListItem* item, PropertyListStruct* entry, int restoreResult)
{
    // Codes 42 and 59 are kept along with success, but set restorePoint below, so that applying
    // the item reads from the module instead of writing to it.
    if (restoreResult != 0 && restoreResult != 42 && restoreResult != 59)
        return;
    // One item per module and property, so registering again does not make the values apply twice.
    if (getSaveRestoreItem(item, entry) != nullptr)
        return;
    auto* srItem = static_cast<SaveRestoreItem*>(std::calloc(1, sizeof(SaveRestoreItem)));
    if (srItem == nullptr)
        return;
    srItem->module = item;
    srItem->property = entry;
    // The time is handed over once and cleared, so that it cannot pass to the next property. The
    // call must therefore follow its own restore directly.
    srItem->fileTime = lastSaveRestoreFileTime;
    lastSaveRestoreFileTime = 0;
    srItem->restorePoint = restoreResult != 0 ? 1 : 0;
    srItem->next = gSrLst;
    gSrLst = srItem;
}

SaveRestoreItem* getSaveRestoreItem(const ExportListItem* item, const PropertyListStruct* entry)
{
    for (SaveRestoreItem* srItem = gSrLst; srItem != nullptr; srItem = srItem->next)
        if (srItem->module == item && srItem->property == entry)
            return srItem;
    return nullptr;
}

void freeSrPrpList()
{
    SaveRestoreItem* list = gSrLst;
    // The list is detached first: a lookup that starts now finds nothing, while one already under
    // way still walks nodes whose release may be put off.
    gSrLst = nullptr;
    // A module's call left to its thread by a flush may still look its saved values up.
    releaseOrKeepForLeftRuns("the saved values", [list]() mutable {
        while (list != nullptr) {
            SaveRestoreItem* next = list->next;
            std::free(list);
            list = next;
        }
    });
}

const char* getDevNameAtIndex(ExportListItem* item, PropertyListStruct* entry, int index)
{
    // One buffer per thread: the name holds until the same thread calls again, so a caller that
    // needs it longer must copy it.
    thread_local char name[64 + 1];
    name[0] = '\0';
    // The device list of a channel array may not be set yet, and is asked for before the choice
    // below. The property's own list comes first, then the module's devices; an index neither can
    // name, such as 7, becomes "#7".
    if ((entry->arrayType & channelArray) && entry->deviceList == nullptr)
        AssignDeviceListFromProperty(item->localName, entry->name);
    if (entry->deviceList != nullptr && index >= 0 && index < entry->numDeviceListEntries)
        std::snprintf(name, sizeof name, "%.64s", entry->deviceList[index]);
    else if (index >= 0 && index < item->numDevices) {
        // A copy: the module renames its devices from its own threads.
        vask::DeviceNameCopy copy{};
        vask::copyDeviceName(item, index, &copy);
        std::snprintf(name, sizeof name, "%.64s", copy.name);
    }
    if (name[0] == '\0')
        std::snprintf(name, sizeof name, "#%d", index);
    return name;
}

void* getDataPtrAtIndex(const PropertyListStruct* entry, void* buffer, int count, int index)
{
    // A null buffer stands for the property's own saved values, and the count passed in is then
    // ignored.
    if (buffer == nullptr) {
        buffer = entry->savedValues;
        count = static_cast<int>(entry->savedSize);
    }
    const long long slot = slotBytes(entry);
    if (buffer == nullptr || count <= 0 || slot <= 0 || index < 0)
        return nullptr;
    const long long element = vask::fmt::reduced(entry->formatIn) == vask::fmt::string ? 8 : elementSizeOf(entry->formatOut);
    // Only whole slots count: 400 elements of 4 bytes with 400-byte slots allow 1600 / 400 = 4, so
    // indexes 0 to 3 pass and 4 yields null.
    if (index >= count * element / slot)
        return nullptr;
    return static_cast<char*>(buffer) + index * slot;
}

// The module and its save-and-restore property that a call names, with the call's code:
// 86 no such module, 36 no such property, 152 nothing to call for it.
static int saveRestoreTarget(const char* module, const char* property, ExportListItem** item, PropertyListStruct** entry)
{
    *item = getExportListItem(module);
    if (*item == nullptr)
        return 86;
    *entry = GetPropertyListStructEx(module, property, nullptr, lookupSaveRestore);
    if (*entry == nullptr)
        return 36;
    if ((*item)->equipmentFunction == nullptr && (*entry)->handler == nullptr)
        return 152;
    return 0;
}

int acqDefPrpValsFromEqm(const char* module, const char* property, void* buffer, int count, int index)
{
    ExportListItem* item = nullptr;
    PropertyListStruct* entry = nullptr;
    if (const int cc = saveRestoreTarget(module, property, &item, &entry); cc != 0)
        return cc;
    // Null here means an index outside the buffer or a format without slots; the module is then
    // not called. Otherwise its answer goes straight into the slot, in the caller's buffer or in
    // the saved values if that is null.
    void* slot = getDataPtrAtIndex(entry, buffer, count, index);
    if (slot == nullptr)
        return 54;
    DTYPE out = slotData(entry, slot);
    return callEqmFor(item, entry, getDevNameAtIndex(item, entry, index), &out, nullptr, readSaveRestore);
}

void applyStoredPrpValues(ExportListItem* item)
{
    for (SaveRestoreItem* srItem = gSrLst; srItem != nullptr; srItem = srItem->next) {
        PropertyListStruct* entry = srItem->property;
        // Items already applied are passed over, so calling this repeatedly for a module does not
        // send the same values again.
        if (srItem->module != item || srItem->applied || entry->savedValues == nullptr)
            continue;
        const int slots = slotCount(entry);
        for (int i = 0; i < slots; ++i) {
            void* slot = getDataPtrAtIndex(entry, nullptr, 0, i);
            if (slot == nullptr)
                continue;
            const char* device = getDevNameAtIndex(item, entry, i);
            DTYPE data = slotData(entry, slot);
            int result;
            // Nothing was restored for such an item, so the module's present values are read into
            // the buffer to start from.
            if (srItem->restorePoint) {
                result = callEqmFor(item, entry, device, &data, nullptr, readSaveRestore);
                feclogEx(2, "acquire restore point (%.6s)/%.64s[%.64s] : %.32s", item->localName, device,
                         entry->name, cc2str(result));
            } else {
                // The module receives the time kept from the restore with the value, not the time
                // of this call.
                data.timeStamp = static_cast<double>(srItem->fileTime);
                result = callEqmFor(item, entry, device, nullptr, &data, writeSaveRestore);
                feclogEx(2, "restore (%.6s)/%.64s[%.64s] : %.32s", item->localName, device, entry->name,
                         cc2str(result));
            }
            srItem->lastResult = static_cast<std::uint32_t>(result);
        }
        // Set whatever the calls returned, so a failure is not repeated until
        // ApplyStoredPropertyValues clears the mark.
        srItem->applied = 1;
    }
}

int ApplyStoredPropertyValues(const char* module, const char* property)
{
    ExportListItem* item = nullptr;
    PropertyListStruct* entry = nullptr;
    if (const int cc = saveRestoreTarget(module, property, &item, &entry); cc != 0)
        return cc;
    SaveRestoreItem* srItem = getSaveRestoreItem(item, entry);
    if (srItem == nullptr)
        return 54;
    // Values already applied with a last result of 0 are not sent again; after a failure a new
    // attempt is allowed.
    if (srItem->applied && srItem->lastResult == 0)
        return 135;
    srItem->applied = 0;
    // Clearing the mark lets the walk take this item, along with others of the module not yet
    // applied. The 0 returned below says that the walk was made; the codes of its calls are in the
    // log and in lastResult.
    applyStoredPrpValues(item);
    return 0;
}

int writeSrValues(ExportListItem* item, const char* device, const char* property, const DTYPE* in)
{
    if (item == nullptr || property == nullptr || in == nullptr)
        return 20;
    PropertyListStruct* entry = GetPropertyListStructEx(item->localName, property, device, lookupSaveRestore);
    // A property without saved values is no error: there is nothing to keep, and the write counts
    // as handled.
    if (entry == nullptr || entry->savedValues == nullptr)
        return 0;
    const int number = GetDeviceNumberEx(item->localName, device, property);
    const int format = vask::fmt::reduced(entry->formatOut);
    int result = 0;
    int saved = static_cast<int>(entry->savedSize);
    const int slots = number < 0 ? 0 : slotCount(entry);
    void* slot = number < 0 ? nullptr : getDataPtrAtIndex(entry, nullptr, 0, number);
    // A negative device number is caught before it can serve as an index. Text is exempt from the
    // slot count because its rows are counted separately below.
    if (number < 0 || (number >= slots && format != vask::fmt::char_) || slot == nullptr) {
        result = 35;
    } else if (format == vask::fmt::char_) {
        // Rows of text: 800 saved characters with a sizeOut of 80 give 10, so device numbers 0 to
        // 9 are accepted.
        saved = static_cast<int>(entry->savedSize / std::max<std::uint32_t>(1, entry->sizeOut));
        if (number >= saved)
            result = 35;
        else
            result = GetValuesAsStringEx(in, static_cast<char*>(entry->savedValues) +
                                                 static_cast<long long>(number) * entry->sizeOut,
                                         516, static_cast<int>(entry->sizeOut), 0);
    } else if (format == vask::fmt::struct_) {
        if (vask::fmt::reduced(in->format) != vask::fmt::struct_)
            result = 2;
        else if (std::strncmp(in->tag, entry->tagOut, sizeof in->tag) != 0)
            result = 62;
        else
            std::memcpy(slot, in->data, static_cast<std::size_t>(GetStructSize(entry->tagOut)));
        saved = static_cast<int>(entry->sizeOut);
    } else if (format == vask::fmt::spectrum || format == vask::fmt::image) {
        if (vask::fmt::reduced(in->format) != format)
            result = 2;
        else
            std::memcpy(slot, in->data, static_cast<std::size_t>(slotBytes(entry)));
        // Turns elements back into records: 3 devices with 1040 elements of 4 bytes give 12480 /
        // 4160 = 3.
        saved = static_cast<int>(entry->savedSize * GetFormatSize(format) / slotBytes(entry));
    } else {
        const int size = elementSizeOf(format);
        // Device 2 of a trace array with 100 elements starts at 200; with 400 saved, room is 200
        // and length 100. In a channel array of 20, a write of 8 elements from channel 15 has room
        // for 5 and is cut to that.
        const long long start = isTraceArray(entry) ? static_cast<long long>(number) * entry->sizeIn : number;
        const long long room = static_cast<long long>(entry->savedSize) - start;
        const long long length = isTraceArray(entry) ? entry->sizeOut : std::min<long long>(in->elemCount, room);
        result = _GetValuesAsAny(in, static_cast<char*>(entry->savedValues) + start * size, format, size,
                                 static_cast<int>(std::min(length, room)), 0, 0);
    }
    // The save is given the whole buffer, not just the changed slot, and happens only if the copy
    // succeeded, so a refused input does not reach the file.
    if (result == 0)
        result = _SavePropertyValuesEx(item->localName, device, property, entry->savedValues, entry->formatOut, saved, 0);
    if (result != 0)
        feclogEx(2, "save (%.6s)/%.64s[%.64s] values: %.32s", item->localName, device != nullptr ? device : "",
                 property, cc2str(result));
    return result;
}
