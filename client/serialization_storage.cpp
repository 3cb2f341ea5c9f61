/*
 * Binds serialization to a caller's buffer of fixed capacity, throwing Error for an empty buffer
 * or a size that exceeds it.
 */
#include "kavro/Error.h"
#include "kavro/serialization.h"
#include "tovel/cat.h"

namespace kavro {

SpanStorage::SpanStorage(tovel::span<char> buffer) : data_(buffer.data()), capacity_(buffer.size())
{
    if (data_ == nullptr || capacity_ == 0)
        throw Error("Serialization: Span must not be empty");
}

std::size_t SpanStorage::check_new_size(std::size_t new_size) const
{
    // A size equal to the capacity still fits.
    if (new_size > capacity_)
        throw_not_enough_space();
    return new_size;
}

void SpanStorage::throw_not_enough_space() const
{
    throw Error(tovel::cat("Serialization: Not enough space in buffer (", capacity_, " bytes)"));
}

} // namespace kavro
