// One element read back from its single-value text, or an array from a file of raw elements.
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "toolkit_text.h"
#include "vask/csvlib_text.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/toolkit.h"

namespace {

using vask::text::writeAt;

constexpr int default_char_width = 255;
constexpr std::size_t string_buffer_size = 256;
using namespace vask::codes;

bool isNameWithNumbersFormat(int code)
{
    switch (code) {
    case 522: case 532: case 533: case 534: case 535: case 549: case 553: case 554: case 556: case 557:
    case 566: case 574:
        return true;
    default:
        return false;
    }
}

// The name field of width characters: the text cut to it, the rest cleared.
void storeName(char* field, std::size_t width, const char* text)
{
    std::strncpy(field, text, width);
}

// Cuts the number after the last blank off text and returns it; null when text has no blank.
// Only a blank separates (a tab does not).
char* cutTrailingNumber(char* text)
{
    char* blank = std::strrchr(text, ' ');
    if (blank == nullptr)
        return nullptr;
    *blank = '\0';
    return blank + 1;
}

template <typename T>
void storeTrailingNumber(char* text, char* element, std::size_t offset)
{
    if (char* number = cutTrailingNumber(text)) {
        if constexpr (std::is_floating_point<T>::value)
            writeAt<T>(element, offset, static_cast<T>(std::strtod(number, nullptr)));
        else
            writeAt<T>(element, offset, static_cast<T>(std::strtol(number, nullptr, 0)));
    }
}

// A name followed by numbers, read from the end of a copy of the text.
void parseNameWithNumbers(char* element, const char* text, int code)
{
    std::string copy(text);
    char* rest = copy.data();
    const std::size_t size = static_cast<std::size_t>(GetFormatSize(code));
    std::size_t nameWidth = 16;
    switch (code) {
    case 522:
        storeTrailingNumber<std::int32_t>(rest, element, 20);
        storeTrailingNumber<float>(rest, element, 16);  // untrimmed: two blanks leave the float 0
        break;
    case 554:
        storeTrailingNumber<std::int32_t>(rest, element, 20);
        rest = strtrm(rest);
        storeTrailingNumber<std::int32_t>(rest, element, 16);
        break;
    case 553: case 556: case 557:
        nameWidth = size - 16;
        storeTrailingNumber<double>(rest, element, size - 8);
        rest = strtrm(rest);
        storeTrailingNumber<double>(rest, element, size - 16);
        break;
    case 566: case 574:
        nameWidth = 64;
        storeTrailingNumber<double>(rest, element, 64);
        break;
    default:  // the names with one integer
        nameWidth = size - 4;
        storeTrailingNumber<std::int32_t>(rest, element, nameWidth);
        break;
    }
    storeName(element, nameWidth, rest);
}

// The members of a compound format of plain numbers in their stored order, each read where
// the previous one ended.
void parseMembers(char* element, const char* text, int code)
{
    int offset = 0;
    int memberFormat = 0;
    for (int member = 0; getFieldInFormat(code, nullptr, nullptr, member, &offset, &memberFormat) == 0; ++member) {
        char* end = nullptr;
        const auto at = static_cast<std::size_t>(offset);
        switch (vask::fmt::reduced(memberFormat)) {
        case 515:
            writeAt<std::int32_t>(element, at, static_cast<std::int32_t>(std::strtol(text, &end, 0)));
            break;
        case 517:
            writeAt<float>(element, at, static_cast<float>(std::strtod(text, &end)));
            break;
        case 512:
            writeAt<double>(element, at, std::strtod(text, &end));
            break;
        default:
            return;
        }
        text = end;
    }
}

// USTRING: integer, float, float, time in seconds, then the text after the blanks.
void parseUString(char* element, const char* text)
{
    char* end = nullptr;
    writeAt<std::int32_t>(element, 0, static_cast<std::int32_t>(std::strtol(text, &end, 0)));
    writeAt<float>(element, 4, static_cast<float>(std::strtod(end, &end)));
    writeAt<float>(element, 8, static_cast<float>(std::strtod(end, &end)));
    writeAt<std::int32_t>(element, 12, static_cast<std::int32_t>(std::strtol(end, &end, 0)));
    while (*end == ' ')
        ++end;
    storeName(element + 16, 80, end);
}

int parseString(void* data, const char* text, int index)
{
    char* target = vask::text::readAt<char*>(data, static_cast<std::size_t>(index) * sizeof(char*));
    if (target == nullptr)
        return vask::cc_not_allocated;
    std::size_t length = std::strlen(text);
    if (length >= string_buffer_size) {
        msglog(cc_string_too_long, "stingToDataValue: truncating string value to %d chars",
               static_cast<int>(string_buffer_size));
        length = string_buffer_size - 1;
    }
    std::memcpy(target, text, length);
    target[length] = '\0';
    return vask::cc_success;
}

// Unsigned values are written "%u": read with base prefixes, the low bits kept, so the whole
// range comes back.
template <typename T>
int storeUnsigned(char* element, const char* text)
{
    writeAt<T>(element, 0, static_cast<T>(std::strtoull(text, nullptr, 0)));
    return 0;
}

// count raw elements from the file at path into element index on: 0, 42, 103 or 21.
int loadFromFile(char* at, const char* path, int code, int count)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return cc_no_such_file;
    const auto bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(GetFormatSize(code));
    struct stat status;
    int result = vask::cc_success;
    if (fstat(fileno(file), &status) != 0 || static_cast<std::size_t>(status.st_size) != bytes)
        result = vask::cc_invalid_data;
    else if (std::fread(at, 1, bytes, file) != bytes)
        result = cc_file_error;
    std::fclose(file);
    return result;
}

} // namespace

