#ifndef VASK_RUNTIME_WORD_ACCESS_H
#define VASK_RUNTIME_WORD_ACCESS_H

// Whole-word access to a plain integer that other threads read or change at the same time.
// The statistics and socket numbers a module may read are plain words of the public headers
// (a module prints them and takes their addresses as it would any int); the library's own
// loads and stores of them go through here, as the compiler's atomic operations on the word
// itself. The orders are those of std::memory_order (sequentially consistent unless named).

#include <atomic>
#include <type_traits>

namespace vask {

namespace word_access {

template <typename T>
struct same {
    using type = T;
};

constexpr int order(std::memory_order o)
{
    return static_cast<int>(o);
}

static_assert(order(std::memory_order_relaxed) == __ATOMIC_RELAXED &&
                  order(std::memory_order_acquire) == __ATOMIC_ACQUIRE &&
                  order(std::memory_order_release) == __ATOMIC_RELEASE &&
                  order(std::memory_order_acq_rel) == __ATOMIC_ACQ_REL &&
                  order(std::memory_order_seq_cst) == __ATOMIC_SEQ_CST,
              "std::memory_order names the compiler's atomic orders");

} // namespace word_access

template <typename T>
inline T loadWord(const T& word, std::memory_order o = std::memory_order_seq_cst)
{
    static_assert(std::is_integral<T>::value, "a whole word");
    return __atomic_load_n(&word, word_access::order(o));
}

template <typename T>
inline void storeWord(T& word, typename word_access::same<T>::type value,
                      std::memory_order o = std::memory_order_seq_cst)
{
    static_assert(std::is_integral<T>::value, "a whole word");
    __atomic_store_n(&word, value, word_access::order(o));
}

// Adds and gives the value the word had before.
template <typename T>
inline T addWord(T& word, typename word_access::same<T>::type value,
                 std::memory_order o = std::memory_order_seq_cst)
{
    static_assert(std::is_integral<T>::value, "a whole word");
    return __atomic_fetch_add(&word, value, word_access::order(o));
}

// Stores and gives the value the word had before.
template <typename T>
inline T exchangeWord(T& word, typename word_access::same<T>::type value,
                      std::memory_order o = std::memory_order_seq_cst)
{
    static_assert(std::is_integral<T>::value, "a whole word");
    return __atomic_exchange_n(&word, value, word_access::order(o));
}

// Stores desired when the word holds expected; otherwise expected becomes what it holds.
template <typename T>
inline bool compareExchangeWord(T& word, typename word_access::same<T>::type& expected,
                                typename word_access::same<T>::type desired,
                                std::memory_order o = std::memory_order_seq_cst)
{
    static_assert(std::is_integral<T>::value, "a whole word");
    const int success = word_access::order(o);
    // The failure order may be neither release nor stronger than the success order.
    const int failure = success == __ATOMIC_ACQ_REL   ? __ATOMIC_ACQUIRE
                        : success == __ATOMIC_RELEASE ? __ATOMIC_RELAXED
                                                      : success;
    return __atomic_compare_exchange_n(&word, &expected, desired, false, success, failure);
}

} // namespace vask

#endif
