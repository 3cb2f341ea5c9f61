#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace tovel {

namespace detail {

// Capacity to move to when appending to a full vector: one more below 2,
// otherwise half as much again, clamped to the 32-bit limit. Throws
// std::length_error "Max. capacity reached" when the capacity is already at the limit.
std::uint32_t grown_capacity(std::uint32_t capacity);

[[noreturn]] void throw_max_capacity_reached();

// Zero-filled raw storage for count objects of the given size and alignment;
// throws std::bad_alloc when none is available.
void* allocate_zeroed(std::size_t count, std::size_t size, std::size_t alignment);
void deallocate(void* block, std::size_t alignment) noexcept;

template <typename Container, typename Value>
decltype(auto) emplace_back(Container& container, Value&& value)
{
    return container.emplace_back(std::forward<Value>(value));
}

} // namespace detail

// A vector that keeps its first N elements inside the object and moves to one
// heap block only beyond them. Sizes and capacities are 32-bit so that the
// header after the inline storage is one pointer and two counters.
template <typename T, std::size_t N>
class SmallVector {
    static_assert(N > 0, "a SmallVector needs room for at least one inline element");
    static_assert(N <= std::numeric_limits<std::uint32_t>::max(), "inline capacity must fit 32 bits");

public:
    using value_type = T;
    using size_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    static constexpr size_type inline_capacity = static_cast<size_type>(N);

    SmallVector() noexcept : data_(inline_data()) {}

    SmallVector(std::initializer_list<T> elements) : SmallVector(elements.begin(), elements.end()) {}

    template <typename ForwardIt,
              typename = std::enable_if_t<std::is_base_of_v<
                  std::forward_iterator_tag, typename std::iterator_traits<ForwardIt>::iterator_category>>>
    SmallVector(ForwardIt first, ForwardIt last) : SmallVector()
    {
        const auto count = static_cast<std::size_t>(std::distance(first, last));
        if (count > std::numeric_limits<size_type>::max())
            detail::throw_max_capacity_reached();
        reserve(static_cast<size_type>(count));
        for (; first != last; ++first)
            emplace_back_unchecked(*first);
    }

    // The copy gets no spare capacity: inline when the elements fit, else exactly their count.
    SmallVector(const SmallVector& other) : SmallVector()
    {
        reserve(other.size_);
        for (const T& element : other)
            emplace_back_unchecked(element);
    }

    SmallVector(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : SmallVector()
    {
        take_elements_of(other);
    }

    SmallVector& operator=(const SmallVector& other)
    {
        if (this == &other)
            return *this;
        if (capacity_ < other.size_) {
            // Allocate before destroying anything so that a failed allocation leaves us intact.
            T* block = allocate(other.size_);
            clear();
            adopt(block, other.size_);
        } else {
            clear();
        }
        for (const T& element : other)
            emplace_back_unchecked(element);
        return *this;
    }

    SmallVector& operator=(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
    {
        if (this == &other)
            return *this;
        clear();
        if (other.is_on_heap())
            release_heap_block();
        take_elements_of(other);
        return *this;
    }

    ~SmallVector()
    {
        clear();
        release_heap_block();
    }

    size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }

    T& operator[](std::size_t index) noexcept { return data_[index]; }
    const T& operator[](std::size_t index) const noexcept { return data_[index]; }

    T& front() noexcept { return data_[0]; }
    const T& front() const noexcept { return data_[0]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }

    iterator begin() noexcept { return data_; }
    const_iterator begin() const noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator end() const noexcept { return data_ + size_; }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    template <typename... Args>
    T& emplace_back(Args&&... args)
    {
        if (size_ == capacity_) {
            // The new element is built before the old ones move, so an argument
            // that refers into this vector is still valid while it is read.
            reallocate(detail::grown_capacity(capacity_), 1, [&](T* slot) {
                ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
            });
            return back();
        }
        return emplace_back_unchecked(std::forward<Args>(args)...);
    }

    void pop_back() noexcept
    {
        --size_;
        data_[size_].~T();
    }

    void clear() noexcept
    {
        destroy(data_, data_ + size_);
        size_ = 0;
    }

    // Allocates exactly n elements, so a known final length costs one allocation.
    void reserve(size_type n)
    {
        if (n > capacity_)
            reallocate(n, 0, [](T*) {});
    }

    void resize(size_type n)
    {
        resize_with(n, [](T* slot) { ::new (static_cast<void*>(slot)) T(); });
    }

    void resize(size_type n, const T& value)
    {
        resize_with(n, [&value](T* slot) { ::new (static_cast<void*>(slot)) T(value); });
    }

private:
    T* inline_data() noexcept { return reinterpret_cast<T*>(inline_storage_); }
    bool is_on_heap() const noexcept { return capacity_ > N; }

    static T* allocate(size_type count)
    {
        return static_cast<T*>(detail::allocate_zeroed(count, sizeof(T), alignof(T)));
    }

    static void destroy(T* first, T* last) noexcept
    {
        for (; first != last; ++first)
            first->~T();
    }

    template <typename... Args>
    T& emplace_back_unchecked(Args&&... args)
    {
        T* element = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
        ++size_;
        return *element;
    }

    void release_heap_block() noexcept
    {
        if (is_on_heap()) {
            detail::deallocate(data_, alignof(T));
            data_ = inline_data();
            capacity_ = inline_capacity;
        }
    }

    void adopt(T* block, size_type capacity) noexcept
    {
        release_heap_block();
        data_ = block;
        capacity_ = capacity;
    }

    // Moves to a block of exactly new_capacity elements after constructing
    // extra elements behind the current last one with construct(slot). When
    // anything throws, the new block is released and the vector keeps its storage.
    template <typename Construct>
    void reallocate(size_type new_capacity, size_type extra, Construct&& construct)
    {
        T* block = allocate(new_capacity);
        T* const tail = block + size_;
        size_type built = 0;
        size_type moved = 0;
        try {
            for (; built < extra; ++built)
                construct(tail + built);
            for (; moved < size_; ++moved)
                ::new (static_cast<void*>(block + moved)) T(std::move(data_[moved]));
        } catch (...) {
            destroy(block, block + moved);
            destroy(tail, tail + built);
            detail::deallocate(block, alignof(T));
            throw;
        }
        destroy(data_, data_ + size_);
        adopt(block, new_capacity);
        size_ += extra;
    }

    template <typename Construct>
    void resize_with(size_type n, Construct&& construct)
    {
        if (n <= size_) {
            destroy(data_ + n, data_ + size_);
            size_ = n;
        } else if (n > capacity_) {
            reallocate(n, n - size_, construct);
        } else {
            while (size_ < n) {
                construct(data_ + size_);
                ++size_;
            }
        }
    }

    // Requires this vector to be empty and on its inline storage or a heap block
    // that can hold other's inline elements.
    void take_elements_of(SmallVector& other)
    {
        if (other.is_on_heap()) {
            data_ = other.data_;
            capacity_ = other.capacity_;
            size_ = other.size_;
            other.data_ = other.inline_data();
            other.capacity_ = inline_capacity;
            other.size_ = 0;
        } else {
            for (T& element : other)
                emplace_back_unchecked(std::move(element));
            other.clear();
        }
    }

    alignas(T) unsigned char inline_storage_[N * sizeof(T)];
    T* data_;
    size_type capacity_ = inline_capacity;
    size_type size_ = 0;
};

} // namespace tovel
