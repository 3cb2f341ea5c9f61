// Variable-length points of data-pool records made self-contained in their ring entry after
// the module has filled them: an image's frame behind its header, a string table's texts
// behind the table. Each 8-byte slot of a string table holds its text's offset from the
// entry's start, so that the entry means the same once copied to a file and read back.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hstlib_internal.h"
#include "vask/hstlib.h"
#include "vask/syslib_formats.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
constexpr int imageHeader = 188;
constexpr std::size_t slotBytes = 8;

// The entry's new contents, built apart first: the module's texts or frame may lie in the
// very buffer that is about to grow.
bool buildImage(const DTYPE& dout, std::vector<char>& bytes)
{
    const void* element = dout.data;
    const unsigned length = GetFormatBodyBufferSize(element, dout.format);
    const void* frame = GetFormatBodyPtr(element, dout.format);
    bytes.assign(static_cast<const char*>(element), static_cast<const char*>(element) + imageHeader);
    if (frame != nullptr)
        bytes.insert(bytes.end(), static_cast<const char*>(frame), static_cast<const char*>(frame) + length);
    return true;
}

bool buildStrings(const DTYPE& dout, int capacity, std::vector<char>& bytes)
{
    const std::size_t n = dout.elemCount;
    if (n * slotBytes > static_cast<std::size_t>(capacity))
        return false;
    bytes.assign(n * slotBytes, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const char* text = nullptr;
        std::memcpy(&text, static_cast<const char*>(dout.data) + i * slotBytes, sizeof text);
        const std::uint64_t offset = bytes.size();
        std::memcpy(bytes.data() + i * slotBytes, &offset, sizeof offset);
        const std::size_t length = text != nullptr ? std::strlen(text) : 0;
        if (text != nullptr)
            bytes.insert(bytes.end(), text, text + length);
        bytes.push_back('\0');
    }
    return true;
}

bool grow(DataPoolEntry& entry, std::size_t need)
{
    if (static_cast<std::size_t>(entry.capacity) >= need)
        return true;
    void* grown = std::realloc(entry.buffer, need + 4096);
    if (grown == nullptr)
        return false;
    entry.buffer = grown;
    entry.capacity = static_cast<std::int32_t>(need + 4096);
    return true;
}

} // namespace

int rewireDataPool(DTYPE* dout, HistoryRecord* record, int slot)
{
    if (dout == nullptr || record == nullptr || !record->usesDataPool || slot < 0 || slot >= record->depthShort ||
        dout->data == nullptr)
        return 0;
    auto* pool = static_cast<DataPoolEntry*>(record->data);
    DataPoolEntry& entry = pool[slot];
    // Per thread and kept: a pass allocates nothing once the largest point has been seen.
    thread_local std::vector<char> bytes;
    switch (dout->format % 256 + 512) {
    case 567:  // IMAGE
        buildImage(*dout, bytes);
        break;
    case 569:  // STRING
    case 572:  // KEYVALUE
        if (!buildStrings(*dout, entry.capacity, bytes))
            return 0;
        break;
    default:
        return 0;
    }
    if (!grow(pool[record->depthShort], bytes.size()) || !grow(entry, bytes.size()))
        return cc_out_of_server_memory;
    std::memcpy(entry.buffer, bytes.data(), bytes.size());
    entry.size = static_cast<std::int32_t>(bytes.size());
    dout->data = entry.buffer;
    return 0;
}
