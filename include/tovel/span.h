#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace tovel {

// A non-owning view of a contiguous run of T whose length is known only at run time.
template <typename T>
class span {
public:
    using element_type = T;
    using value_type = std::remove_cv_t<T>;
    using size_type = std::size_t;
    using pointer = T*;
    using reference = T&;
    using iterator = T*;

private:
    // A container qualifies when its data() pointer converts to T* without
    // changing the element type (so span<const int> views a vector<int>, but
    // span<Base> never views a vector<Derived>).
    template <typename Container>
    using data_pointer = decltype(std::data(std::declval<Container&>()));

    template <typename Container, typename = void>
    struct is_compatible : std::false_type {};

    template <typename Container>
    struct is_compatible<Container, std::void_t<data_pointer<Container>,
                                                decltype(std::size(std::declval<Container&>()))>>
        : std::is_convertible<std::remove_pointer_t<data_pointer<Container>> (*)[], T (*)[]> {};

    template <typename Container>
    static constexpr bool accepts =
        !std::is_same_v<std::remove_cv_t<std::remove_reference_t<Container>>, span>
        && is_compatible<std::remove_reference_t<Container>>::value
        // A temporary container may only be viewed read-only.
        && (std::is_lvalue_reference_v<Container> || std::is_const_v<T>);

public:
    constexpr span() noexcept = default;
    constexpr span(T* data, size_type size) noexcept : data_(data), size_(size) {}

    template <typename Container, typename = std::enable_if_t<accepts<Container>>>
    constexpr span(Container&& container) noexcept(noexcept(std::data(container)))
        : data_(std::data(container)), size_(std::size(container))
    {
    }

    constexpr T* data() const noexcept { return data_; }
    constexpr size_type size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }

    constexpr T& operator[](size_type index) const noexcept { return data_[index]; }

    constexpr iterator begin() const noexcept { return data_; }
    constexpr iterator end() const noexcept { return data_ + size_; }

private:
    T* data_ = nullptr;
    size_type size_ = 0;
};

} // namespace tovel
