// EqData key-value lists: storing, exact-key lookup, values, keys, deletion with slot
// compaction, the entry limit and the text caps.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavro/eq_data.h"

namespace {

// Exercises an EqData as a list of "key:value" texts kept in numbered slots. The tests write with
// set_val, where a null value deletes, then look at the result from three sides: entry_text reads
// the raw text of a slot, value_of goes through the key lookup, and keys_of takes the whole key
// list. Comparing these views shows both what is stored and where it sits. Slot numbers matter
// because replacing keeps a slot while deleting can move another entry.
std::string entry_text(const EqData& d, int slot)
{
    char buffer[1200];
    d.get_string(slot, buffer, sizeof buffer);
    return buffer;
}

std::string value_of(const EqData& d, const char* key)
{
    // The preset text shows whether get_val wrote anything: "missing:" means it emptied the
    // buffer, "missing:untouched" that it returned without writing.
    char buffer[1200] = "untouched";
    const int found = d.get_val(key, buffer, sizeof buffer);
    return (found == 1 ? "found:" : "missing:") + std::string(buffer);
}

std::vector<std::string> keys_of(const EqData& d)
{
    // Deliberately wrong start values, so the checks notice if get_keys leaves either output
    // unset.
    char** keys = reinterpret_cast<char**>(1);
    int n = -1;
    EXPECT_EQ(d.get_keys(&keys, &n), 1);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.emplace_back(keys[i]);
        // The caller owns the result: each key text is its own array and goes first, then the
        // array of pointers that leads to them.
        delete[] keys[i];
    }
    delete[] keys;
    return out;
}

TEST(EqDataKeyval, StoringOnAnotherTypeStartsAList)
{
    EqData d;
    d.set(42);
    EXPECT_EQ(d.set_val("a", "1"), 1);
    EXPECT_EQ(d.type(), DATA_KEYVAL);
    EXPECT_EQ(d.length(), 1);
    EXPECT_EQ(entry_text(d, 0), "a:1");
    EXPECT_EQ(d.get_char_array(), nullptr);
    EXPECT_EQ(d.find_key("a"), 0);
    EXPECT_EQ(value_of(d, "a"), "found:1");

    // Stored count includes the zero.
    EXPECT_EQ(d.size(0, -1), 60 + 16 + 4);
}

TEST(EqDataKeyval, KeysMatchWhole)
{
    EqData d;
    ASSERT_EQ(d.set_val("temp", "20"), 1);
    // A longer key sharing the prefix is a new entry and does not overwrite "temp".
    ASSERT_EQ(d.set_val("temperature", "300"), 1);
    EXPECT_EQ(d.length(), 2);
    EXPECT_EQ(value_of(d, "temp"), "found:20");
    EXPECT_EQ(value_of(d, "temperature"), "found:300");
    EXPECT_EQ(d.find_key("temp"), 0);
    EXPECT_EQ(d.find_key("temperature"), 1);
    // Neither a shorter prefix nor a near miss may match; the stored key has to end exactly where
    // the searched one does.
    EXPECT_EQ(d.find_key("tem"), -1);
    EXPECT_EQ(d.find_key("temps"), -1);
    EXPECT_EQ(d.find_key(""), -1);
    EXPECT_EQ(d.find_key(nullptr), -1);

    // A longer key is not found through a shorter entry.
    EqData e;
    e.set_val("temp", "20");
    EXPECT_EQ(e.find_key("temperature"), -1);
    EXPECT_EQ(value_of(e, "temperature"), "missing:");

    // Replacing keeps the slot and the count.
    ASSERT_EQ(d.set_val("temp", "21.5"), 1);
    EXPECT_EQ(d.length(), 2);
    EXPECT_EQ(entry_text(d, 0), "temp:21.5");
    EXPECT_EQ(entry_text(d, 1), "temperature:300");
}

