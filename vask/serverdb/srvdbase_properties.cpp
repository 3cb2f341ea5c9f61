/*
 * Registers the properties of a server module and attaches handlers, query functions, thread
 * settings and signals to them. The registration variants end in RegisterPropertyInformationEx,
 * which refreshes an overload of the same layout and access, or builds a new entry, fills it and
 * only then publishes it to the look-ups. A name can have several entries that share one id, so
 * the setters apply their value to the whole name. The module has to be in the export list first.
 * Registrations answer with an id or a negative code, the setters and the register-and-handler
 * calls with 0 or a positive code.
 */
#include "vask/srvdbase_properties.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "srvdbase_neighbours.h"
#include "srvdbase_prpnames.h"
#include "srvdbase_text.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_access.h"
#include "srvdbase_names.h"
#include "vask/srvdbase_redirection.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_thread.h"
#include "vask/srvdbase_devices.h"
#include "runtime/formats.h"

using vask::propertyNameWidth;

namespace {

namespace fmt = vask::fmt;
constexpr int accessRead = 0x1;
constexpr int accessWrite = 0x2;
constexpr int accessIndependent = 0x8000;
constexpr int specialAccessBits = accessHistoryRecord | accessStrictOutput | accessExclusive | accessSaveRestore;
constexpr unsigned largestRowedSize = 65536;
constexpr int longestDescription = 255;
constexpr int queryRowSize = 432;
constexpr int workAreaMargin = 65536;

// The stored id is the public number times 256 plus the name's head value, as createEntry builds
// it: 1283 is 5 * 256 + 3 and gives 5.
int publicId(const PropertyListStruct* entry)
{
    return static_cast<int>((static_cast<unsigned>(entry->id) >> 8) & 0xffff);
}

bool sameTags(const char* a, const char* b)
{
    return std::strncmp(a, b, 16) == 0;
}

// Decides whether a registration describes this same overload. No output type matches an entry of
// output size 0, and the tag counts for structures alone, so a changed tag on another format does
// not make a new overload.
bool matchesOutput(const PropertyListStruct* entry, const DTYPE* out)
{
    if (out == nullptr)
        return entry->sizeOut == 0;
    return entry->sizeOut == out->elemCount && entry->formatOut == out->format &&
           (out->format != fmt::struct_ || sameTags(entry->tagOut, out->tag));
}

bool matchesInput(const PropertyListStruct* entry, const DTYPE* in)
{
    if (in == nullptr)
        return entry->sizeIn == 0;
    return entry->sizeIn == static_cast<std::int32_t>(in->elemCount) && entry->formatIn == in->format &&
           (in->format != fmt::struct_ || sameTags(entry->tagIn, in->tag));
}

// A null description becomes an empty text, and a long one is cut at 255 characters before it is
// parsed into the entry.
void describe(PropertyListStruct* entry, const char* description)
{
    char text[longestDescription + 1] = "";
    if (description != nullptr)
        std::strncat(text, description, longestDescription);
    ParsePropertyDescription(text, entry);
}

// Derives the row layout from sizeOut and arrayType, which must be set before. A two-dimensional
// output of 200 elements with row length 50 gets 4 rows of 50; without a row length it is a single
// row. A one-dimensional output of 65536 elements or more gets 0 and 0.
void setRows(PropertyListStruct* entry, int rowLength)
{
    const bool twoDimensional = (entry->arrayType & vask::array::double_) != 0;
    if (twoDimensional && rowLength > 0) {
        entry->rowSize = static_cast<std::int16_t>(rowLength);
        entry->numRows = static_cast<std::int16_t>(entry->sizeOut / static_cast<unsigned>(rowLength));
    } else if (twoDimensional || entry->sizeOut < largestRowedSize) {
        entry->rowSize = static_cast<std::int16_t>(entry->sizeOut);
        entry->numRows = 1;
    } else {
        entry->rowSize = 0;
        entry->numRows = 0;
    }
}

// A registration again of an existing overload refreshes its layout and description.
int refresh(const char* module, PropertyListStruct* entry, int arrayType, int rowLength, const char* description,
            const char* redirection)
{
    entry->arrayType = static_cast<std::int16_t>(arrayType);
    // A row length of 0 means not given here, so the entry keeps the rows of its earlier
    // registration. The sizes need no update, since the overload was chosen because they match.
    if (rowLength != 0) {
        entry->rowSize = static_cast<std::int16_t>(rowLength);
        entry->numRows = static_cast<std::int16_t>(entry->sizeOut / static_cast<unsigned>(rowLength));
    }
    describe(entry, description);
    // Null leaves an earlier redirection in place; it does not remove it.
    if (redirection != nullptr)
        applyRedirectionInfoToProperty(module, entry, redirection);
    return publicId(entry);
}

// Bytes one answer of this property takes: elements times format size, times structure size for
// structures, plus the format's header. Computed in long long, because a 32-bit product could
// overflow for large structure arrays.
long long transportSize(const PropertyListStruct* entry)
{
    long long structSize = 1;
    if (entry->formatOut == fmt::struct_) {
        const vask::FieldText<16> tag(entry->tagOut);
        const int size = GetStructSize(tag.c_str());
        // An unknown or empty structure must not make the product zero or negative, so it counts
        // as 1.
        structSize = size > 1 ? size : 1;
    }
    return static_cast<long long>(entry->sizeOut) * GetFormatSize(entry->formatOut) * structSize +
           GetFormatHeaderSize(entry->formatOut);
}

// Fills the output side of a new entry. The array type is settled first, because setRows at the
// end reads it back from the entry.
void takeOutput(const ExportListItem* item, PropertyListStruct* entry, const DTYPE* out, int arrayType, int access,
                int rowLength)
{
    entry->sizeOut = out->elemCount;
    entry->formatOut = out->format;
    entry->arrayType = static_cast<std::int16_t>(arrayType);
    if ((arrayType & vask::array::double_) == 0) {
        if (arrayType & vask::array::channel) {
            // In a channel array the elements stand for devices, so the output size sets how many
            // the property has, whatever the module's own device count is.
            entry->numDeviceListEntries = static_cast<std::int32_t>(entry->sizeOut);
            if ((access & accessSaveRestore) && entry->numDeviceListEntries < item->numDevices)
                feclog("%.6s: Save-and-Restore for property %.64s will honor %d channel(s) rather than all %d devices "
                       "due to registration",
                       item->localName, entry->name, entry->numDeviceListEntries, item->numDevices);
        }
        // The type follows the size for outputs that are not two-dimensional: 1 element becomes a
        // scalar even when another type was asked for, and 10 elements get the single-array bit
        // added to the type given.
        if (entry->sizeOut < 2) {
            if (arrayType != vask::array::scalar && arrayType != 0)
                feclog("%.6s: Changing array type for property %.64s from %s to SCALAR due to output size = 1",
                       item->localName, entry->name, GetArrayTypeAsString(arrayType));
            entry->arrayType = vask::array::scalar;
        } else {
            entry->arrayType = static_cast<std::int16_t>(entry->arrayType | vask::array::single);
        }
    }
    // Without a tag the field keeps the zeros it was allocated with.
    if (out->tag[0] != '\0')
        std::memcpy(entry->tagOut, out->tag, sizeof entry->tagOut);
    setRows(entry, rowLength);
}

// Moves the special bits of the access word into fields of their own: exclusive becomes 1 when the
// read bit is set as well and 2 otherwise. What is left must equal storedAccess in
// RegisterPropertyInformationEx, or an identical registration would add a second entry.
void takeSpecialAccess(PropertyListStruct* entry, int access)
{
    if (access & accessExclusive)
        entry->exclusive = (access & accessRead) ? 1 : 2;
    if (access & accessStrictOutput)
        entry->strictOutput = -1;
    entry->access = static_cast<std::int16_t>(access & ~specialAccessBits);
}

// What looks the published entry up by its name: the history's record and the stored values
// (looked up through the entry's access word).
void registerByName(ExportListItem* item, PropertyListStruct* entry, int access)
{
    if (access & accessHistoryRecord)
        registerPropertyHistory(item->localName, entry);
    if (access & accessSaveRestore)
        registerSaveRestoreProperty(item, entry);
}

// Enlarges the work area, when automatic adjustment is on, for two separate needs: the property's
// own answer, and a listing of all the module's properties. The margin comes on top of the needed
// size.
void fitWorkArea(const ExportListItem* item, const PropertyListStruct* entry)
{
    if (!gAutoAdjustWorkAreaSize)
        return;
    const long long size = transportSize(entry);
    if (size > MaxSystemTransportSize)
        adjustWorkAreaSize(static_cast<unsigned>(size + workAreaMargin));
    // A listing takes 432 bytes for each property, so 1000 properties need 432000 bytes, however
    // small their own values are.
    const long long queries = static_cast<long long>(item->numProperties) * queryRowSize;
    if (queries > MaxSystemTransportSize) {
        feclog("adjust work area size to accommodate property information queries");
        adjustWorkAreaSize(static_cast<unsigned>(queries + workAreaMargin));
    }
}

// A new entry with its name, id and access lists, not yet in the table (publishPropertyEntry).
PropertyListStruct* createEntry(ExportListItem* item, const char* property, int head, const PropertyListStruct* existing,
                                int id)
{
    int usersIndex = -1;
    int netsIndex = -1;
    setAclFileInfo(item->localName, &usersIndex, &netsIndex);
    auto* entry = static_cast<PropertyListStruct*>(std::calloc(1, sizeof(PropertyListStruct)));
    // Left before numProperties is raised, so a failed allocation does not change the count or use
    // up an id.
    if (entry == nullptr)
        return nullptr;
    if (std::strlen(property) > propertyNameWidth)
        feclogEx(1, "property %s truncated to %d characters", property, propertyNameWidth);
    vask::copyToField(entry->name, sizeof entry->name, property);
    vask::copyToField(entry->alias, sizeof entry->alias, getAliasFromTable(property));
    // Counted at once: another of the module's threads may register beside this one.
    const int index = __atomic_fetch_add(&item->numProperties, static_cast<std::int16_t>(1), __ATOMIC_RELAXED);
    // The count before this entry serves as the id when the caller gives none (a negative id): the
    // first entry gets 0, the third 2. The atomic add keeps two threads from getting the same
    // number.
    const int publicValue = id >= 0 ? id : index;
    // A further overload takes the id of the name's first entry, even if the caller asked for
    // another one. For a new name, number 2 with head 7 gives 519.
    entry->id = existing != nullptr ? existing->id : publicValue * 256 + head;
    // The overloads before it, whose access list it shares (published ahead of it).
    entry->next = vask::propertyChain(item, head);
    readPropertyAccessLists(item, entry, usersIndex, netsIndex);
    return entry;
}

} // namespace

