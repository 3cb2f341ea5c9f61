#ifndef VASK_SRVDBASE_LISTINGS_INTERNAL_H
#define VASK_SRVDBASE_LISTINGS_INTERNAL_H

// What the console listings share: fixed-column lines and the texts of flags and transports.

#include <cstddef>

struct ClnTblEntry;
struct FilterLink;

namespace vask {

// A console line of fields at fixed columns over blanks. A field runs on until a later field
// starts, which cuts it; the line ends after the last field written.
class ColumnLine {
public:
    ColumnLine();
    void put(int column, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Prints the line and starts the next one of blanks.
    void print();

private:
    static constexpr std::size_t width = 255;
    char text_[width + 1];
    std::size_t length_ = 0;
};

// The name of a client's transport bits ("---" for none known).
const char* transportName(int bits);
// A client's address: the peer's address with "|port" for the IPv6 transports, else ":port".
void clientAddress(const ClnTblEntry& client, char* text, std::size_t size);
// Whether a record's module name (6 characters) is the one asked for, any case; none asked
// takes every module.
bool isModuleAsked(const char* recordModule, const char* asked);
const char* trueFalse(int flag);
// The filter line of a history record or alarm-watch entry whose filter is in use.
void printFilter(const char* indent, const FilterLink* filter);
// How long a listing of the contract or client table waits for the tables' hold: a few passes'
// gaps, once per listing.
constexpr int listingWaitTicks = 3;

// Lists (list(index)) under the tables' hold, had within that wait; busy (97) when not had
// (srvdbase_listings_contracts.cpp).
int listUnderTablesHold(int (*list)(int), int index);

} // namespace vask

#endif