TEST(EqDataKeyval, ValuesKeepLaterColonsAndAreCutToTheBuffer)
{
    EqData d;
    d.set_val("url", "http://host:80");
    EXPECT_EQ(value_of(d, "url"), "found:http://host:80");
    d.set_val("empty", "");
    EXPECT_EQ(value_of(d, "empty"), "found:");
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"url", "empty"}));

    d.set_val("k", "abc");
    // Two bytes hold one character and the terminating zero, so "abc" arrives as "a" and the call
    // still reports success.
    char small[2] = {'x', 'x'};
    EXPECT_EQ(d.get_val("k", small, 2), 1);
    EXPECT_STREQ(small, "a");

    // Refused calls leave the buffer alone.
    char buffer[10] = "keep";
    EXPECT_EQ(d.get_val("k", buffer, 0), 0);
    EXPECT_EQ(d.get_val("k", buffer, -5), 0);
    EXPECT_EQ(d.get_val(nullptr, buffer, 10), 0);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(d.get_val("k", nullptr, 10), 0);
    // Unlike the refused calls above, a valid lookup that finds nothing empties the buffer.
    EXPECT_EQ(d.get_val("missing", buffer, 10), 0);
    EXPECT_STREQ(buffer, "");

    EqData other;
    other.set(1.5f);
    std::strcpy(buffer, "keep");
    EXPECT_EQ(other.get_val("k", buffer, 10), 0);
    EXPECT_STREQ(buffer, "keep");
}

TEST(EqDataKeyval, DeletingMovesTheLastEntryIntoTheGap)
{
    EqData d;
    d.set_val("a", "1");
    d.set_val("b", "2");
    d.set_val("c", "3");
    EXPECT_EQ(d.set_val("a", nullptr), 1);
    EXPECT_EQ(d.length(), 2);
    // "c" moves from slot 2 to slot 0 while "b" stays in slot 1. A slot number from find_key is
    // therefore no longer reliable after a deletion.
    EXPECT_EQ(entry_text(d, 0), "c:3");
    EXPECT_EQ(entry_text(d, 1), "b:2");
    EXPECT_EQ(entry_text(d, 2), "");
    EXPECT_EQ(d.find_key("a"), -1);
    EXPECT_EQ(d.find_key("c"), 0);

    // Deleting the last entry moves nothing.
    EXPECT_EQ(d.set_val("b", nullptr), 1);
    EXPECT_EQ(keys_of(d), std::vector<std::string>{"c"});
    EXPECT_EQ(d.set_val("b", nullptr), 0);
    EXPECT_EQ(d.set_val(nullptr, "x"), 0);
    EXPECT_EQ(d.length(), 1);

    // New entries go behind the ones in use.
    d.set_val("d", "4");
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"c", "d"}));

    EqData empty;
    // Nothing is deleted, hence 0, yet the empty value has become a key-value list.
    EXPECT_EQ(empty.set_val("x", nullptr), 0);
    EXPECT_EQ(empty.type(), DATA_KEYVAL);
    EXPECT_EQ(empty.length(), 0);
}

TEST(EqDataKeyval, KeysThatCouldNeverBeFoundAreRefused)
{
    EqData d;
    d.set_val("a", "1");
    // With the first colon as separator, "a:b" with value "2" would be stored as "a:b:2" and read
    // back as key "a" with value "b:2". The existing entry "a" would reveal such a mix-up.
    for (const char* key : {"a:b", "a:", ":", ""}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(d.set_val(key, "2"), 0);
        EXPECT_EQ(d.set_val(key, "3"), 0);
        EXPECT_EQ(d.set_val(key, nullptr), 0);
        EXPECT_EQ(keys_of(d), std::vector<std::string>{"a"});
        EXPECT_EQ(value_of(d, "a"), "found:1");
    }

    // A refused key leaves a value of another type as it was.
    EqData other;
    other.set(42);
    EXPECT_EQ(other.set_val("x:y", "1"), 0);
    EXPECT_EQ(other.type(), DATA_INT);
    EXPECT_EQ(other.get_int(0), 42);
}

TEST(EqDataKeyval, ThousandEntriesAtMost)
{
    EqData d;
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(d.set_val(("key" + std::to_string(i)).c_str(), "v"), 1) << i;
    EXPECT_EQ(d.set_val("one-too-many", "v"), 0);
    EXPECT_EQ(d.length(), 1000);
    EXPECT_EQ(d.find_key("one-too-many"), -1);
    // A full list still replaces and deletes.
    EXPECT_EQ(d.set_val("key999", "last"), 1);
    EXPECT_EQ(value_of(d, "key999"), "found:last");
    // The last entry, key999, moves from slot 999 to slot 0, which leaves 999 entries and makes
    // slot 999 free for "again".
    EXPECT_EQ(d.set_val("key0", nullptr), 1);
    EXPECT_EQ(entry_text(d, 0), "key999:last");
    EXPECT_EQ(d.set_val("again", "v"), 1);
    EXPECT_EQ(d.length(), 1000);
    EXPECT_EQ(d.find_key("again"), 999);

    // A copy owns its own texts.
    EqData copy(d);
    // Clearing the original would release the texts under the copy if the two shared them.
    d.clear_keys();
    EXPECT_EQ(copy.length(), 1000);
    EXPECT_EQ(value_of(copy, "key500"), "found:v");
}

