/*
 * Checks a vector that keeps its first N elements inside its own object and moves to a heap block
 * when they no longer fit. The tests tell the two apart by comparing data() with the object's
 * address, and detect reallocation by comparing data() before and after a step. Element types that
 * count, throw or can't be copied show how elements get from one storage to the other. Appending
 * grows the capacity by half, while reserve, copies and ranges take the exact size, so many
 * expected capacities follow from the way the elements arrived.
 */
#include "tovel/small_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovel/string_view.h"

namespace {

constexpr std::uint32_t max_capacity = 4294967295u;

// True when the elements lie within the bytes of the vector object itself, which means that no
// heap block is in use.
template <typename Vector>
bool is_inline(const Vector& v)
{
    const auto* object = reinterpret_cast<const unsigned char*>(&v);
    const auto* data = reinterpret_cast<const unsigned char*>(v.data());
    return data >= object && data < object + sizeof(v);
}

// Appends until the capacity reaches the last expected value and records every capacity seen.
template <std::size_t N>
std::vector<std::uint32_t> capacities_while_growing_to(std::uint32_t last)
{
    tovel::SmallVector<int, N> v;
    // Starts with the inline capacity, so every expected sequence begins with N. A step that
    // overshoots the last value is recorded too and makes the comparison fail.
    std::vector<std::uint32_t> seen{v.capacity()};
    while (v.capacity() < last) {
        v.push_back(static_cast<int>(v.size()));
        if (v.capacity() != seen.back())
            seen.push_back(v.capacity());
    }
    return seen;
}

TEST(SmallVectorGrowth, CapacitySequencesFollowTheHalfRule)
{
    using Caps = std::vector<std::uint32_t>;
    // Each step adds half, rounded down: 27 + 13 = 40, then 40 + 20 = 60. From 1 the half is 0, so
    // the growth has to be at least one element, which gives 2.
    EXPECT_EQ(capacities_while_growing_to<8>(60), (Caps{8, 12, 18, 27, 40, 60}));
    EXPECT_EQ(capacities_while_growing_to<2>(9), (Caps{2, 3, 4, 6, 9}));
    EXPECT_EQ(capacities_while_growing_to<1>(9), (Caps{1, 2, 3, 4, 6, 9}));
}

TEST(SmallVectorGrowth, NinthElementMovesToHeapOnceAndThirteenthGrowsTo18)
{
    tovel::SmallVector<int, 8> v;
    for (int i = 0; i < 8; ++i)
        v.push_back(i);
    EXPECT_TRUE(is_inline(v));
    EXPECT_EQ(v.capacity(), 8u);

    v.push_back(8);
    EXPECT_FALSE(is_inline(v));
    EXPECT_EQ(v.capacity(), 12u);
    // Taken right after the move to the heap; elements ten to twelve must fill this same block,
    // and only the thirteenth may replace it.
    const int* block = v.data();
    for (int i = 9; i < 12; ++i)
        v.push_back(i);
    EXPECT_EQ(v.data(), block) << "no reallocation below capacity";

    v.push_back(12);
    EXPECT_EQ(v.capacity(), 18u);
    ASSERT_EQ(v.size(), 13u);
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(v[i], i);
}

TEST(SmallVectorGrowth, GrownCapacityNearTheLimit)
{
    struct Case {
        std::uint32_t from, to;
    };
    // 2863311530 + 1431655765 is exactly 4294967295. Starting one higher, the sum would be
    // 4294967296, which wraps to 0 in 32 bits, so the limit has to be applied without relying on a
    // wrapped sum.
    const Case cases[] = {
        {0, 1},
        {1, 2},
        {2, 3},
        {3, 4},
        {8, 12},
        {2863311530u, max_capacity}, // exactly reaches the limit
        {2863311531u, max_capacity}, // would pass it: clamped
        {max_capacity - 1, max_capacity},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tovel::detail::grown_capacity(c.from), c.to) << "from " << c.from;

    try {
        tovel::detail::grown_capacity(max_capacity);
        FAIL() << "no exception at the limit";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Max. capacity reached");
    }
}

// An object of an empty class still takes one byte, so the largest possible vector of them needs
// just under 4 GiB.
struct Empty {};

TEST(SmallVectorGrowth, FullVectorAtTheLimitRejectsAnotherElement)
{
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
    GTEST_SKIP() << "needs a 4 GiB block; cheap only in an optimised build without sanitizers";
#endif
    // calloc gives fresh zero pages and the constructor loop of an empty type
    // vanishes, so this costs neither memory nor time in an optimised build.
    tovel::SmallVector<Empty, 1> v;
    v.resize(max_capacity);
    ASSERT_EQ(v.capacity(), max_capacity);
    try {
        v.emplace_back();
        FAIL() << "append at the limit succeeded";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Max. capacity reached");
    }
    // The rejected append must leave both counters as they were; an increment of the size would
    // wrap it to 0.
    EXPECT_EQ(v.size(), max_capacity);
    EXPECT_EQ(v.capacity(), max_capacity);
}

TEST(SmallVectorReserve, AllocatesExactlyAndOnlyWhenGrowing)
{
    tovel::SmallVector<int, 8> v{1, 2, 3};
    v.reserve(8);
    EXPECT_TRUE(is_inline(v));
    EXPECT_EQ(v.capacity(), 8u);

    // reserve takes the number literally: 20, where the growth rule would go from 8 to 12. A later
    // smaller request neither shrinks nor moves the block.
    v.reserve(20);
    EXPECT_EQ(v.capacity(), 20u);
    EXPECT_FALSE(is_inline(v));
    const int* block = v.data();
    v.reserve(19);
    EXPECT_EQ(v.capacity(), 20u);
    EXPECT_EQ(v.data(), block);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[2], 3);

