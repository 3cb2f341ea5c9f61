/*
 * Turns one sub-request and its table row into delivery blocks. answerBlocks fills a base delivery
 * with code, format and stamps, gathers one payload of data followed by status text, and lets
 * wirepeer::splitBlocks cut it to the size blockSize chose. No data are converted: they leave in
 * the row's format, cut at most to fewer elements.
 */
#include "test_fec_answer.h"

#include <sys/time.h>

#include <algorithm>
#include <string>

namespace testfec {

namespace {

constexpr std::size_t largestBlock = wirepeer::packetLimit - wirepeer::responseHeaderBytes - wirepeer::deliveryHeaderBytes;
constexpr std::size_t mostBlocks = 0xFFFF;  // numBlks is 16 bits wide
constexpr int defaultWireFormat = 254;     // the caller takes the property's own format and count

std::vector<unsigned char> statusBytes(const std::string& text, int code)
{
    const std::string shown = text.empty() ? "code " + std::to_string(code) : text;
    std::vector<unsigned char> status(wirepeer::statusBytes, 0);
    std::copy_n(shown.begin(), std::min(shown.size(), status.size()), status.begin());
    return status;
}

// The block count must fit numBlks, so a tiny mtu gives way to a large payload: 200000 bytes at
// mtu 1 need (200000 + 65534) / 65535 = 4 bytes a block, which makes 50000 blocks. An mtu of 0 or
// less means the largest block.
std::size_t blockSize(std::int32_t mtu, std::size_t payload)
{
    std::size_t size = mtu > 0 ? std::min(static_cast<std::size_t>(mtu), largestBlock) : largestBlock;
    return std::max(size, (payload + mostBlocks - 1) / mostBlocks);
}

} // namespace

// An interval of 100 ms gives 10 transfers a second and a counter of 600; 0, negative values and
// anything from 1000 ms up give 60.
int initialCounter(std::int32_t intervalMs)
{
    const int perSecond = intervalMs > 0 && intervalMs < 1000 ? 1000 / intervalMs : 1;
    return 60 * perSecond;
}

std::vector<wirepeer::Delivery> answerBlocks(const wirepeer::SubRequest& sub, const Value* row, int unknownCode,
                                             int counter)
{
    wirepeer::Delivery base;
    base.subId = sub.id;
    base.starttime = sub.startTime;
    base.counter = counter;
    timeval now{};
    gettimeofday(&now, nullptr);
    base.tvSec = static_cast<std::int32_t>(now.tv_sec);
    base.tvUsec = static_cast<std::int32_t>(now.tv_usec);

    std::vector<unsigned char> payload;
    int elements = 0;
    if (row == nullptr) {
        base.compCode = unknownCode;
        base.dataFormat = sub.formatOut;
    } else if (row->mismatchCode != 0 && sub.formatOut != row->format && sub.formatOut != defaultWireFormat) {
        base.compCode = row->mismatchCode;
        base.dataFormat = sub.formatOut;
        // Rows hold wire formats, 512 below the library's numbers, so a row of format 3 is
        // proposed as 515.
        base.userStamp = row->format + 512;
        base.sysStamp = row->elements;
    } else {
        base.compCode = row->compCode;
        base.dataFormat = row->format;
        base.statusCode = row->dataStatus;
        base.sysStamp = row->channels;
        base.userStamp = row->channelIndex;
        const bool withData = row->compCode == 0 || (row->compCode & 0x4000) != 0;
        if (withData && row->elements > 0) {
            // With 10 elements in 40 bytes and a sizeOut of 4, the element size is 4 and the first
            // 16 bytes are sent.
            const std::size_t elementSize = row->data.size() / static_cast<std::size_t>(row->elements);
            const bool whole = sub.sizeOut <= 0 || sub.formatOut == defaultWireFormat || row->variableSize;
            elements = whole ? row->elements : std::min(row->elements, static_cast<int>(sub.sizeOut));
            payload.assign(row->data.begin(), row->data.begin() + static_cast<long>(elementSize * elements));
        }
    }
    base.dataSize = base.sizeElements = elements;
    if (base.compCode != 0) {
        // The mask drops the 0x4000 flag from the number shown for an empty status text: 0x4069
        // reads "code 105".
        const std::vector<unsigned char> status =
            statusBytes(row == nullptr ? "nonexistent property" : row->status, base.compCode & 0x3FFF);
        payload.insert(payload.end(), status.begin(), status.end());
        base.statusSize = static_cast<int>(wirepeer::statusBytes);
    }
    return wirepeer::splitBlocks(base, payload, blockSize(sub.mtu, payload.size()));
}

} // namespace testfec
