/*
 * Builds tagged structure descriptions field by field and then seals them. AddFieldToStruct opens
 * the entry of a tag, creating it if needed, and appends a field while the entry's size and
 * variable-length mark are kept up to date; SealTaggedStruct later fixes size and count. Both work
 * on the shared registry under its lock. A nested structure must be registered before a field can
 * refer to it.
 */
#include <cstring>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "runtime/swaplib_internal.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"

int logStructureEntries = vask::true_flag;

namespace {

constexpr std::size_t tag_width = sizeof(StructRegistryEntry::tag);

// Splits "<tag>name" into nested tag and field name; any other name is both. 136 without '>'.
int splitNestedName(const char* name, char (&nestedTag)[tag_width + 1], const char** fieldName)
{
    *fieldName = name;
    // "<POINT>origin" gives nested tag POINT and field origin, while plain "POINT" serves as both.
    // The caller passes nestedTag zeroed: neither copy below terminates a tag of full width, and
    // longer tags are cut to tag_width.
    if (name[0] != '<') {
        std::strncpy(nestedTag, name, tag_width);
        return vask::cc_success;
    }
    const char* close = std::strchr(name, '>');
    if (close == nullptr)
        return vask::cc_invalid_field;
    const std::size_t length = static_cast<std::size_t>(close - name - 1);
    std::memcpy(nestedTag, name + 1, length < tag_width ? length : tag_width);
    *fieldName = close + 1;
    return vask::cc_success;
}

// Appends one field to an open entry. A refused field leaves the entry as it was.
int addField(StructRegistryEntry* entry, int offset, int count, int format, const char* name)
{
    const char* fieldName = name != nullptr ? name : "";
    char nestedTag[tag_width + 1] = {};
    const bool nested = format == vask::fmt::struct_;
    const StructRegistryEntry* nestedEntry = nullptr;
    if (nested) {
        const int code = splitNestedName(fieldName, nestedTag, &fieldName);
        if (code != vask::cc_success)
            return code;
        // The nested entry is looked up before anything is appended, so an unknown tag leaves the
        // list untouched.
        if ((nestedEntry = findstruct(nestedTag)) == nullptr)
            return vask::cc_illegal_format;
    }
    // An image field holds one image whatever count the caller gave.
    if (512 + vask::fmt::base(format) == vask::fmt::image)
        count = 1;

    const int code = addtostruct(&entry->fields, offset, count, format,
                                 nested ? nestedTag : nullptr, fieldName);
    if (code != vask::cc_success)
        return code;
    // Size and variableLength change only once addtostruct has accepted the field; updating them
    // earlier would break the promise that a refusal changes nothing.
    int growth = 0;
    vask::packedFieldSize(entry->fields, &growth);
    entry->size += growth;
    // The bodies of a nested structure's variable-length fields lie behind all records too.
    if (nested ? nestedEntry->variableLength != 0 : isVariableLengthFormat(format) != 0)
        entry->variableLength = vask::true_flag;
    return code;
}

} // namespace

int AddFieldToStruct(const char* tag, int offset, int count, int format, const char* name)
{
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    StructRegistryEntry* entry = nullptr;
    bool created = false;
    // Nothing needs undoing on this path, and the hold gives the lock back on each return.
    if (const int refused = vask::openEntryForFields(tag, &entry, &created))
        return refused;
    const int code = addField(entry, offset, count, format, name);
    // A refused first field registers no tag: the listings would show an empty structure.
    if (code != vask::cc_success && created)
        vask::discardStructEntry(entry);
    return code;
}

int SealTaggedStruct(const char* tag, int size, int count)
{
    int code;
    StructRegistryEntry* entry = nullptr;
    if (isInvalidStructureTag(tag)) {
        code = vask::cc_invalid_structure_tag;
    } else {
        const vask::StructRegistryHold hold(vask::structRegistryLock());
        if ((entry = findstruct(tag)) == nullptr) {
            code = vask::cc_not_allocated;
        } else {
            // Each field gets a pointer back to its entry before the entry is sealed.
            for (StructFieldEntry* field = entry->fields; field != nullptr; field = field->next)
                field->owner = entry;
            // A fixed-length structure cannot be smaller than its fields: with 20 bytes of fields,
            // size 16 becomes 20 and 24 stays 24. With variable-length fields the caller's size is
            // kept.
            if (!entry->variableLength && size < entry->size)
                size = entry->size;
            code = vask::sealStructEntry(entry, size, count);
        }
    }
    // Logged after the lock is released, and with the size as raised above rather than as passed
    // in.
    if (logStructureEntries)
        feclog("SealTaggedStruct %.16s (size %d bytes, reserved space %d structures) : %.32s",
               tag != nullptr ? tag : "", size, count, cc2str(code));
    return code;
}