    tovel::SmallVector<int, 2> zeroed;
    zeroed.reserve(1000);
    // Reads through data() because size() is still 0: the zeros belong to the reserved block, not
    // to constructed elements.
    for (std::uint32_t i = 0; i < zeroed.capacity(); ++i)
        ASSERT_EQ(zeroed.data()[i], 0) << "block not zero-filled at " << i;
}

// Counts constructions and destructions so that growth can be shown to only move.
struct Tracked {
    // Every constructor raises `live` and the destructor lowers it, so it equals the number of
    // existing objects. The counters are shared by all objects, so reset() must run while none
    // exist.
    static inline int live = 0;
    static inline int default_constructed = 0;
    static inline int copied = 0;
    static inline int moved = 0;
    static void reset() { live = default_constructed = copied = moved = 0; }

    int value = -1;
    Tracked() : value(0) { ++live, ++default_constructed; }
    explicit Tracked(int v) : value(v) { ++live; }
    Tracked(const Tracked& other) : value(other.value) { ++live, ++copied; }
    // The source gets -1, so an element read after it was moved from would show a wrong value.
    Tracked(Tracked&& other) noexcept : value(other.value) { ++live, ++moved, other.value = -1; }
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() { --live; }
};

TEST(SmallVectorReserve, GrowthMovesElementsIntoRawStorageWithoutExtraConstructions)
{
    Tracked::reset();
    {
        tovel::SmallVector<Tracked, 2> v;
        // emplace_back builds the element in place, so the two moves counted below come from
        // reserve alone.
        v.emplace_back(1);
        v.emplace_back(2);
        v.reserve(10);
        EXPECT_EQ(Tracked::default_constructed, 0);
        EXPECT_EQ(Tracked::copied, 0);
        EXPECT_EQ(Tracked::moved, 2);
        // Still 2 after the move: the two old objects must be destroyed once their values are in
        // the new block.
        EXPECT_EQ(Tracked::live, 2);

        for (int i = 3; i <= 11; ++i)
            v.emplace_back(i); // grows once more, 10 -> 15
        EXPECT_EQ(v.capacity(), 15u);
        EXPECT_EQ(Tracked::live, 11);
        EXPECT_EQ(Tracked::default_constructed, 0);
        EXPECT_EQ(Tracked::copied, 0);
        for (int i = 0; i < 11; ++i)
            EXPECT_EQ(v[i].value, i + 1);

        // An inline source can't hand over a block, so its elements are moved one by one. Two new
        // objects appear and the two moved-from ones go, which leaves 11 + 2.
        tovel::SmallVector<Tracked, 2> inline_source;
        inline_source.emplace_back(1);
        inline_source.emplace_back(2);
        const tovel::SmallVector<Tracked, 2> target(std::move(inline_source));
        EXPECT_EQ(Tracked::live, 11 + 2) << "moved-from inline elements are destroyed";
        EXPECT_EQ(target[1].value, 2);
    }
    // Checked after the inner scope has closed, so the vectors are gone; any other value means a
    // missed or a doubled destruction.
    EXPECT_EQ(Tracked::live, 0);
}

