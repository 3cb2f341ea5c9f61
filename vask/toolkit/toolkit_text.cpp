/*
 * Decides how wide a BOOLEAN element is and reads it, tells which compound formats are purely
 * numeric, and turns seconds into calendar text; booleanAt takes its width from booleanIsByte, so
 * both follow one global setting.
 */
#include "toolkit_text.h"

#include <ctime>

#include "vask/srvdbase.h"

namespace vask::text {

bool booleanIsByte(int flag)
{
    return flag == 0 && gMarshallBooleanAsByte;
}

bool booleanAt(const void* data, int index, int flag)
{
    if (booleanIsByte(flag))
        return readAt<std::uint8_t>(data, static_cast<std::size_t>(index)) != 0;
    return readAt<std::int32_t>(data, static_cast<std::size_t>(index) * 4) != 0;
}

bool isCompoundOfNumbers(int code)
{
    switch (code) {
    case 526: case 527: case 530: case 537: case 538: case 539: case 541: case 543: case 546: case 547:
    case 552: case 555: case 560: case 573:
        return true;
    default:
        return false;
    }
}

void calendarText(std::int32_t seconds, char (&text)[26])
{
    const std::time_t time = seconds;
    if (ctime_r(&time, text) == nullptr)
        text[0] = '\0';
    // ctime_r puts its newline at index 24; after a failure index 0 already ends the text.
    text[24] = '\0';
}

} // namespace vask::text
