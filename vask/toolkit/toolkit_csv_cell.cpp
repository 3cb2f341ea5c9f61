// A text made fit for one CSV cell.
#include "vask/csvlib_text.h"
#include "vask/toolkit.h"

#include <cstring>

// Copies a text into a cell of at most 256 bytes, trims it, and puts it in quotes when it holds a
// comma, blank or tab. The work is done in local buffers and only the result goes to the
// destination, so source and destination may be the same. A nonzero value here turns the added
// quotes off for the whole process.
int _useCsvStringLiteral = 0;

namespace {

constexpr int max_cell_size = 256;

bool needsQuotes(const char* text)
{
    return !_useCsvStringLiteral && text[0] != '"' && std::strpbrk(text, ", \t") != nullptr;
}

std::size_t countQuotes(const char* text)
{
    std::size_t quotes = 0;
    for (; *text != '\0'; ++text)
        quotes += *text == '"';
    return quotes;
}

} // namespace

char* getValidCsvString(char* destination, const char* source, int size, int limit)
{
    if (destination == nullptr || source == nullptr)
        return nullptr;
    if (size < 1)
        return destination;
    if (size > max_cell_size)
        size = max_cell_size;
    const int longest = size - 1;
    // A negative limit takes nothing, and a larger one is cut to what fits beside the terminator.
    const int taken = limit < 0 ? 0 : limit < longest ? limit : longest;

    // A copy first: the source may be the destination, and it stays as it was.
    char text[max_cell_size];
    const std::size_t copied = strnlen(source, static_cast<std::size_t>(taken));
    std::memcpy(text, source, copied);
    text[copied] = '\0';
    strtrm(text);

    char quoted[max_cell_size + 2];
    const char* cell = text;
    if (needsQuotes(text)) {
        // Leaves room for both quotes. With size 10 and limit 20, longest and taken are 9, so 7
        // characters are kept and the quoted text is 9 long.
        const int kept = taken >= longest - 1 ? longest - 2 : taken;
        const std::size_t length = strnlen(text, static_cast<std::size_t>(kept < 0 ? 0 : kept));
        quoted[0] = '"';
        std::memcpy(quoted + 1, text, length);
        quoted[length + 1] = '"';
        quoted[length + 2] = '\0';
        cell = quoted;
    }
    const std::size_t stored = strnlen(cell, static_cast<std::size_t>(longest));
    std::memmove(destination, cell, stored);
    destination[stored] = '\0';
    // A quoted text cut at the limit is closed again.
    if (longest > 2 && stored == static_cast<std::size_t>(longest) && countQuotes(destination) % 2 == 1)
        destination[longest - 1] = '"';
    return destination;
}