TEST(SmallVectorAppend, ElementOfTheVectorItselfSurvivesGrowth)
{
    tovel::SmallVector<std::string, 2> v;
    v.push_back(std::string(40, 'a')); // long enough to live on the heap
    v.push_back("b");
    // This append grows the capacity from 2 to 3 and the next one from 3 to 4, so both arguments
    // refer into storage that is being replaced. The new element has to be built before the old
    // ones are moved away.
    v.push_back(v[0]); // full: the argument refers into the old storage
    v.emplace_back(v[1]);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[2], std::string(40, 'a'));
    EXPECT_EQ(v[3], "b");
}

// Copying throws when the source is marked, while moving never throws. A failure can therefore
// only come from constructing the new element, not from moving the existing ones during growth.
struct ThrowsOnCopy {
    int value;
    bool throw_on_copy;
    ThrowsOnCopy(int v, bool t) : value(v), throw_on_copy(t) {}
    ThrowsOnCopy(const ThrowsOnCopy& other) : value(other.value), throw_on_copy(false)
    {
        if (other.throw_on_copy)
            throw std::runtime_error("copy failed");
    }
    ThrowsOnCopy(ThrowsOnCopy&&) noexcept = default;
};

TEST(SmallVectorAppend, FailedConstructionDuringGrowthLeavesVectorUnchanged)
{
    tovel::SmallVector<ThrowsOnCopy, 2> v;
    v.emplace_back(1, false);
    v.emplace_back(2, false);
    // Being const, it can only be copied. The vector is full at 2 of 2, so the copy fails in the
    // middle of growing, and size, capacity and block must all be the old ones.
    const ThrowsOnCopy poison(3, true);
    const auto* data = v.data();
    EXPECT_THROW(v.push_back(poison), std::runtime_error);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.capacity(), 2u);
    EXPECT_EQ(v.data(), data);
    EXPECT_EQ(v[1].value, 2);
}

TEST(SmallVectorCopy, CopyDropsSpareCapacity)
{
    tovel::SmallVector<std::string, 8> heap;
    for (int i = 0; i < 9; ++i)
        heap.push_back(std::to_string(i));
    ASSERT_EQ(heap.capacity(), 12u);
    const tovel::SmallVector<std::string, 8> heap_copy(heap);
    // The copy is sized by the 9 elements, not by the source's 12 places.
    EXPECT_EQ(heap_copy.capacity(), 9u);
    ASSERT_EQ(heap_copy.size(), 9u);
    EXPECT_EQ(heap_copy[8], "8");
    EXPECT_NE(heap_copy.data(), heap.data());

    tovel::SmallVector<std::string, 8> small{"a", "b", "c", "d", "e"};
    // Puts five elements on the heap although they would fit inline. The copy goes by their number
    // and so returns to inline storage.
    small.reserve(30);
    const tovel::SmallVector<std::string, 8> small_copy(small);
    EXPECT_EQ(small_copy.capacity(), 8u);
    EXPECT_TRUE(is_inline(small_copy));
    EXPECT_EQ(small_copy[4], "e");
    EXPECT_EQ(small.size(), 5u) << "source untouched";
}

