/*
 * Builds structure layouts in the registry one field at a time, then seals them. fillstruct opens
 * the entry of a tag and, depending on the format, adds a field through addtostruct or closes the
 * entry through sealStructEntry. A new field becomes the list's head and takes its packed offset
 * from the previous head, so fields must arrive in packed order. Once sealed, an entry is refused
 * by openEntryForFields.
 */
#include <cstring>
#include <new>

#include "codes.h"
#include "formats.h"
#include "fixed_text.h"
#include "swaplib_internal.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_strings.h"

namespace {

constexpr std::size_t name_width = sizeof(StructFieldEntry::name);
constexpr int history_base = 56;
constexpr int default_base = 254;
constexpr int log_warn = 1;
constexpr int log_error = 2;

} // namespace

// A variable-length element travels as its header and an 8-byte offset and length.
int vask::packedFieldSize(const StructFieldEntry* field, int* size)
{
    // A fixed-size array has one header in all, but each variable-length element has its own: with
    // 4-byte headers, three such elements take 3 * (4 + 8) = 36 bytes.
    constexpr int variable_element_extra = 8;
    if (field->format == fmt::struct_) {
        const StructRegistryEntry* nested =
            findstruct(FieldText<sizeof field->nestedTag>(field->nestedTag).c_str());
        if (nested == nullptr)
            return cc_illegal_format;
        *size = field->count * nested->size;
    } else if (isVariableLengthFormat(field->format)) {
        *size = field->count * (GetFormatHeaderSize(field->format) + variable_element_extra);
    } else {
        *size = GetFormatHeaderSize(field->format) + field->count * GetFormatSize(field->format);
    }
    return cc_success;
}

int isAllowedStructFormat(int format)
{
    const int base = vask::fmt::base(format);
    return base == history_base || base == default_base ? 0 : vask::true_flag;
}

// The head is the newest field, so the next one starts at its offset plus its packed size: after 8
// bytes at offset 12 comes offset 20. The field is linked only after the checks and the
// allocation, so a refusal leaves the list unchanged. Raising the entry's size is left to the
// caller.
int addtostruct(StructFieldEntry** fields, int nativeOffset, int count, int format,
                const char* nestedTag, const char* name)
{
    if (fields == nullptr)
        return vask::cc_argument_list_error;

    const vask::StructRegistryHold hold(vask::structRegistryLock());
    int packedOffset = 0;
    if (const StructFieldEntry* previous = *fields) {
        int previousSize = 0;
        const int code = vask::packedFieldSize(previous, &previousSize);
        if (code != vask::cc_success)
            return code;
        packedOffset = previous->packedOffset + previousSize;
    }
    if (!isAllowedStructFormat(format)) {
        feclogEx(log_error, "struct format %s is not allowed", GetFormatAsString(format));
        return vask::cc_illegal_format;
    }

    StructFieldEntry* field = new (std::nothrow) StructFieldEntry();
    if (field == nullptr)
        return vask::cc_out_of_local_memory;
    field->packedOffset = packedOffset;
    field->format = format;
    field->count = count;
    field->nativeOffset = nativeOffset;
    vask::copyToField(field->nestedTag, sizeof field->nestedTag, nestedTag);
    if (name != nullptr && std::strlen(name) > name_width)
        feclogEx(log_warn, "struct %.16s field %s truncated to %d characters",
                 vask::FieldText<sizeof field->nestedTag>(field->nestedTag).c_str(), name,
                 static_cast<int>(name_width));
    vask::copyToField(field->name, name_width, name);

    field->next = *fields;
    *fields = field;
    return vask::cc_success;
}

int addKeyToStruct(StructRegistryEntry* entry, const char* key)
{
    if (entry == nullptr || key == nullptr)
        return vask::cc_argument_list_error;
    // One hold covers both the duplicate test and the insertion, so two threads cannot add the
    // same key.
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    if (entry->keys != nullptr && containsStructKey(entry->keys, key))
        return vask::cc_already_assigned;
    StructKeyEntry* added = new (std::nothrow) StructKeyEntry();
    if (added == nullptr)
        return vask::cc_out_of_local_memory;
    vask::copyToField(added->key, sizeof added->key, key);
    added->next = entry->keys;
    entry->keys = added;
    return vask::cc_success;
}

int vask::sealStructEntry(StructRegistryEntry* entry, int recordSize, int count)
{
    entry->recordSize = recordSize;
    entry->reservedCount = count;
    delete[] entry->reservedSpace;
    entry->reservedSpace = nullptr;
    // Widened before multiplying, so a large count cannot overflow int. A product of zero or less
    // makes no space but still seals the entry.
    const long long bytes = static_cast<long long>(count) * recordSize;
    if (bytes > 0) {
        entry->reservedSpace = new (std::nothrow) char[static_cast<std::size_t>(bytes)]();
        if (entry->reservedSpace == nullptr)
            return cc_out_of_local_memory;
    }
    // Set last, so a failed allocation does not seal the entry, although its sizes are already
    // stored.
    entry->sealed = true_flag;
    return cc_success;
}

int vask::openEntryForFields(const char* tag, StructRegistryEntry** entry, bool* created)
{
    if (isInvalidStructureTag(tag))
        return cc_invalid_structure_tag;
    // getTaggedStruct makes an entry exactly when the lookup finds none.
    if (created != nullptr)
        *created = findstruct(tag) == nullptr;
    *entry = getTaggedStruct(tag);
    if (*entry == nullptr)
        return cc_out_of_local_memory;
    if ((*entry)->sealed)
        return cc_tagged_struct_sealed;
    return cc_success;
}

// For an ordinary format, value is the field's native offset. For the null format it is the native
// record size and count the records to reserve: value 24 and count 10 reserve 240 bytes.
int fillstruct(const char* tag, int value, int count, int format)
{
    initControlStructs();
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    StructRegistryEntry* entry = nullptr;
    if (const int refused = vask::openEntryForFields(tag, &entry))
        return refused;

    if (512 + vask::fmt::base(format) != vask::fmt::null) {
        const int code = addtostruct(&entry->fields, value, count, format, nullptr, "");
        if (code == vask::cc_success)
            entry->size += count * GetFormatSize(format);
        return code;
    }
    const int code = vask::sealStructEntry(entry, value, count);
    // An entry still at size 0, such as one without fields, is as large packed as native;
    // _taggedStructSwap then copies it as plain bytes.
    if (code == vask::cc_success && entry->size == 0)
        entry->size = value;
    return code;
}