int stringToDataValue(void* data, const char* text, int index, int format, const char*, int count, int flag)
{
    if (data == nullptr)
        return vask::cc_not_allocated;
    if (text == nullptr || index < 0)
        return vask::cc_argument_list_error;
    const int code = vask::fmt::reduced(format);
    const bool byteBoolean = code == 545 && vask::text::booleanIsByte(flag);
    const std::size_t elementSize = byteBoolean ? 1 : static_cast<std::size_t>(GetFormatSize(code));
    char* element = static_cast<char*>(data) + static_cast<std::size_t>(index) * elementSize;

    if (text[0] == '<' && count > 1 && isAllowedSrFile(format)) {
        const int result = loadFromFile(element, text + 1, code, count);
        // The narrowing runs whatever the read gave.
        if (code == 545 && flag == 0)
            marshallBoolean(element, count, 0);
        return result;
    }
    switch (code) {
    case 512:
        writeAt<double>(element, 0, std::strtod(text, nullptr));
        return 0;
    case 517:
        writeAt<float>(element, 0, static_cast<float>(std::strtod(text, nullptr)));
        return 0;
    case 513:
        writeAt<std::int16_t>(element, 0, static_cast<std::int16_t>(std::strtol(text, nullptr, 0)));
        return 0;
    case 515:
        writeAt<std::int32_t>(element, 0, static_cast<std::int32_t>(std::strtol(text, nullptr, 0)));
        return 0;
    case 518:
        writeAt<std::int64_t>(element, 0, static_cast<std::int64_t>(std::strtoll(text, nullptr, 0)));
        return 0;
    case 514:
        writeAt<std::uint8_t>(element, 0, static_cast<std::uint8_t>(std::strtol(text, nullptr, 10)));
        return 0;
    case 576:
        return storeUnsigned<std::uint16_t>(element, text);
    case 577:
        return storeUnsigned<std::uint32_t>(element, text);
    case 578:
        return storeUnsigned<std::uint64_t>(element, text);
    case 545: {
        const bool yes = strcasecmp(text, "true") == 0;
        if (byteBoolean)
            writeAt<std::uint8_t>(element, 0, yes ? 1 : 0);
        else
            writeAt<std::int32_t>(element, 0, yes ? -1 : 0);
        return 0;
    }
    case vask::fmt::char_: {
        const std::size_t width = static_cast<std::size_t>(count < 1 ? default_char_width : count);
        const std::size_t length = strnlen(text, width);
        std::memcpy(element, text, length);
        if (length < width)
            element[length] = '\0';
        return 0;
    }
    case 520: case 521: case 525: case 531: case 548:
        storeName(element, elementSize, text);
        return 0;
    case 536:
        parseUString(element, text);
        return 0;
    case vask::fmt::string:
        return parseString(data, text, index);
    default:
        break;
    }
    if (isNameWithNumbersFormat(code)) {
        parseNameWithNumbers(element, text, code);
        return 0;
    }
    if (vask::text::isCompoundOfNumbers(code)) {
        parseMembers(element, text, code);
        return 0;
    }
    return vask::cc_illegal_format;
}

int StringToDataValue(void* data, const char* text, int index, int format, const char* unused, int count)
{
    return stringToDataValue(data, text, index, format, unused, count, 0);
}