TEST(SmallVectorCopy, AssignmentReplacesElementsAndGrowsOnlyWhenTooSmall)
{
    tovel::SmallVector<std::string, 2> target{"x"};
    const tovel::SmallVector<std::string, 2> five{"1", "2", "3", "4", "5"};
    target = five;
    EXPECT_EQ(target.capacity(), 5u);
    ASSERT_EQ(target.size(), 5u);
    EXPECT_EQ(target[0], "1");
    EXPECT_EQ(target[4], "5");

    const std::string* block = target.data();
    const tovel::SmallVector<std::string, 2> one{"only"};
    target = one;
    EXPECT_EQ(target.capacity(), 5u) << "a larger block is kept";
    EXPECT_EQ(target.data(), block);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0], "only");

    // Self-assignment must keep the element; destroying the old contents before copying would lose
    // it. The reference keeps compilers from warning about the plain form.
    auto& alias = target;
    target = alias;
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0], "only");
}

TEST(SmallVectorMove, ConstructionFromHeapTakesTheBlock)
{
    tovel::SmallVector<std::string, 2> source{"a", "b", "c"};
    // An unchanged address after the move proves that the block changed owner and no string was
    // touched. The source falls back to its empty inline storage and can be used again.
    const std::string* block = source.data();
    tovel::SmallVector<std::string, 2> target(std::move(source));
    EXPECT_EQ(target.data(), block);
    EXPECT_EQ(target.capacity(), 3u);
    ASSERT_EQ(target.size(), 3u);
    EXPECT_EQ(target[2], "c");

    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.capacity(), 2u);
    EXPECT_TRUE(is_inline(source));
    source.push_back("reused");
    source.push_back("inline");
    EXPECT_TRUE(is_inline(source));
    EXPECT_EQ(source[1], "inline");
}

TEST(SmallVectorMove, ConstructionFromInlineMovesElements)
{
    const std::string long_text(100, 'z');
    tovel::SmallVector<std::string, 4> source{long_text, "short"};
    // At 100 characters the text lies in a heap buffer of its own, and a moved string keeps that
    // buffer's address. With a short string this check would prove nothing.
    const char* characters = source[0].data();
    tovel::SmallVector<std::string, 4> target(std::move(source));
    EXPECT_TRUE(is_inline(target));
    ASSERT_EQ(target.size(), 2u);
    EXPECT_EQ(target[0], long_text);
    EXPECT_EQ(target[0].data(), characters) << "the string was moved, not copied";
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.capacity(), 4u);
}

TEST(SmallVectorMove, AssignmentTakesHeapBlockOrMovesInlineElements)
{
    tovel::SmallVector<std::string, 2> heap_source{"a", "b", "c"};
    const std::string* block = heap_source.data();
    tovel::SmallVector<std::string, 2> target{"old1", "old2", "old3", "old4"};
    target = std::move(heap_source);
    EXPECT_EQ(target.data(), block);
    ASSERT_EQ(target.size(), 3u);
    EXPECT_EQ(target[0], "a");
    EXPECT_EQ(heap_source.size(), 0u);
    EXPECT_EQ(heap_source.capacity(), 2u);
    EXPECT_TRUE(is_inline(heap_source));

    // One inline element goes into a target that already owns a block for three, so the block
    // stays and only the element moves.
    tovel::SmallVector<std::string, 2> inline_source{"x"};
    target = std::move(inline_source);
    EXPECT_EQ(target.data(), block) << "inline elements are moved into the existing block";
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0], "x");
    EXPECT_EQ(inline_source.size(), 0u);

    auto& alias = target;
    // Moving a vector to itself keeps its contents, which is more than the standard containers
    // promise.
    target = std::move(alias);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0], "x");
}

TEST(SmallVectorMoveOnly, GrowsMovesAndAssignsUniquePointers)
{
    // unique_ptr can't be copied, so this test wouldn't even compile if growth, reserve, resize or
    // a move needed a copy.
    tovel::SmallVector<std::unique_ptr<int>, 2> v;
    for (int i = 0; i < 7; ++i)
        v.push_back(std::make_unique<int>(i));
    EXPECT_EQ(v.capacity(), 9u);
    v.reserve(20);
    v.resize(8);
    // The element added by resize is value-initialised, hence a null pointer; the loop below
    // therefore stops at the seven real ones.
    EXPECT_EQ(v.back(), nullptr);

    tovel::SmallVector<std::unique_ptr<int>, 2> moved(std::move(v));
    tovel::SmallVector<std::unique_ptr<int>, 2> assigned;
    assigned = std::move(moved);
    ASSERT_EQ(assigned.size(), 8u);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(*assigned[i], i);
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(moved.empty());
}

