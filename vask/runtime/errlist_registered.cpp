/*
 * Keeps the error codes that a program registers at run time, from 512 up, and finds their records
 * by code. The list at gRegisteredErrors owns the records and is searched directly while there are
 * fewer than ten; from the tenth on, a hash of 103 buckets refers to the same records and answers
 * the lookups. Freeing takes both down and sets the count to zero, so that registration can begin
 * again.
 */
#include <cstdio>
#include <new>

#include "codes.h"
#include "fixed_text.h"
#include "vask/errlist.h"
#include "vask/syslib_strings.h"

ErrTblItem* gRegisteredErrors = nullptr;
int numRegisteredErrors = 0;

namespace {

constexpr int first_registrable_code = 512;
constexpr int xref_bucket_count = 103;
// Below this many codes the list walk is as quick as the hash.
constexpr int xref_threshold = 10;

// A node only points to its record, which the list owns; nodes are chained because several codes
// can share a bucket.
struct XRefNode {
    ErrTblItem* item;
    XRefNode* next;
};

// The cross-reference of the registered codes, built once ten codes are registered.
XRefNode** RegisteredErrorsXRef = nullptr;

int bucketOf(int code)
{
    // The longest int, -2147483648, takes 11 characters and a terminator, so 16 bytes hold any
    // code.
    char text[16];
    std::snprintf(text, sizeof text, "%d", code);
    return static_cast<int>(ElfHash(text) % xref_bucket_count);
}

bool hashIntoBucket(ErrTblItem* item)
{
    XRefNode* node = new (std::nothrow) XRefNode{item, nullptr};
    if (node == nullptr)
        return false;
    XRefNode*& head = RegisteredErrorsXRef[bucketOf(item->code)];
    node->next = head;
    head = node;
    return true;
}

int buildXRef()
{
    RegisteredErrorsXRef = new (std::nothrow) XRefNode*[xref_bucket_count]();
    if (RegisteredErrorsXRef == nullptr)
        return vask::cc_out_of_local_memory;
    for (ErrTblItem* item = gRegisteredErrors; item != nullptr; item = item->next)
        if (!hashIntoBucket(item))
            return vask::cc_out_of_server_memory;
    return vask::cc_success;
}

} // namespace

int RegisterErrorCode(int code, const char* text, const char* longText)
{
    if (code < first_registrable_code)
        return vask::cc_invalid_return_code;

    ErrTblItem* item = new (std::nothrow) ErrTblItem();
    if (item == nullptr)
        return vask::cc_out_of_local_memory;
    item->code = code;
    // One byte less than the field is filled, so the last one stays zero from the
    // value-initialised record: a longer text is cut but still terminated.
    vask::copyToField(item->text, sizeof item->text - 1, text);
    vask::copyToField(item->longText, sizeof item->longText - 1, longText);
    item->next = gRegisteredErrors;
    gRegisteredErrors = item;
    ++numRegisteredErrors;

    if (numRegisteredErrors < xref_threshold)
        return vask::cc_success;
    // The new record is already in the list, so buildXRef hashes it together with the earlier
    // ones; hashing it here as well would enter it twice.
    if (RegisteredErrorsXRef == nullptr)
        return buildXRef();
    return hashIntoBucket(item) ? vask::cc_success : vask::cc_out_of_server_memory;
}

ErrTblItem* getErrTblItem(int code)
{
    if (numRegisteredErrors >= xref_threshold && RegisteredErrorsXRef != nullptr) {
        for (XRefNode* node = RegisteredErrorsXRef[bucketOf(code)]; node != nullptr;
             node = node->next)
            if (node->item->code == code)
                return node->item;
        return nullptr;
    }
    for (ErrTblItem* item = gRegisteredErrors; item != nullptr; item = item->next)
        if (item->code == code)
            return item;
    return nullptr;
}

// Pointers handed out by getErrTblItem dangle after this call.
void freeErrorTable()
{
    if (RegisteredErrorsXRef != nullptr) {
        for (int b = 0; b < xref_bucket_count; ++b) {
            XRefNode* node = RegisteredErrorsXRef[b];
            while (node != nullptr) {
                XRefNode* next = node->next;
                delete node;
                node = next;
            }
        }
        delete[] RegisteredErrorsXRef;
        RegisteredErrorsXRef = nullptr;
    }
    while (gRegisteredErrors != nullptr) {
        ErrTblItem* next = gRegisteredErrors->next;
        delete gRegisteredErrors;
        gRegisteredErrors = next;
    }
    numRegisteredErrors = 0;
}
