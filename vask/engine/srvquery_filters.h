#ifndef VASK_SRVQUERY_FILTERS_H
#define VASK_SRVQUERY_FILTERS_H

// The "Filt" properties: one record per item (an alarm definition, a history record), a
// written record setting the filter of the item it names.

#include <cstdint>

struct Contract;

namespace srvquery {

// The items of one "Filt" property, as the alarm and history servers keep them.
class FilterItems {
public:
    virtual ~FilterItems() = default;
    // How many there are; a negative code negated.
    virtual int count() = 0;
    // Reads the written record: the item it names becomes the selected one and text (257 bytes)
    // receives its filter text. 0, or 12 when no item has that index.
    virtual int select(const void* record, char* text) = 0;
    // The selected item's filter text into text (323 bytes), "NONE" without one.
    virtual void currentText(char* text) = 0;
    // Gives the selected item the filter of text in place of its current one: 0 or a code.
    virtual int replace(const char* text) = 0;
    virtual void dumpManifest() = 0;
    // The first n items' records into out.
    virtual void records(void* out, int n) = 0;
};

int filterQuery(Contract* contract, const void* dataIn, void* dataOut, FilterItems& items);

} // namespace srvquery

#endif
