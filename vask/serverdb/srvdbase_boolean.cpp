#include "vask/srvdbase.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

int gMarshallBooleanAsByte = 0;

void SetMarshallBooleanAsByte(int flag)
{
    gMarshallBooleanAsByte = flag;
}

int GetMarshallBooleanAsByte()
{
    return gMarshallBooleanAsByte;
}

void marshallBoolean(void* buffer, int count, int direction)
{
    if (!gMarshallBooleanAsByte || buffer == nullptr || count <= 0)
        return;
    auto* bytes = static_cast<unsigned char*>(buffer);
    if (direction == 0) {
        // Upwards: byte i never reaches a 32-bit value still to be read.
        for (int i = 0; i < count; ++i) {
            std::int32_t value;
            std::memcpy(&value, bytes + 4 * static_cast<std::size_t>(i), sizeof value);
            bytes[i] = value != 0 ? 1 : 0;
        }
        return;
    }
    // Downwards: value i never covers a byte still to be read.
    for (int i = count - 1; i >= 0; --i) {
        const std::int32_t value = bytes[i];
        std::memcpy(bytes + 4 * static_cast<std::size_t>(i), &value, sizeof value);
    }
}
