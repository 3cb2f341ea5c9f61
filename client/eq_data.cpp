// EqData: construction, ownership and the storage primitives of the array space.

#include "kavro/eq_data.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "eq_data_layout.h"

namespace {

// Per-element heap blocks of the time-stamped types and "KEYVAL".
void release_text(Counted<char>& text)
{
    eq_layout::free_element_block(text.data);
    text = {0, nullptr};
}

// Fallback for element types without heap blocks of their own. A new element type that holds such
// a block needs its own overload, or its blocks leak silently.
template <class Element>
void release_blocks(Element&) {}

void release_blocks(TS_STRING& e) { release_text(e.value); }
void release_blocks(TS_USTR& e) { release_text(e.value.text); }
void release_blocks(TS_XML& e) { release_text(e.value.text); }
void release_blocks(TS_XYZS& e) { release_text(e.value.location); }
void release_blocks(KEYVAL& e) { release_text(e.text); }

template <class Spectrum>
void release_spectrum(Spectrum& s)
{
    release_text(s.comment);
    eq_layout::free_element_block(s.data.data);
    s.data = {0, nullptr};
}

void release_blocks(TS_SPECTRUM& e) { release_spectrum(e.value); }
void release_blocks(TS_GSPECTRUM& e) { release_spectrum(e.value); }

// A space of this object's own is deleted; one taken over is given back to its keeper.
void free_space(char* space, EqData::SpaceRelease release, void* keeper) noexcept
{
    if (release != nullptr)
        release(keeper);
    else
        delete[] space;
}

} // namespace

EqData::EqData()
{
    create_block();
    init();
}

EqData::EqData(const EqData& other)
{
    create_block();
    copy_from(&other);
}

// Works on a block that belongs to someone else; the destructor deletes only owned_block_ and so
// leaves this one alone.
EqData::EqData(EqDataBlock* block, bool space_not_owned)
    : current_block_(block), space_not_owned_(space_not_owned)
{
}

EqData::~EqData()
{
    destroy_block();
}

EqData& EqData::operator=(const EqData& other)
{
    if (this == &other)
        return *this;
    // Noted before destroy_block clears the pointer: an object that only views a foreign block
    // gets none of its own and takes the copy into the viewed one.
    const bool had_owned_block = owned_block_ != nullptr;
    destroy_block();
    if (had_owned_block)
        create_block();
    copy_from(&other);
    return *this;
}

void EqData::move_from(EqData* src)
{
    if (src == nullptr || src == this || src->current_block_ == current_block_)
        return;
    // A swap needs both objects to use their own block and their own space. Otherwise the value is
    // copied and src keeps it, whereas after a swap src ends as DATA_NULL.
    const auto owns_storage = [](const EqData& data) {
        return data.owned_block_ != nullptr && data.current_block_ == data.owned_block_ && !data.space_not_owned_;
    };
    if (!owns_storage(*this) || !owns_storage(*src)) {
        copy_from(src);
        return;
    }
    // Whole blocks change hands, so payload pointers into the block or the space stay right.
    std::swap(space_, src->space_);
    std::swap(capacity_, src->capacity_);
    std::swap(space_release_, src->space_release_);
    std::swap(space_keeper_, src->space_keeper_);
    std::swap(owned_block_, src->owned_block_);
    // After the swap each current_block_ still points at the block that went to the other object.
    current_block_ = owned_block_;
    src->current_block_ = src->owned_block_;
    // Releases the per-element blocks of the value this object held before.
    src->init();
}

// Overwrites space_ without freeing it, so it belongs on a new object or after destroy_block.
void EqData::create_block()
{
    space_ = nullptr;
    capacity_ = 0;
    space_release_ = nullptr;
    space_keeper_ = nullptr;
    delete owned_block_;
    owned_block_ = new EqDataBlock{};
    current_block_ = owned_block_;
    space_not_owned_ = false;
}

void EqData::destroy_block()
{
    // The elements live in the space and are found through the block, so the order is element
    // blocks, space, block.
    if (space_ != nullptr && !space_not_owned_) {
        free_array();
        release_space();
    }
    delete owned_block_;
    owned_block_ = nullptr;
}

void EqData::data_block(EqDataBlock* block)
{
    current_block_ = block;
}

// Gives at least n bytes. With an own space of 100, a request for 80 returns it with bytes and
// payload untouched; a request for 200 replaces it and zeroes the payload.
char* EqData::alloc_space(std::size_t n)
{
    // A space taken over holds the one value placed in it, at the alignment of its elements.
    if (capacity_ >= n && space_release_ == nullptr)
        return space_;
    // Allocated before anything is released: if new throws, the object is unchanged, which the
    // restore in extend_space relies on.
    char* fresh = new char[n];
    // The fixed element storage lives in the old space: release its blocks before losing it.
    free_array();
    release_space();
    space_ = fresh;
    capacity_ = n;
    space_not_owned_ = false;
    std::memset(&payload(), 0, sizeof(EqPayload));
    return space_;
}

