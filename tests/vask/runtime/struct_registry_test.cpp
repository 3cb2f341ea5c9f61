/*
 * Checks how record layouts are defined, sealed, refused and looked up in the structure registry.
 * The registry is one global list starting at structList with the newest entry in front, and the
 * fields of an entry are linked newest first as well. A layout grows field by field until it is
 * sealed; lookups walk the list by tag and, if given, by a server key, so the order of entries
 * decides which of several layouts with one tag is found. Some tests therefore link an entry in by
 * hand to fix that order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry_fixture.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"

namespace {

// The stored name may fill its array without a terminator, so the length is bounded by the array
// size.
std::string fieldName(const StructFieldEntry* field)
{
    return std::string(field->name, strnlen(field->name, sizeof field->name));
}

// The fields in the order of addition.
std::vector<const StructFieldEntry*> fieldsOf(const StructRegistryEntry* entry)
{
    std::vector<const StructFieldEntry*> fields;
    // New fields are linked in at the head, so putting each one at the front of the vector turns
    // the order round.
    for (const StructFieldEntry* f = entry->fields; f != nullptr; f = f->next)
        fields.insert(fields.begin(), f);
    return fields;
}

TEST_F(Registry, FieldsArePackedWithoutGapsInOrderOfAddition)
{
    // The status moves from 160 for an unknown tag through 152 for one with fields that is still
    // open to 0 once it is sealed.
    EXPECT_EQ(GetStructStatus("Three"), 160);
    defineThreeFields("Three");
    EXPECT_EQ(GetStructStatus("Three"), 152);
    const StructRegistryEntry* entry = findstruct("Three");
    ASSERT_NE(entry, nullptr);
    const std::vector<const StructFieldEntry*> fields = fieldsOf(entry);
    ASSERT_EQ(fields.size(), 3u);
    // Packed offsets add up the sizes before them: 0, then 4 behind the 4-byte field, then 6
    // behind the 2-byte one. Native offsets may leave gaps, as the 16 of "third" does.
    const struct { const char* name; int format; int packed; int native; } expected[] = {
        {"first", 515, 0, 0}, {"second", 513, 4, 4}, {"third", 512, 6, 16}};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(fieldName(fields[i]), expected[i].name);
        EXPECT_EQ(fields[i]->format, expected[i].format);
        EXPECT_EQ(fields[i]->packedOffset, expected[i].packed) << i;
        EXPECT_EQ(fields[i]->nativeOffset, expected[i].native) << i;
        EXPECT_EQ(fields[i]->count, 1);
        // Fields have no owner while the structure is open; sealing sets it, as checked further
        // down.
        EXPECT_EQ(fields[i]->owner, nullptr);
    }
    EXPECT_EQ(GetStructSize("Three"), 14);
    EXPECT_EQ(StructIsBlittable("Three"), 1);

    ASSERT_EQ(SealTaggedStruct("Three", 8, 3), 0);  // raised to the packed size
    EXPECT_EQ(GetStructStatus("Three"), 0);
    EXPECT_EQ(entry->recordSize, 14);
    // Three records of 14 bytes are reserved, so 42 bytes must exist and read as zero.
    EXPECT_EQ(entry->reservedCount, 3);
    ASSERT_NE(entry->reservedSpace, nullptr);
    for (int i = 0; i < 3 * 14; ++i)
        EXPECT_EQ(entry->reservedSpace[i], 0);
    for (const StructFieldEntry* f : fields)
        EXPECT_EQ(f->owner, entry);
    // A sealed structure takes no more fields. Code 40 must come without any change to the size,
    // since records of the old size are already reserved.
    EXPECT_EQ(AddFieldToStruct("Three", 24, 1, 515, "late"), 40);
    EXPECT_EQ(GetStructSize("Three"), 14);
}

TEST_F(Registry, PackedSizesByKindOfField)
{
    ASSERT_EQ(AddFieldToStruct("Inner", 0, 2, 515, "pair"), 0);  // 8 bytes
    // The packed size runs through 104, 128, 544, 740, 764, 772 and 836. Format 540 has one header
    // for all its elements, whereas 570 repeats the header for each: 4 * 104 = 416.
    const struct { int count; int format; const char* name; int grows; } cases[] = {
        {2, 540, "spec", 96 + 2 * 4},        // header + count × element
        {3, 569, "text", 3 * 8},             // variable: count × (header + 8)
        {4, 570, "aspec", 4 * (96 + 8)},
        {5, 567, "image", 188 + 8},          // an IMAGE field counts one element
        {3, 519, "<Inner>nested", 3 * 8},    // nested records
        {1, 519, "Inner", 8},                // the name is the nested tag too
        {4, 521, "names", 4 * 16},
    };
    // Serves both as the native offset passed in and as the packed offset expected for the next
    // field.
    int size = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(AddFieldToStruct("Kinds", size, c.count, c.format, c.name), 0) << c.name;
        const StructRegistryEntry* entry = findstruct("Kinds");
        ASSERT_NE(entry, nullptr);
        // The head of the field list is the field just added, so its offset must be the size
        // before this round.
        EXPECT_EQ(entry->fields->packedOffset, size) << c.name;
        size += c.grows;
        EXPECT_EQ(GetStructSize("Kinds"), size) << c.name;
    }
    const StructRegistryEntry* entry = findstruct("Kinds");
    // The field was added with count 5, but the stored count is 1, in line with the 8 bytes it
    // adds behind the header.
    EXPECT_EQ(getFieldSize(entry, "IMAGE"), 1);
    EXPECT_EQ(std::string(fieldsOf(entry)[4]->nestedTag), "Inner");
    EXPECT_EQ(fieldName(fieldsOf(entry)[4]), "nested");
    EXPECT_EQ(StructIsBlittable("Kinds"), 0);
    EXPECT_EQ(entry->variableLength, -1);

    // A variable-length structure keeps the record size it is sealed with.
    ASSERT_EQ(SealTaggedStruct("Kinds", 40, 1), 0);
    // The packed size is 836 by now, yet 40 stands, where the fixed-length "Three" had 8 raised to
    // 14.
    EXPECT_EQ(entry->recordSize, 40);
}

// Fields that AddFieldToStruct refuses, with their codes.
const struct RefusedField {
    int format;
    const char* name;
    int code;
} refusedFields[] = {
    {568, "history", 2},      // HISTORY is no field format
    {766, "default", 2},
    {519, "Unknown", 2},      // nested tag not registered
    {519, "<Unknown>x", 2},
    {519, "<Refuse", 136},    // no closing '>'
};

TEST_F(Registry, RefusedFieldsLeaveTheStructureAsItWas)
{
    defineThreeFields("Refuse");
    for (const auto& c : refusedFields) {
        EXPECT_EQ(AddFieldToStruct("Refuse", 24, 1, c.format, c.name), c.code) << c.name;
        EXPECT_EQ(GetStructSize("Refuse"), 14) << c.name;
        EXPECT_EQ(fieldsOf(findstruct("Refuse")).size(), 3u) << c.name;
    }
    // A refused variable-length field does not mark the structure either.
    StructRegistryEntry* entry = findstruct("Refuse");
    // The head of the list is "third", the newest field. Any further field has to be placed behind
    // it, which requires its size.
    StructFieldEntry* last = entry->fields;
    std::strncpy(last->nestedTag, "Gone", sizeof last->nestedTag);
    last->format = 519;  // the next field's offset now needs an unknown nested structure
    // Format 569 is acceptable in itself, so code 2 comes from the field in front of it. The
    // variable-length mark may only be set once the whole addition has succeeded.
    EXPECT_EQ(AddFieldToStruct("Refuse", 24, 1, 569, "text"), 2);
    EXPECT_EQ(GetStructSize("Refuse"), 14);
    EXPECT_EQ(entry->variableLength, 0);
    EXPECT_EQ(StructIsBlittable("Refuse"), 1);
}

TEST_F(Registry, ARefusedFirstFieldRegistersNoTag)
{
    defineThreeFields("Kept");
    // Comparing the head before and after is enough to see a leftover entry, because new ones are
    // linked in at the front.
    const StructRegistryEntry* before = structList;
    for (const auto& c : refusedFields) {
        EXPECT_EQ(AddFieldToStruct("Fresh", 0, 1, c.format, c.name), c.code) << c.name;
        EXPECT_EQ(structList, before) << c.name;  // no empty entry for the listings
    }
    // The tag is still free for a structure that works.
    ASSERT_EQ(AddFieldToStruct("Fresh", 0, 1, 515, "value"), 0);
    ASSERT_EQ(structList->next, before);
    EXPECT_EQ(findstruct("Fresh"), structList);
    EXPECT_EQ(fieldsOf(structList).size(), 1u);
    EXPECT_EQ(GetStructSize("Kept"), 14);
}

TEST_F(Registry, InvalidTags)
{
    // The spellings "float", "Double" and "INT32" show that letter case does not matter for
    // reserved names. "_NEXT_" is reserved because findstructEx gives it a meaning of its own, but
    // a tag that merely resembles it, such as "_next_x", is allowed.
    for (const char* tag : {"float", "Double", "INT32", "name16.trace", "", "_NEXT_"})
        EXPECT_EQ(isInvalidStructureTag(tag), -1) << tag;
    EXPECT_EQ(isInvalidStructureTag(nullptr), -1);
    for (const char* tag : {"CTQSr4", "_next_x", "Three"})
        EXPECT_EQ(isInvalidStructureTag(tag), 0) << tag;
    // Code 62 stands for a tag that may not be used at all, 12 for a valid tag that has no
    // structure to seal.
    EXPECT_EQ(AddFieldToStruct("float", 0, 1, 515, "x"), 62);
    EXPECT_EQ(SealTaggedStruct("_NEXT_", 4, 1), 62);
    EXPECT_EQ(SealTaggedStruct("NeverDefined", 4, 1), 12);
    EXPECT_EQ(fillstruct("INT16", 0, 1, 515), 62);
    EXPECT_EQ(structList, structHdrMark);  // at most the system structures that fillstruct registers
}

TEST_F(Registry, AnEntryIsInvisibleUntilItHasAField)
{
    // getTaggedStruct creates an entry when the lookup finds none. Since lookups pass over entries
    // without fields, a second call before the first field creates another entry instead of
    // returning this one.
    StructRegistryEntry* empty = getTaggedStruct("Later");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(structList, empty);
    EXPECT_EQ(findstruct("Later"), nullptr);
    EXPECT_EQ(GetStructStatus("Later"), 160);
    StructRegistryEntry* second = getTaggedStruct("Later");  // a further entry
    EXPECT_NE(second, empty);
    EXPECT_EQ(SealTaggedStruct("Later", 4, 1), 12);

    // addtostruct sees only the field list, not the entry, so the caller has to set the size
    // itself.
    ASSERT_EQ(addtostruct(&second->fields, 0, 1, 515, nullptr, "x"), 0);
    second->size = 4;
    EXPECT_EQ(findstruct("Later"), second);
    EXPECT_EQ(getTaggedStruct("Later"), second);
}

TEST_F(Registry, KeysSelectLearnedLayouts)
{
    // Only a layout learned from /C/S1.
    defineThreeFields("Shared");
    StructRegistryEntry* learned = findstruct("Shared");
    // From the first key on, the entry answers only for the servers in its key list.
    ASSERT_EQ(addKeyToStruct(learned, "/C/S1"), 0);
    EXPECT_EQ(findstructEx("Shared", "/C/S2"), nullptr);
    EXPECT_EQ(findstructEx("Shared", "/C/S1"), learned);
    EXPECT_EQ(findstructEx("Shared", "/c/s1"), learned);  // keys ignore case
    // Context and server given separately are joined to "/C/S1" before the comparison.
    EXPECT_EQ(findstructEx("Shared", "C", "S1"), learned);
    EXPECT_EQ(findstructEx("Shared", "C", "S2"), nullptr);
    EXPECT_EQ(findstructEx("Shared", nullptr), learned);
    // A null or empty key selects by tag alone, so even an entry with keys is found.
    EXPECT_EQ(findstructEx("Shared", ""), learned);
    EXPECT_EQ(GetStructFromTagEx("Shared", "/C/S2"), nullptr);
    EXPECT_EQ(GetStructFromTagEx("Shared", "C/S2"), learned);  // not an address: tag alone

    // A local layout of the same tag, defined later, answers every key.
    StructRegistryEntry* local = new StructRegistryEntry();
    // Linked in by hand so that a second layout with the same tag stands in front of the learned
    // one.
    std::strncpy(local->tag, "Shared", sizeof local->tag);
    local->next = structList;
    structList = local;
    ASSERT_EQ(addtostruct(&local->fields, 0, 1, 512, nullptr, "only"), 0);
    local->size = 8;
    // An entry without keys matches any key and the first match wins, so even "/C/S1" no longer
    // reaches the learned layout behind it.
    EXPECT_EQ(findstructEx("Shared", "/C/S2"), local);
    EXPECT_EQ(findstructEx("Shared", "/C/S1"), local);

    // "_NEXT_" walks on from the entry after the last match, keyed entries included.
    EXPECT_EQ(findstructEx("Shared", "_NEXT_", local->next), learned);
    // The third argument is the entry to start from: behind the learned one no match is left, and
    // a null start ends the walk at once.
    EXPECT_EQ(findstructEx("Shared", "_NEXT_", learned->next), nullptr);
    EXPECT_EQ(findstructEx("Shared", "_NEXT_", nullptr), nullptr);
}

TEST_F(Registry, ALearnedLayoutInFrontOfTheLocalOne)
{
    defineThreeFields("Both");
    StructRegistryEntry* local = findstruct("Both");
    StructRegistryEntry* learned = new StructRegistryEntry();
    std::strncpy(learned->tag, "Both", sizeof learned->tag);
    learned->next = structList;
    structList = learned;
    ASSERT_EQ(addtostruct(&learned->fields, 0, 1, 512, nullptr, "other"), 0);
    learned->size = 8;
    ASSERT_EQ(addKeyToStruct(learned, "/C/S1"), 0);

    // With the order reversed, "/C/S2" fails on the learned entry in front and the walk goes on to
    // the local one.
    EXPECT_EQ(findstructEx("Both", "/C/S2"), local);
    EXPECT_EQ(findstructEx("Both", "/C/S1"), learned);
    // Without a key the tag alone decides, so the front entry is found although it was learned
    // from one server.
    EXPECT_EQ(findstruct("Both"), learned);
    EXPECT_EQ(findstructEx("Both", "_NEXT_", learned->next), local);
}

TEST_F(Registry, KeyLists)
{
    defineThreeFields("Keyed");
    StructRegistryEntry* entry = findstruct("Keyed");
    EXPECT_EQ(containsStructKey(entry->keys, "/C/S1"), -1);  // no list: any key
    EXPECT_EQ(addKeyToStruct(entry, "/C/S1"), 0);
    // Duplicates are judged without regard to case, so "/c/S1" gives 135 and the list does not
    // grow.
    EXPECT_EQ(addKeyToStruct(entry, "/c/S1"), 135);
    EXPECT_EQ(addKeyToStruct(entry, "/C/S2"), 0);
    EXPECT_EQ(addKeyToStruct(nullptr, "/C/S3"), 20);
    EXPECT_EQ(addKeyToStruct(entry, nullptr), 20);
    EXPECT_EQ(std::string(entry->keys->key), "/C/S2");  // newest first
    EXPECT_EQ(containsStructKey(entry->keys, "/C/S1"), -1);
    EXPECT_EQ(containsStructKey(entry->keys, "/C/S3"), 0);
    // A null key counts as contained even when the list has entries; -1 means a match and 0 means
    // none.
    EXPECT_EQ(containsStructKey(entry->keys, nullptr), -1);

    // 66 characters are kept and compared.
    const std::string longKey = "/" + std::string(32, 'c') + "/" + std::string(32, 's');
    EXPECT_EQ(addKeyToStruct(entry, (longKey + "tail").c_str()), 0);
    // The key is 1 + 32 + 1 + 32 = 66 characters long, so "tail" was cut off and the bare key
    // still matches.
    EXPECT_EQ(containsStructKey(entry->keys, longKey.c_str()), -1);
    // The 40-character server name is too long for a key, and its surplus characters must not
    // prevent the match.
    EXPECT_EQ(findstructEx("Keyed", std::string(32, 'c').c_str(), std::string(40, 's').c_str()),
              entry);
}

TEST_F(Registry, FieldLookupByName)
{
    defineThreeFields("Named");
    const StructRegistryEntry* entry = findstruct("Named");
    EXPECT_EQ(getFieldFormat(entry, "SECOND"), 513);
    EXPECT_EQ(getFieldSize(entry, "second"), 1);
    // A field that is not found gives 767 as its format and 0 as its size; a null entry or name
    // gives 767 too.
    EXPECT_EQ(getFieldFormat(entry, "fourth"), 767);
    EXPECT_EQ(getFieldSize(entry, "fourth"), 0);
    EXPECT_EQ(getFieldFormat(nullptr, "first"), 767);
    EXPECT_EQ(getFieldFormat(entry, nullptr), 767);

    // Names are cut to 16 characters.
    ASSERT_EQ(AddFieldToStruct("Named", 24, 2, 515, "a_rather_long_field_name"), 0);
    EXPECT_EQ(fieldName(entry->fields), "a_rather_long_fi");
    EXPECT_EQ(getFieldSize(entry, "a_rather_long_fi"), 2);
    // The name asked for is cut like the stored one, so the full spelling finds the field as well.
    EXPECT_EQ(getFieldSize(entry, "a_rather_long_field_name"), 2);
}

TEST_F(Registry, AllowedFieldFormats)
{
    EXPECT_EQ(isAllowedStructFormat(568), 0);
    EXPECT_EQ(isAllowedStructFormat(766), 0);
    // Adding 256 must not carry 568 past the check, so the base format is what counts.
    EXPECT_EQ(isAllowedStructFormat(568 + 256), 0);
    for (int format : {512, 519, 540, 569, 767})
        EXPECT_EQ(isAllowedStructFormat(format), -1) << format;
}

TEST_F(Registry, OlderDefinitionInterface)
{
    ASSERT_EQ(fillstruct("Old", 0, 2, 515), 0);
    ASSERT_EQ(fillstruct("Old", 8, 1, 540), 0);  // grows by element size only
    // The two values of 4 bytes and the one element of 4 make 12; AddFieldToStruct would have
    // counted the 96-byte header of format 540 too.
    EXPECT_EQ(GetStructSize("Old"), 2 * 4 + 4);
    EXPECT_EQ(fillstruct("Old", 12, 1, 568), 2);
    EXPECT_EQ(GetStructSize("Old"), 12);
    // Format 767 adds no field but closes the structure: the offset argument becomes the record
    // size and the count becomes the number of reserved records.
    ASSERT_EQ(fillstruct("Old", 24, 4, 767), 0);
    const StructRegistryEntry* entry = findstruct("Old");
    EXPECT_EQ(entry->sealed, -1);
    EXPECT_EQ(entry->recordSize, 24);
    EXPECT_EQ(entry->reservedCount, 4);
    EXPECT_NE(entry->reservedSpace, nullptr);
    EXPECT_EQ(entry->fields->packedOffset, 8);
    EXPECT_EQ(fillstruct("Old", 0, 1, 515), 40);

    // Closed without fields: the size is the record size.
    ASSERT_EQ(fillstruct("Bare", 32, 1, 767), 0);
    EXPECT_EQ(GetStructSize("Bare"), 32);
    // Sealing is enough for status 0 even without fields, whereas an open entry without fields
    // still reports 160.
    EXPECT_EQ(GetStructStatus("Bare"), 0);
}

} // namespace
