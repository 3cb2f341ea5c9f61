// EqData: time, event id, type and error word of the data record.

#include "kavro/eq_data.h"

namespace {

// The two top bits of the error word decide how the rest is read. With this bit set, the lower 31
// bits are the authorization mask, whatever cycle_bit is.
constexpr uint32_t auth_bit = 0x80000000u;
// Counts only if auth_bit is clear; the lower 30 bits are then the cycle mask. With both bits
// clear the word holds an error code in its low half and an extended code above it.
constexpr uint32_t cycle_bit = 0x40000000u;

// Unsigned, so that shifting right in xerror brings in zeros and not copies of the sign bit.
uint32_t word_of(const EqDataBlock& b)
{
    return static_cast<uint32_t>(b.error);
}

bool holds_code(uint32_t word)
{
    return (word & (auth_bit | cycle_bit)) == 0;
}

} // namespace

long EqData::time() const
{
    return block().time;
}

// Either pointer may be null if the caller does not want that part.
void EqData::time(long* seconds, int* microseconds) const
{
    if (seconds != nullptr)
        *seconds = block().time;
    if (microseconds != nullptr)
        *microseconds = static_cast<int>(block().microseconds);
}

// Joins both parts of the stored time: 2 seconds and 5 microseconds give 2000005000 ns.
kavro::Timestamp EqData::get_timestamp() const
{
    // Unsigned arithmetic: a time too large for nanoseconds wraps instead of overflowing.
    const uint64_t ns = static_cast<uint64_t>(block().time) * 1000000000u +
                        uint64_t(block().microseconds) * 1000u;
    return kavro::Timestamp::from_nanoseconds(static_cast<int64_t>(ns));
}

kavro::EventId EqData::get_event_id() const
{
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 4294967298.
    const uint64_t id = (uint64_t(block().event_high) << 32) | block().event_low;
    return kavro::EventId(static_cast<int64_t>(id));
}

long EqData::mpnum() const
{
    return get_event_id().value();
}

int EqData::type() const
{
    return block().data.type;
}

// For the word 0x00050064 this returns 100 and xerror returns 5. Both return 0 while the word
// holds a mask.
int EqData::error() const
{
    const uint32_t word = word_of(block());
    return holds_code(word) ? static_cast<int>(word & 0xffffu) : 0;
}

// With the two top bits clear, the result is at most 0x3fff.
int EqData::xerror() const
{
    const uint32_t word = word_of(block());
    return holds_code(word) ? static_cast<int>(word >> 16) : 0;
}

int EqData::auth_mask() const
{
    const uint32_t word = word_of(block());
    return (word & auth_bit) != 0 ? static_cast<int>(word & 0x7fffffffu) : 0;
}

// Requires auth_bit to be clear, so at most one of auth_mask and cycle_mask is non-zero.
int EqData::cycle_mask() const
{
    const uint32_t word = word_of(block());
    return (word & auth_bit) == 0 && (word & cycle_bit) != 0 ? static_cast<int>(word & 0x3fffffffu)
                                                              : 0;
}

void EqData::set_type(int type)
{
    assign_type(type);
}

void EqData::set_event_id(kavro::EventId id)
{
    // The unsigned conversion lets a negative id be split into two words and come back unchanged
    // from get_event_id.
    const uint64_t value = static_cast<uint64_t>(id.value());
    block().event_low = static_cast<uint32_t>(value);
    block().event_high = static_cast<uint32_t>(value >> 32);
}

void EqData::mpnum(long id)
{
    set_event_id(kavro::EventId(id));
}

void EqData::set_timestamp(kavro::Timestamp t)
{
    const auto parts = t.get_seconds_and_microseconds_since_epoch();
    block().time = parts.first;
    block().microseconds = static_cast<uint32_t>(parts.second);
}

void EqData::time(long seconds)
{
    // Zero means now, cut to whole seconds; the microseconds are cleared in either case.
    block().time = seconds != 0 ? seconds : kavro::Timestamp::now().to_time_t();
    block().microseconds = 0;
}

void EqData::time(long seconds, int microseconds)
{
    // Zero means now here too, but with the clock's microseconds; the microseconds argument is
    // then ignored.
    if (seconds == 0) {
        set_timestamp(kavro::Timestamp::now());
        return;
    }
    block().time = seconds;
    block().microseconds = static_cast<uint32_t>(microseconds);
}

void EqData::error(int code)
{
    // Replaces the whole word, so an extended code or a mask set earlier is gone: 0x12345 is
    // stored as 0x2345.
    block().error = static_cast<int>(static_cast<uint32_t>(code) & 0xffffu);
}

void EqData::cycle_mask(int mask)
{
    // Limits the mask to 30 bits, which also keeps auth_bit clear, so the word reads back through
    // cycle_mask.
    block().error = static_cast<int>((static_cast<uint32_t>(mask) & 0x3fffffffu) | cycle_bit);
}

void EqData::error(int code, const std::string& text)
{
    error(code);
    set(tovel::string_view(text));
}

void EqData::xerror(int code, int xcode, const std::string& text)
{
    // Code 100 with xcode 5 gives 0x00050064.
    const uint32_t word = (static_cast<uint32_t>(xcode) << 16) | (static_cast<uint32_t>(code) & 0xffffu);
    // Clears the two top bits so the word is never taken for a mask. An xcode thus keeps only 14
    // bits: 0x4001 is stored as 1.
    block().error = static_cast<int>(word & 0x3fffffffu);
    set(tovel::string_view(text));
}
