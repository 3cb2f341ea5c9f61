/*
 * Keeps the registered structure layouts in one singly linked list, with new entries put at the
 * front. structHdrMark points into that list: entries before it are user-defined and can be
 * flushed, while those from it on stay until everything is freed. Look-ups by tag end in
 * findstructEx, which can also choose among several layouts of one tag by their keys. Each entry
 * owns its fields, keys and reserved space, and freeEntry releases them together. One recursive
 * lock guards the list, so functions that hold it can call each other.
 */
#include <cstdio>
#include <cstring>
#include <new>

#include "codes.h"
#include "formats.h"
#include "fixed_text.h"
#include "swaplib_internal.h"
#include "vask/errlist.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_strings.h"
#include "vask/ttycmd.h"

StructRegistryEntry* structList = nullptr;
StructRegistryEntry* structHdrMark = nullptr;

namespace {

constexpr int tag_width = sizeof(StructRegistryEntry::tag);
constexpr int key_width = sizeof(StructKeyEntry::key);
const char next_layout_key[] = "_NEXT_";

bool isEmpty(const char* text)
{
    return text == nullptr || *text == '\0';
}

bool isAnsweredBy(const StructRegistryEntry* entry, const char* key)
{
    // An entry without keys answers to any key, and a request without a key accepts any entry.
    return entry->keys == nullptr || isEmpty(key) || containsStructKey(entry->keys, key);
}

void freeEntry(StructRegistryEntry* entry)
{
    freeStruct(entry->fields);
    freeStructKeys(entry->keys);
    delete[] entry->reservedSpace;
    delete entry;
}

const StructFieldEntry* findField(const StructRegistryEntry* entry, const char* name)
{
    if (entry == nullptr || name == nullptr)
        return nullptr;
    for (const StructFieldEntry* field = entry->fields; field != nullptr; field = field->next)
        if (strnicmp(field->name, name, tag_width) == 0)
            return field;
    return nullptr;
}

} // namespace

std::recursive_mutex& vask::structRegistryLock()
{
    // Built on first use, so code that runs during static initialization can already lock it. It
    // has to be recursive: getTaggedStruct, for one, calls findstruct while holding it.
    static std::recursive_mutex lock;
    return lock;
}

// Returns the first entry from the front that has the tag and answers to the key, so a newer
// layout hides an older one. The meaning of next depends on key: with "_NEXT_" it is the registry
// entry to start from, otherwise a text that completes the key. The lock ends on return, so a
// caller that goes on reading the entry must hold it too, as GetStructSize does.
StructRegistryEntry* findstructEx(const char* tag, const char* key, const void* next)
{
    if (isEmpty(tag))
        return nullptr;

    const vask::StructRegistryHold hold(vask::structRegistryLock());
    StructRegistryEntry* entry = structList;
    // Declared outside the block below because key may point to it during the whole search.
    char contextKey[key_width + 1];
    if (!isEmpty(key) && key[0] != '/') {
        if (std::strcmp(key, next_layout_key) == 0) {
            // Every further layout of the tag, keyed or not.
            entry = static_cast<StructRegistryEntry*>(const_cast<void*>(next));
            if (entry == nullptr)
                return nullptr;
            key = nullptr;
        } else if (next != nullptr) {
            // For example, key "ABC" with next "XYZ" becomes "/ABC/XYZ". A key that already starts
            // with a slash skips this and is used as it is.
            std::snprintf(contextKey, sizeof contextKey, "/%.32s/%.32s", key,
                          static_cast<const char*>(next));
            key = contextKey;
        }
    }

    for (; entry != nullptr; entry = entry->next) {
        if (std::strncmp(entry->tag, tag, tag_width) != 0 || !isAnsweredBy(entry, key))
            continue;
        // A match without a positive size ends the search with null; older layouts of the same tag
        // are not tried.
        if (entry->size > 0)
            return entry;
        if (vaskDebug || errorDebug) {
            dbglog("findstruct : struct %.16s not properly terminated", tag);
            dbglog("findstructEx: %.32s", cc2str(vask::cc_invalid_structure_size));
        }
        return nullptr;
    }
    return nullptr;
}

StructRegistryEntry* findstruct(const char* tag)
{
    return findstructEx(tag, nullptr);
}

StructRegistryEntry* FindStruct(const char* tag)
{
    return findstruct(tag);
}

StructRegistryEntry* GetStructFromTag(const char* tag)
{
    return findstruct(tag);
}

StructRegistryEntry* GetStructFromTagEx(const char* tag, const char* serverAddress)
{
    // A server address that does not start with a slash is ignored, and the first layout of the
    // tag is returned.
    if (serverAddress == nullptr || serverAddress[0] == '/')
        return findstructEx(tag, serverAddress);
    return findstruct(tag);
}

