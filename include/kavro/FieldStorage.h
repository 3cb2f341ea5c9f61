#ifndef KAVRO_FIELDSTORAGE_H
#define KAVRO_FIELDSTORAGE_H

#include <cstddef>
#include <cstdint>

#include "tovel/small_vector.h"

namespace kavro {

// Owning elements of a Field: a small vector with 32 bytes of inline storage.
template <typename T>
class FieldVector : public tovel::SmallVector<T, 32 / sizeof(T)> {
    using Base = tovel::SmallVector<T, 32 / sizeof(T)>;

public:
    using Base::Base;
    FieldVector() = default;
};

// Read-only view of elements that live elsewhere (a receive buffer, an EqData payload).
template <typename T>
class FieldSpan {
public:
    using value_type = T;

    constexpr FieldSpan() noexcept = default;
    constexpr FieldSpan(const T* data, std::uint64_t size) noexcept : data_(data), size_(size) {}

    constexpr const T* data() const noexcept { return data_; }
    constexpr std::uint64_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr const T* begin() const noexcept { return data_; }
    constexpr const T* end() const noexcept { return data_ + size_; }
    constexpr const T& operator[](std::uint64_t index) const noexcept { return data_[index]; }

private:
    const T* data_ = nullptr;
    std::uint64_t size_ = 0;
};

} // namespace kavro

#endif
