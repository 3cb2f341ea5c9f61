/*
 * Lets a write request replace a row's stored bytes and element count, once its format, size and
 * access have passed.
 */
#include "test_fec_writes.h"

namespace testfec {

namespace {

constexpr int writeAccess = 0x2;

} // namespace

bool keepWrite(Value& row, const wirepeer::RequestPart& part)
{
    const wirepeer::SubRequest& sub = part.sub;
    if ((sub.access & writeAccess) == 0 || sub.sizeIn <= 0 || sub.formatIn != row.format || row.compCode != 0 ||
        row.elements <= 0 || sub.numBlks > 1)
        return false;
    // Size per element follows from the row's present contents: 24 bytes in 2 elements give 12.
    const std::size_t elementSize = row.data.size() / static_cast<std::size_t>(row.elements);
    const std::size_t bytes = elementSize * static_cast<std::size_t>(sub.sizeIn);
    if (elementSize == 0 || part.data.size() < bytes)
        return false;
    row.data.assign(part.data.begin(), part.data.begin() + static_cast<long>(bytes));
    row.elements = sub.sizeIn;
    return true;
}

} // namespace testfec