TEST(SmallVectorAccess, ResizePopClearAndEnds)
{
    tovel::SmallVector<std::string, 2> v;
    v.resize(3, "fill");
    EXPECT_EQ(v.capacity(), 3u);
    v.resize(5);
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v.front(), "fill");
    EXPECT_EQ(v[2], "fill");
    EXPECT_EQ(v.back(), "");

    v.resize(2);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.capacity(), 5u);
    // Index 2 held "fill" before the shrink. It must come back empty, which shows that the dropped
    // element was destroyed and not just hidden.
    v.resize(3);
    v.resize(4, v[0]); // fits: constructed in place from an element of the vector
    EXPECT_EQ(v[2], "");
    EXPECT_EQ(v[3], "fill");
    // Growing by half from 5 gives only 7, so the capacity follows the requested 9, as the last
    // check confirms.
    v.resize(9, v[0]); // grows: the value is read before the old elements move
    EXPECT_EQ(v[8], "fill");

    v.pop_back();
    EXPECT_EQ(v.size(), 8u);
    std::string joined;
    for (const std::string& s : v)
        joined += s.empty() ? "-" : "f";
    // Index 2 is the one empty string among the eight left after pop_back.
    EXPECT_EQ(joined, "ff-fffff");

    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.begin(), v.end());
    EXPECT_EQ(v.capacity(), 9u);
}

TEST(SmallVectorConstruct, RangeReservesExactlyAndKeepsOrder)
{
    const std::vector<int> source{5, 4, 3, 2, 1};
    const tovel::SmallVector<int, 2> v(source.begin(), source.end());
    // Appending one at a time would go 2, 3, 4, 6; a capacity of 5 shows that the range was
    // measured first.
    EXPECT_EQ(v.capacity(), 5u);
    EXPECT_EQ(std::vector<int>(v.begin(), v.end()), source);

    const tovel::SmallVector<int, 8> small(source.begin(), source.end());
    EXPECT_EQ(small.capacity(), 8u);
    EXPECT_TRUE(is_inline(small));
}

// 64 is more than ordinary heap allocation guarantees, so the vector has to align its blocks
// itself.
struct alignas(64) OverAligned {
    int value;
};

TEST(SmallVectorConstruct, OverAlignedElementsStayAligned)
{
    tovel::SmallVector<OverAligned, 1> v;
    // With capacities 1, 2, 3, 4 and 6, each push lands in new storage, so the inline place and
    // four heap blocks are all checked.
    for (int i = 0; i < 5; ++i) {
        v.push_back(OverAligned{i});
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u);
    }
    EXPECT_EQ(v[4].value, 4);
}

TEST(SmallVectorLayout, HeaderIsOnePointerAndTwoCounters)
{
    // On a 64-bit platform the pointer and two 32-bit counters take 16 bytes. Each case adds 32
    // bytes of elements, such as 4 * 8 for double; the last one assumes a 32-byte std::string.
    EXPECT_EQ(sizeof(tovel::SmallVector<char, 32>), 48u);
    EXPECT_EQ(sizeof(tovel::SmallVector<double, 4>), 48u);
    EXPECT_EQ(sizeof(tovel::SmallVector<tovel::string_view, 2>), 48u);
    EXPECT_EQ(sizeof(tovel::SmallVector<std::string, 1>), 48u);
}

TEST(SmallVectorDetail, EmplaceBackUsesTheContainersOwn)
{
    tovel::SmallVector<std::string, 1> v;
    tovel::detail::emplace_back(v, "one");
    // This append grows from 1 to 2, so the returned reference must point into the new block.
    std::string& added = tovel::detail::emplace_back(v, std::string("two"));
    EXPECT_EQ(&added, &v.back());
    EXPECT_EQ(v.capacity(), 2u);
    EXPECT_EQ(v[0], "one");
    EXPECT_EQ(v[1], "two");
}

} // namespace
