#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vask/srveng_intake.h"
#include "vask/syslib_formats.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;

// How an element record of a spectrum or image array travels and how the module sees it.
struct RecordForm {
    int wire;    // bytes of a record on the wire: header, data offset, data size
    int header;  // the header's bytes
    int native;  // bytes of the record the module sees: header, count, data pointer
    int shift;   // bytes the data lies further on per element
    int unit;    // bytes per counted value
};

const RecordForm* recordForm(int format)
{
    static const RecordForm spectrum{104, 96, 112, 8, 4};
    static const RecordForm image{196, 188, 200, 4, 1};
    return format == fmt::aspectrum ? &spectrum : format == fmt::aimage ? &image : nullptr;
}

int elementCount(const Contract* contract)
{
    char text[17] = "";
    std::memcpy(text, contract->header.inputTag, 16);
    const long n = std::strtol(text, nullptr, 10);
    return n > 0 ? static_cast<int>(n) : 0;
}

struct WireRecord {
    const unsigned char* header;
    std::int32_t offset, size;
};

// The record's data must lie within the input after the records, and where the module sees
// it within the contract's buffer.
bool readRecord(const RecordForm& form, const unsigned char* data, int length, int k, int i, long long capacity,
                WireRecord* out)
{
    const long long at = static_cast<long long>(form.wire) * i;
    if (at + form.wire > length)
        return false;
    out->header = data + at;
    std::memcpy(&out->offset, data + at + form.header, 4);
    std::memcpy(&out->size, data + at + form.header + 4, 4);
    const long long start = out->offset, size = out->size;
    if (start < static_cast<long long>(form.wire) * k || size < 0 || start + size > length)
        return false;
    return start + static_cast<long long>(form.shift) * k + size <= capacity;
}

int capacityOf(const Contract* contract)
{
    return (contract->inBytes & ~7) + 8;
}

// The strings of a STRING or KEYVALUE input copied to inBuf: as many as its tag names, but no
// more than its bytes hold (each takes one at least), so that the count a sender announces
// commits no memory. The last one may end at the input's end: the buffer's zeroed tail ends it.
int pointAtStrings(Contract* contract, int length)
{
    const int sizeIn = std::max(0, std::min(contract->header.inputSize, length));
    const int k = std::min(elementCount(contract), sizeIn);
    if (contract->inStrings == nullptr && k > 0)
        contract->inStrings = static_cast<char**>(std::calloc(static_cast<std::size_t>(k), sizeof(char*)));
    if (k > 0 && contract->inStrings == nullptr)
        return 74;
    int at = 0, parsed = 0;
    while (parsed < k && at < sizeIn) {
        contract->inStrings[parsed++] = reinterpret_cast<char*>(contract->inBuf + at);
        const void* end = std::memchr(contract->inBuf + at, 0, static_cast<std::size_t>(sizeIn - at));
        if (end == nullptr)
            break;
        at = static_cast<int>(static_cast<const unsigned char*>(end) - contract->inBuf) + 1;
    }
    contract->nInStrings = parsed;
    return 0;
}

} // namespace

int prepArrayInput(Contract* contract, const unsigned char* data, int length)
{
    if (contract->inBuf == nullptr || data == nullptr || length < 0 || length > contract->inBytes)
        return 30;
    const int format = 512 + contract->header.inputFormat;
    const RecordForm* form = recordForm(format);
    if (form == nullptr) {
        std::memcpy(contract->inBuf, data, static_cast<std::size_t>(length));
        if (format == fmt::string || format == fmt::keyvalue)
            return pointAtStrings(contract, length);
        return 0;
    }
    const int k = elementCount(contract);
    const long long capacity = capacityOf(contract);
    if (static_cast<long long>(form->native) * k > capacity)
        return 30;
    for (int i = 0; i < k; ++i) {
        WireRecord r{};
        if (!readRecord(*form, data, length, k, i, capacity, &r))
            return 30;
        unsigned char* native = contract->inBuf + static_cast<long long>(form->native) * i;
        unsigned char* body = contract->inBuf + r.offset + static_cast<long long>(form->shift) * k;
        std::memcpy(native, r.header, static_cast<std::size_t>(form->header));
        const std::int32_t count = r.size / form->unit;
        std::memcpy(native + form->header, &count, sizeof count);
        std::memmove(body, data + r.offset, static_cast<std::size_t>(r.size));
        void* pointer = body;
        std::memcpy(native + form->native - sizeof pointer, &pointer, sizeof pointer);
    }
    return 0;
}

int cmpArrayInput(const Contract* contract, const unsigned char* data, int length)
{
    if (contract->inBuf == nullptr || data == nullptr)
        return -1;
    const int format = 512 + contract->header.inputFormat;
    const RecordForm* form = recordForm(format);
    if (form == nullptr)
        return length == contract->inBytes && std::memcmp(contract->inBuf, data, static_cast<std::size_t>(length)) == 0
                   ? 0
                   : -1;
    const int k = elementCount(contract);
    for (int i = 0; i < k; ++i) {
        WireRecord r{};
        if (!readRecord(*form, data, length, k, i, capacityOf(contract), &r))
            return -1;
        const unsigned char* native = contract->inBuf + static_cast<long long>(form->native) * i;
        std::int32_t count = 0;
        std::memcpy(&count, native + form->header, sizeof count);
        void* body = nullptr;
        std::memcpy(&body, native + form->native - sizeof body, sizeof body);
        if (std::memcmp(native, r.header, static_cast<std::size_t>(form->header)) != 0 || count != r.size / form->unit ||
            std::memcmp(body, data + r.offset, static_cast<std::size_t>(count) * form->unit) != 0)
            return -1;
    }
    return 0;
}
