/*
 * Keeps a doubly linked list of untyped data pointers with one cursor stored in the list itself.
 * Each node records whether the list owns its data, and removal and deletion free only owned data.
 * The cursor starts out null, so a walk must first go to the first or last node and then step with
 * the getters. Two walks over one list at the same time would disturb each other's cursor.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vask/dbtools_xml.h"
#include "vask/syslib_log.h"

namespace {

// The zero-filled node already has a null next, which ends forward walks. On failure the list is
// unchanged and data still belongs to the caller.
XMLListNode* append(XMLList* list, void* data, int owned)
{
    auto* node = static_cast<XMLListNode*>(std::calloc(1, sizeof(XMLListNode)));
    if (node == nullptr)
        return nullptr;
    node->data = data;
    node->owned = owned;
    node->previous = list->last;
    if (list->last != nullptr)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    ++list->count;
    return node;
}

} // namespace

XMLList* XMLListCreate()
{
    return static_cast<XMLList*>(std::calloc(1, sizeof(XMLList)));
}

// The pointer is borrowed: the list does not free it, so the data must outlive its use through the
// list.
int XMLListAdd(XMLList* list, void* data)
{
    if (list == nullptr) {
        feclogEx(1, "XMLListAdd error: list not yet created");
        return -1;
    }
    if (append(list, data, 0) == nullptr) {
        feclogEx(2, "XMLListAdd error: malloc failed");
        return -1;
    }
    return 0;
}

void* XMLListAddCopy(XMLList* list, const void* data, int size)
{
    if (list == nullptr || data == nullptr || size < 0)
        return nullptr;
    // Size 0 still asks for one byte, so a null here can only mean that memory ran out.
    void* copy = std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1);
    // If only the node fails, the copy is not linked yet and is freed here; if the copy itself
    // failed, free gets null and does nothing.
    if (copy == nullptr || append(list, copy, 1) == nullptr) {
        std::free(copy);
        std::printf("XMLListAddCopy error: malloc failed\n");
        return nullptr;
    }
    std::memcpy(copy, data, static_cast<std::size_t>(size));
    return copy;
}

void XMLListGoToFirst(XMLList* list)
{
    if (list != nullptr)
        list->current = list->first;
}

void XMLListGoToLast(XMLList* list)
{
    if (list != nullptr)
        list->current = list->last;
}

// Hands out the cursor's data and then moves on. Past the last node the cursor is null until a
// GoTo call sets it again.
void* XMLListGetNext(XMLList* list)
{
    if (list == nullptr || list->current == nullptr)
        return nullptr;
    void* data = list->current->data;
    list->current = list->current->next;
    return data;
}

void* XMLListGetPrevious(XMLList* list)
{
    if (list == nullptr || list->current == nullptr)
        return nullptr;
    void* data = list->current->data;
    list->current = list->current->previous;
    return data;
}

// Asks about the node after the cursor's: on the last node the answer is 0, while XMLListGetNext
// would still return that node's data.
int XMLListHasNext(const XMLList* list)
{
    return list != nullptr && list->current != nullptr && list->current->next != nullptr ? -1 : 0;
}

int XMLListHasPrevious(const XMLList* list)
{
    return list != nullptr && list->current != nullptr && list->current->previous != nullptr ? -1 : 0;
}

// After XMLListGetNext the cursor is already one node past the data returned, and that later node
// is the one removed. The cursor then becomes null, so a walk has to be started again.
void XMLListRemoveCurrent(XMLList* list)
{
    if (list == nullptr || list->current == nullptr)
        return;
    XMLListNode* node = list->current;
    if (node->previous != nullptr)
        node->previous->next = node->next;
    else
        list->first = node->next;
    if (node->next != nullptr)
        node->next->previous = node->previous;
    else
        list->last = node->previous;
    if (node->owned)
        std::free(node->data);
    std::free(node);
    --list->count;
    list->current = nullptr;
}

void XMLListDelete(XMLList* list)
{
    if (list == nullptr)
        return;
    for (XMLListNode* node = list->first; node != nullptr;) {
        // The link is read before its node is freed.
        XMLListNode* next = node->next;
        if (node->owned)
            std::free(node->data);
        std::free(node);
        node = next;
    }
    std::free(list);
}