TEST(EqDataKeyval, TextsAreCutTo999Characters)
{
    EqData d;
    const std::string key(200, 'k');
    const std::string value(1000, 'v');
    ASSERT_EQ(d.set_val(key.c_str(), value.c_str()), 1);
    const std::string stored = entry_text(d, 0);
    EXPECT_EQ(stored.size(), 999u);
    // The cap applies to the whole text: 200 key characters, 1 colon and 798 value characters make
    // 999. With the zero that is the 1000 counted by size below.
    EXPECT_EQ(stored, key + ":" + value.substr(0, 798));
    EXPECT_EQ(value_of(d, key.c_str()), "found:" + value.substr(0, 798));
    EXPECT_EQ(d.size(0, -1), 60 + 16 + 1000);

    // A key of 999 characters leaves no room for the value.
    EqData long_key;
    const std::string k999(999, 'x');
    ASSERT_EQ(long_key.set_val(k999.c_str(), "value"), 1);
    // Not even the colon fits, so the stored text is the bare key, and get_keys returns all of it.
    EXPECT_EQ(entry_text(long_key, 0), k999);
    EXPECT_EQ(keys_of(long_key), std::vector<std::string>{k999});
}

TEST(EqDataKeyval, KeysListAndClearing)
{
    EqData d;
    d.set_val("a", "1");
    d.set_val("bc", "2");
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "bc"}));

    d.set_val("d", "3");
    EXPECT_EQ(d.clear_keys(), 1);
    EXPECT_EQ(d.length(), 0);
    EXPECT_EQ(d.find_key("a"), -1);
    char** keys = reinterpret_cast<char**>(1);
    int n = -1;
    // A cleared value is still a list: get_keys succeeds with a null array and a count of 0.
    EXPECT_EQ(d.get_keys(&keys, &n), 1);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(d.set_val("a", "again"), 1);
    EXPECT_EQ(entry_text(d, 0), "a:again");

    EqData floats;
    floats.set(1.0f, 0);
    keys = reinterpret_cast<char**>(1);
    n = 7;
    // On another type the call fails but still resets both outputs, so a caller never holds a
    // stale pointer.
    EXPECT_EQ(floats.get_keys(&keys, &n), 0);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(floats.get_keys(nullptr, &n), 0);
    EXPECT_EQ(floats.clear_keys(), 0);
    EXPECT_EQ(floats.find_key("a"), -1);

    EqData integer;
    integer.set(1);
    EXPECT_EQ(integer.clear_keys(), 0);
    EXPECT_EQ(integer.type(), DATA_INT);
}

TEST(EqDataKeyval, ListFromTheWireIsReadButNotWritten)
{
    // A reply decoded elsewhere: two slots only, one text without ':' and without a zero.
    char first[] = {'x', 'y', 'z'};
    char second[] = "k:v";
    // The first count, 3, covers just the letters; the second, 4, includes the zero. Reading must
    // stop at the count, since "xyz" has no terminator.
    KEYVAL entries[2] = {{{3, first}}, {{4, second}}};
    EqDataBlock block{};
    block.data.type = DATA_KEYVAL;
    block.data.payload.keyval = {2, entries};
    EqData reply(&block, false);

    EXPECT_EQ(reply.find_key("k"), 1);
    // An entry without a colon cannot be looked up, although the key list below shows its whole
    // text.
    EXPECT_EQ(reply.find_key("xyz"), -1);
    EXPECT_EQ(value_of(reply, "k"), "found:v");
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"xyz", "k"}));
    // Writing would put this object's blocks into memory the reply owns.
    EXPECT_EQ(reply.set_val("new", "1"), 0);
    EXPECT_EQ(reply.set_val("k", nullptr), 0);
    EXPECT_EQ(reply.clear_keys(), 0);
    EXPECT_EQ(block.data.payload.keyval.count, 2u);

    // Copied out (a text keeps at most its count - 1 characters), it is an ordinary list.
    EqData copy;
    copy.copy_from(&reply);
    EXPECT_EQ(copy.set_val("new", "1"), 1);
    EXPECT_EQ(keys_of(copy), (std::vector<std::string>{"xy", "k", "new"}));
}

} // namespace