// Takes over bytes, which are later given back through release(keeper). With a null release they
// are deleted as an array, so they must come from new char[]. The payload is left zeroed for the
// caller to fill.
void EqData::adopt_space(char* bytes, std::size_t n, SpaceRelease release, void* keeper) noexcept
{
    free_array();
    release_space();
    space_ = bytes;
    capacity_ = n;
    space_not_owned_ = false;
    space_release_ = release;
    space_keeper_ = keeper;
    std::memset(&payload(), 0, sizeof(EqPayload));
}

// Does not look at the elements, so free_array has to run first or their heap blocks are lost.
void EqData::release_space() noexcept
{
    if (!space_not_owned_)
        free_space(space_, space_release_, space_keeper_);
    space_ = nullptr;
    capacity_ = 0;
    space_release_ = nullptr;
    space_keeper_ = nullptr;
}

void EqData::extend_space(std::size_t n)
{
    if (capacity_ >= n && space_release_ == nullptr)
        return;
    if (capacity_ == 0 || space_ == nullptr) {
        alloc_space(n);
        return;
    }
    // Copy the payload out of the old space into a new one, then drop the old space.
    EqDataBlock snapshot = block();
    EqData old_payload(&snapshot, false);
    char* old_space = space_;
    const uint64_t old_capacity = capacity_;
    const bool old_not_owned = space_not_owned_;
    const SpaceRelease old_release = space_release_;
    void* const old_keeper = space_keeper_;
    // Detached so that alloc_space cannot free the bytes that the snapshot still points into.
    space_ = nullptr;
    capacity_ = 0;
    space_release_ = nullptr;
    space_keeper_ = nullptr;
    try {
        alloc_space(n);
    } catch (...) {
        space_ = old_space;
        capacity_ = old_capacity;
        space_not_owned_ = old_not_owned;
        space_release_ = old_release;
        space_keeper_ = old_keeper;
        throw;
    }
    copy_from(&old_payload);
    if (!old_not_owned)
        free_space(old_space, old_release, old_keeper);
}

void EqData::assign_type(int type)
{
    // free_array finds the elements by the old type, so it has to run before type and payload are
    // overwritten.
    if (block().data.type >= DATA_A_TS_BOOL)
        free_array();
    std::memset(&payload(), 0, sizeof(EqPayload));
    block().data.type = type;
    if (type >= DATA_A_TS_BOOL)
        alloc_array();
}

void EqData::alloc_array()
{
    const int type = block().data.type;
    if (!eq_layout::has_fixed_elements(type))
        return;
    const auto shape = eq_layout::array_shape(type);
    const std::size_t bytes = std::size_t(shape.capacity) * shape.element_size;
    // alloc_space may call free_array with the new type already set; the payload zeroed by
    // assign_type has a null data pointer, so nothing is released. It may also zero the payload
    // itself, so the array pointer is set afterwards.
    char* space = alloc_space(bytes);
    std::memset(space, 0, bytes);
    eq_layout::visit_fixed_elements(payload(), type, [space](auto& array) {
        using Element = std::remove_reference_t<decltype(*array.data)>;
        array.count = 0;
        array.data = reinterpret_cast<Element*>(space);
    });
}

void EqData::free_array()
{
    const int type = block().data.type;
    const uint32_t capacity = eq_layout::array_shape(type).capacity;
    eq_layout::visit_fixed_elements(payload(), type, [capacity](auto& array) {
        if (array.data == nullptr)
            return;
        // A count above the capacity is cut: 12 in an array of 10 visits 10 elements, as further
        // ones would lie outside the space.
        const uint32_t n = array.count < capacity ? array.count : capacity;
        for (uint32_t i = 0; i < n; ++i)
            release_blocks(array.data[i]);
    });
}

void EqData::init()
{
    EqDataBlock& b = block();
    b.time = 0;
    b.error = 0;
    b.microseconds = 0;
    b.event_low = 0;
    b.event_high = 0;
    std::memset(b.reserved, 0, sizeof b.reserved);
    // The space and its capacity stay, so a later value that fits can reuse them.
    assign_type(DATA_NULL);
}

// Leaves type and payload alone; those go through assign_type, which also handles the storage.
void EqData::copy_header_from(const EqDataBlock& src)
{
    EqDataBlock& b = block();
    b.time = src.time;
    b.error = src.error;
    b.event_low = src.event_low;
    b.event_high = src.event_high;
    b.microseconds = src.microseconds;
    std::memcpy(b.reserved, src.reserved, sizeof b.reserved);
}