int queryDeviceNamesFromProperties = 0;
int acquireDeviceNamesFromProperties = 0;

// Returns the public id, 0 or more, or a negative code: -86 for an unknown module, -20 for no
// name, -141 for a refused character, -74 for no memory. It may run beside the serving threads, so
// the steps from createEntry to publishPropertyEntry work on an entry no look-up can reach yet.
int RegisterPropertyInformationEx(const char* module, const char* property, const DTYPE* out, const DTYPE* in,
                                  short access, short arrayType, std::uint16_t rowLength, const char* description,
                                  const PropertyRange* outRange, const PropertyRange* inRange, int id,
                                  const char* redirection)
{
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return -86;
    if (property == nullptr)
        return -20;
    if (!assertNameIsValid(property, propertyNameForbidden, propertyNameWidth))
        return -141;
    vask::noteNamesCompanion(item, property);
    const int head = vask::propertyHead(property);
    // Widened through unsigned, since a plain conversion of a short with bit 0x8000 set would fill
    // the upper bits too.
    const int word = static_cast<std::uint16_t>(access);
    // The stored access word has the special bits taken out: an identical registration again
    // compares equal to it.
    const int storedAccess = static_cast<std::int16_t>(word & ~specialAccessBits);
    PropertyListStruct* existing = vask::nextOfName(vask::propertyChain(item, head), property);
    // Walks the overloads of the name, starting at its first entry, until one agrees in output,
    // input and access. If none does, the registration adds one more overload beside them.
    for (PropertyListStruct* entry = existing; entry != nullptr; entry = vask::nextOfName(entry->next, property)) {
        // Registering a name again takes back an earlier RemoveProperty for the entries walked
        // here.
        entry->removed = 0;
        if (matchesOutput(entry, out) && matchesInput(entry, in) && entry->access == storedAccess)
            return refresh(module, entry, arrayType, rowLength, description, redirection);
    }
    PropertyListStruct* entry = createEntry(item, property, head, existing, id);
    if (entry == nullptr)
        return -74;
    if (out != nullptr)
        takeOutput(item, entry, out, arrayType, word, rowLength);
    else
        entry->formatOut = fmt::null;
    if (in != nullptr) {
        entry->sizeIn = static_cast<std::int32_t>(in->elemCount);
        entry->formatIn = in->format;
        if (in->tag[0] != '\0')
            std::memcpy(entry->tagIn, in->tag, sizeof entry->tagIn);
    } else {
        // sizeIn stays 0 from the allocation, which is what matchesInput looks for when no input
        // type is given.
        entry->formatIn = fmt::null;
    }
    takeSpecialAccess(entry, word);
    describe(entry, description);
    if (redirection != nullptr)
        applyRedirectionInfoToProperty(module, entry, redirection);
    // Set after the description has been parsed, so a range given by the caller stands over
    // whatever the parse put there.
    if (outRange != nullptr)
        entry->range = *outRange;
    if (inRange != nullptr)
        entry->xRange = *inRange;
    vask::takePropertyDevices(item, entry);
    // A module may register beside the server serving it (after its initialisation): the intake
    // and the look-ups find the entry only once it is whole.
    vask::publishPropertyEntry(item, head, entry);
    // Has to follow the publication, because these registrations look the entry up by name.
    registerByName(item, entry, word);
    fitWorkArea(item, entry);
    return publicId(entry);
}