StructRegistryEntry* getTaggedStruct(const char* tag)
{
    if (tag == nullptr)
        return nullptr;
    // Held over both look-up and insertion, so that two threads cannot each add an entry for the
    // same new tag.
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    if (StructRegistryEntry* entry = findstruct(tag))
        return entry;
    StructRegistryEntry* entry = new (std::nothrow) StructRegistryEntry();
    if (entry == nullptr)
        return nullptr;
    vask::copyToField(entry->tag, tag_width, tag);
    // At the front, the entry lies on the user-defined side of structHdrMark. findstruct returns
    // it only once its size is above zero.
    entry->next = structList;
    structList = entry;
    if (vaskDebug)
        dbglog("getTaggedStruct : New structure tag registered: %s",
               vask::FieldText<tag_width>(entry->tag).c_str());
    return entry;
}

int getFieldFormat(const StructRegistryEntry* entry, const char* name)
{
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    const StructFieldEntry* field = findField(entry, name);
    return field != nullptr ? field->format : vask::fmt::null;
}

// Returns the field's element count, not its bytes, and 0 for an unknown field or a null entry.
int getFieldSize(const StructRegistryEntry* entry, const char* name)
{
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    const StructFieldEntry* field = findField(entry, name);
    return field != nullptr ? field->count : 0;
}

int isInvalidStructureTag(const char* tag)
{
    // The name of a format cannot be a tag, nor can the word that findstructEx reserves for
    // stepping through layouts.
    if (isEmpty(tag) || GetFormatFromString(tag) != vask::fmt::null ||
        std::strcmp(tag, next_layout_key) == 0)
        return vask::true_flag;
    return 0;
}

int GetStructSize(const char* tag)
{
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    const StructRegistryEntry* entry = findstruct(tag);
    return entry != nullptr ? entry->size : 0;
}

int StructIsBlittable(const char* tag)
{
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    const StructRegistryEntry* entry = findstruct(tag);
    return entry != nullptr && !entry->variableLength ? 1 : 0;
}

int GetStructStatus(const char* tag)
{
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    const StructRegistryEntry* entry = findstruct(tag);
    // An entry that has no positive size yet also ends up here, since findstruct does not return
    // it.
    if (entry == nullptr)
        return vask::cc_not_registered;
    return entry->sealed ? vask::cc_success : vask::cc_not_initialized;
}

int containsStructKey(const StructKeyEntry* keys, const char* key)
{
    // A missing list or a missing key means no restriction, so both count as a match.
    if (keys == nullptr || key == nullptr)
        return vask::true_flag;
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    for (; keys != nullptr; keys = keys->next)
        if (strnicmp(keys->key, key, key_width) == 0)
            return vask::true_flag;
    return 0;
}

void freeStruct(StructFieldEntry* fields)
{
    while (fields != nullptr) {
        StructFieldEntry* next = fields->next;
        delete fields;
        fields = next;
    }
}

void freeStructKeys(StructKeyEntry* keys)
{
    while (keys != nullptr) {
        StructKeyEntry* next = keys->next;
        delete keys;
        keys = next;
    }
}

void freeStructList(int all)
{
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    // Entries leave from the front, so without all the loop stops with the marked entry as the new
    // head. If the mark is null, the list is emptied.
    while (structList != nullptr && (all || structList != structHdrMark)) {
        StructRegistryEntry* next = structList->next;
        freeEntry(structList);
        structList = next;
    }
    if (all) {
        structHdrMark = nullptr;
        // These handles are field lists of the entries just released.
        LClientQueryStructStruct = nullptr;
        ClnInfoQueryStructStruct = nullptr;
    }
}

void vask::discardStructEntry(StructRegistryEntry* entry)
{
    const StructRegistryHold hold(structRegistryLock());
    // Walking the links rather than the entries lets the head be unlinked like any other entry. A
    // pointer that is not in the list changes nothing.
    for (StructRegistryEntry** at = &structList; *at != nullptr; at = &(*at)->next) {
        if (*at != entry)
            continue;
        *at = entry->next;
        // The mark moves on to the next entry, so the border between user and system entries
        // survives and never points to freed memory.
        if (structHdrMark == entry)
            structHdrMark = entry->next;
        freeEntry(entry);
        return;
    }
}

void vask::retagStructEntry(StructRegistryEntry* entry, const char* tag)
{
    const StructRegistryHold hold(structRegistryLock());
    // Cleared first, so that no bytes of a longer old tag remain behind a shorter new one.
    std::memset(entry->tag, 0, sizeof entry->tag);
    copyToField(entry->tag, tag_width, tag);
}

void flushStructCache()
{
    freeStructList(0);
}

void markStructRegistry()
{
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    // With B and A in the list, B becomes the mark; adding C gives C, B, A, and flushStructCache
    // then frees only C.
    structHdrMark = structList;
}
