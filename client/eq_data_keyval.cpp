// EqData: the "KEYVAL" list of "key:value" texts, one heap block per entry.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "eq_data_layout.h"

namespace {

// Characters of an entry's text within its stored count (a text from the wire need not
// carry a zero).
std::size_t entry_chars(const KEYVAL& entry)
{
    if (entry.text.data == nullptr)
        return 0;
    return strnlen(entry.text.data, std::min(entry.text.count, eq_limits::keyval_text));
}

// Length of the key: the characters before the first ':', or -1 without one.
long key_length(const KEYVAL& entry)
{
    const std::size_t n = entry_chars(entry);
    const void* colon = n > 0 ? std::memchr(entry.text.data, ':', n) : nullptr;
    return colon == nullptr ? -1 : static_cast<const char*>(colon) - entry.text.data;
}

// Keys match whole: a stored "temp" is not the key "temperature".
bool has_key(const KEYVAL& entry, const char* key, std::size_t key_chars)
{
    const long k = key_length(entry);
    return k > 0 && std::size_t(k) == key_chars && std::memcmp(entry.text.data, key, key_chars) == 0;
}

// A new block with "key:value", cut to the entry limit.
Counted<char> new_entry_text(const char* key, const char* value)
{
    const std::size_t wanted = std::strlen(key) + std::strlen(value) + 2;
    const std::size_t bytes = std::min<std::size_t>(eq_limits::keyval_text, wanted);
    char* block = static_cast<char*>(eq_layout::new_element_block(bytes));
    std::snprintf(block, bytes, "%s:%s", key, value);
    return {uint32_t(bytes), block};
}

void release(KEYVAL& entry)
{
    eq_layout::free_element_block(entry.text.data);
    entry.text = {0, nullptr};
}

} // namespace

// Slots at and behind the count are empty in an own list, and absent in a list decoded from
// the wire, so only the entries in use are looked at.
int EqData::find_key(const char* key) const
{
    if (key == nullptr || key[0] == '\0' || type() != DATA_KEYVAL)
        return -1;
    const Counted<KEYVAL>& list = payload().keyval;
    if (list.data == nullptr)
        return -1;
    const std::size_t key_chars = std::strlen(key);
    const uint32_t n = std::min(list.count, eq_limits::keyval);
    for (uint32_t i = 0; i < n; ++i)
        if (has_key(list.data[i], key, key_chars))
            return int(i);
    return -1;
}

int EqData::get_val(const char* key, char* buffer, int size) const
{
    if (buffer == nullptr || key == nullptr || size <= 0 || type() != DATA_KEYVAL)
        return 0;
    const int i = find_key(key);
    if (i < 0) {
        buffer[0] = '\0';
        return 0;
    }
    const KEYVAL& entry = payload().keyval.data[i];
    const std::size_t value_start = std::size_t(key_length(entry)) + 1;
    const std::size_t value_chars = entry_chars(entry) - value_start;
    const std::size_t n = std::min(value_chars, std::size_t(size) - 1);
    std::memcpy(buffer, entry.text.data + value_start, n);
    buffer[n] = '\0';
    return 1;
}

int EqData::get_keys(char*** keys, int* n) const
{
    if (keys != nullptr)
        *keys = nullptr;
    if (n != nullptr)
        *n = 0;
    if (keys == nullptr || n == nullptr || type() != DATA_KEYVAL)
        return 0;
    const Counted<KEYVAL>& list = payload().keyval;
    const uint32_t count = list.data == nullptr ? 0 : std::min(list.count, eq_limits::keyval);
    if (count == 0)
        return 1;
    char** out = new char*[count]();
    try {
        for (uint32_t i = 0; i < count; ++i) {
            // An entry without ':' (only from the wire) has its whole text as key.
            const long k = key_length(list.data[i]);
            const std::size_t chars = k < 0 ? entry_chars(list.data[i]) : std::size_t(k);
            out[i] = new char[chars + 1];
            if (chars > 0)
                std::memcpy(out[i], list.data[i].text.data, chars);
            out[i][chars] = '\0';
        }
    } catch (...) {
        for (uint32_t i = 0; i < count; ++i)
            delete[] out[i];
        delete[] out;
        throw;
    }
    *keys = out;
    *n = int(count);
    return 1;
}

bool EqData::owns_keyval_storage() const
{
    const Counted<KEYVAL>& list = payload().keyval;
    return list.data != nullptr &&
           space_room(list.data) >= std::size_t(eq_limits::keyval) * sizeof(KEYVAL);
}

int EqData::set_val(const char* key, const char* value)
{
    // A key that is empty or holds ':' could never be found again: every store of it would
    // add one more entry until the list is full.
    if (key == nullptr || key[0] == '\0' || std::strchr(key, ':') != nullptr)
        return 0;
    if (type() != DATA_KEYVAL)
        assign_type(DATA_KEYVAL);
    // A list wrapped from a reply lives in memory the XDR layer owns.
    if (!owns_keyval_storage())
        return 0;
    Counted<KEYVAL>& list = payload().keyval;
    const int i = find_key(key);
    if (i < 0) {
        if (value == nullptr || list.count >= eq_limits::keyval)
            return 0;
        list.data[list.count].text = new_entry_text(key, value);
        ++list.count;
        return 1;
    }
    if (value != nullptr) {
        const Counted<char> text = new_entry_text(key, value);
        release(list.data[i]);
        list.data[i].text = text;
        return 1;
    }
    release(list.data[i]);
    const uint32_t last = list.count - 1;
    if (uint32_t(i) != last) {
        list.data[i] = list.data[last];
        list.data[last].text = {0, nullptr};
    }
    list.count = last;
    return 1;
}

int EqData::clear_keys()
{
    if (type() != DATA_KEYVAL || !owns_keyval_storage())
        return 0;
    Counted<KEYVAL>& list = payload().keyval;
    const uint32_t n = std::min(list.count, eq_limits::keyval);
    for (uint32_t i = 0; i < n; ++i)
        release(list.data[i]);
    list.count = 0;
    return 1;
}