int RegisterPropertyInformation(const char* module, const char* property, const DTYPE* out, const DTYPE* in,
                                short access, short arrayType, std::uint16_t rowLength, const char* description,
                                int id, const char* redirection)
{
    return RegisterPropertyInformationEx(module, property, out, in, access, arrayType, rowLength, description, nullptr,
                                         nullptr, id, redirection);
}

// Short form with one type for both directions: with the write bit in access the input has the
// count and format of the output, otherwise there is no input. Array type 0 leaves the choice to
// takeOutput, so a count of 1 gives a scalar and 10 a single array.
int RegisterPropertyEx(const char* module, const char* property, int count, int format, int access,
                       const char* description, int id)
{
    DTYPE out{};
    out.elemCount = static_cast<std::uint32_t>(count);
    out.format = static_cast<std::int16_t>(format);
    const DTYPE in = out;
    return RegisterPropertyInformationEx(module, property, &out, (access & accessWrite) ? &in : nullptr,
                                         static_cast<short>(access), 0, 0, description, nullptr, nullptr, id, nullptr);
}

int RegisterProperty(const char* module, const char* property, int count, int format, int access,
                     const char* description)
{
    return RegisterPropertyEx(module, property, count, format, access, description, -1);
}

int RegisterPropertyAndHandlerEx(const char* module, PrpHandlerFcn handler, const char* property, const DTYPE* out,
                                 const DTYPE* in, short access, short arrayType, std::uint16_t rowLength,
                                 const char* description, const PropertyRange* outRange,
                                 const PropertyRange* inRange, int id, void* reference)
{
    const int registered = RegisterPropertyInformationEx(module, property, out, in, access, arrayType, rowLength,
                                                         description, outRange, inRange, id, nullptr);
    if (registered < 0) {
        feclogEx(2, "RegisterPropertyAndHandler: RegisterProperty %.64s failed : %.32s", property != nullptr ? property : "(null)",
                 cc2str(-registered));
        // The sign is turned, so that both failures reach the caller as positive codes: a refused
        // name comes back as 141. On success the caller gets 0, not the property's id.
        return -registered;
    }
    const int result = AssignPropertyHandlerEx(module, property, handler, reference);
    if (result != 0)
        feclogEx(2, "RegisterPropertyAndHandler : AssignPropertyHandler(%s,%s) failed : %.32s",
                 module != nullptr ? module : "(null)", property, cc2str(result));
    return result;
}

int RegisterPropertyAndHandler(const char* module, PrpHandlerFcn handler, const char* property, const DTYPE* out,
                               const DTYPE* in, short access, short arrayType, std::uint16_t rowLength,
                               const char* description, const PropertyRange* outRange,
                               const PropertyRange* inRange, int id)
{
    return RegisterPropertyAndHandlerEx(module, handler, property, out, in, access, arrayType, rowLength, description,
                                        outRange, inRange, id, nullptr);
}

// Gives one handler and its reference to the overloads of the name that are not removed; a removed
// one keeps what it had. The outcome is logged in either case, with 86 for an unknown module and
// 161 for an unknown property.
int AssignPropertyHandlerEx(const char* module, const char* property, PrpHandlerFcn handler, void* reference)
{
    ExportListItem* item = getExportListItem(module);
    int result = 0;
    if (item == nullptr) {
        result = 86;
    } else if (property == nullptr || firstPropertyEntry(item, property, false) == nullptr) {
        result = 161;
    } else {
        vask::forEachOfName(item, property, [&](PropertyListStruct* entry) {
            if (entry->removed)
                return;
            entry->handler = handler;
            entry->handlerReference = reference;
        });
        // -1 stands for a property handler, 1 for a module with just its equipment function, 0 for
        // neither. Calls such as RegisterPropertySignalFunction refuse a module while this is 0.
        item->callable = handler != nullptr ? -1 : item->equipmentFunction != nullptr ? 1 : 0;
    }
    feclog("AssignPropertyHandler (eqm %.6s prop %.64s) : %.32s", module != nullptr ? module : "(null)",
           property != nullptr ? property : "(null)", cc2str(result));
    return result;
}

int AssignPropertyHandler(const char* module, const char* property, PrpHandlerFcn handler)
{
    return AssignPropertyHandlerEx(module, property, handler, nullptr);
}

int RemoveProperty(const char* module, const char* property)
{
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return 86;
    // A module with a property query function of its own is refused, with 92.
    if (item->propertyQueryFunction != nullptr || item->xPropertyQueryFunction != nullptr)
        return 92;
    // The entries are marked, not unlinked or freed, so a thread that holds a pointer to one can
    // go on reading it. A null or unknown name still gives 0.
    if (property != nullptr)
        vask::forEachOfName(item, property, [](PropertyListStruct* entry) { entry->removed = -1; });
    return 0;
}

namespace {

// One body for both kinds of query function: slot names the member to set, and Fcn keeps the
// function's type matched to it.
template <typename Fcn>
int registerQueryFunction(const char* module, Fcn fn, int numProperties, Fcn ExportListItem::*slot, const char* label)
{
    ExportListItem* item = getExportListItem(module);
    const int result = item == nullptr ? 86 : 0;
    if (item != nullptr) {
        item->*slot = fn;
        // Replaces the count that registrations have built up, and with it the next automatic id;
        // a registration made later counts on from this number.
        item->numProperties = static_cast<std::int16_t>(numProperties);
    }
    feclog("%.6s Registered %sproperty query function : %.32s", module != nullptr ? module : "(null)", label,
           cc2str(result));
    return result;
}

} // namespace

int RegisterPropertyQueryFunction(const char* module, PrpQueryFcn fn, int numProperties)
{
    return registerQueryFunction(module, fn, numProperties, &ExportListItem::propertyQueryFunction, "");
}

int RegisterXPropertyQueryFunction(const char* module, XPrpQueryFcn fn, int numProperties)
{
    return registerQueryFunction(module, fn, numProperties, &ExportListItem::xPropertyQueryFunction, "(legacy) ");
}

int SetCallPropertyInSeparateThread(const char* module, const char* property, int value)
{
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr || property == nullptr || firstPropertyEntry(item, property, false) == nullptr)
        return 36;
    vask::forEachOfName(item, property, [value](PropertyListStruct* entry) {
        entry->separateThread = static_cast<std::int16_t>(value);
        // This one value also marks the overloads as independent in their access word; other
        // values leave the access word alone.
        if (value == 0x8002)
            entry->access = static_cast<std::int16_t>(entry->access | accessIndependent);
    });
    // A value of 0 does not switch the multi-threaded mode off, since other properties may still
    // depend on it.
    if (value != 0)
        SetUseMultiThreadedEquipmentFunctions(-1);
    return 0;
}

// The answer is the value SetCallPropertyInSeparateThread stored, read from the name's first entry
// alone; that call sets it for all overloads alike. An access word with a bit of 0x30 gives 0
// without a look-up, as does an unknown property.
int callEqmInSeparateThread(const char* module, const char* property, int access)
{
    if (access & 0x30)
        return 0;
    const PropertyListStruct* entry = firstPropertyEntry(getExportListItem(module), property, false);
    return entry != nullptr ? entry->separateThread : 0;
}

int RegisterPropertySignalFunction(const char* module, const char* property, PrpSignalFcn fn, int mask,
                                   void* reference)
{
    ExportListItem* item = getExportListItem(module);
    // A handler or an equipment function has to be registered before the signal function;
    // otherwise the answer is 20.
    if (item == nullptr || !item->callable)
        return 20;
    if (property == nullptr || firstPropertyEntry(item, property, false) == nullptr)
        return 36;
    vask::forEachOfName(item, property, [&](PropertyListStruct* entry) {
        // Mask 0 removes the signal function, whatever fn is.
        entry->signalFunction = mask != 0 ? fn : nullptr;
        entry->signalMask = static_cast<std::uint32_t>(mask);
        entry->signalReference = reference;
    });
    return 0;
}

void sendPrpSignal(const PropertyListStruct* entry, int signal, int argument, int value)
{
    // One common bit is enough: mask 6 lets signal 2 through and stops signal 1. The function
    // receives the stored id, with the head value in its low byte, not the public id that
    // registration returned.
    if (entry != nullptr && entry->signalFunction != nullptr && (entry->signalMask & static_cast<unsigned>(signal)))
        entry->signalFunction(signal, argument, entry->id, value, entry->signalReference);
}
