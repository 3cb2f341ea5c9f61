/*
 * Compares two fields by name, then by the kind of storage and element they hold, then by content.
 * The same number held in two different alternatives is unequal, because the alternative's index
 * must match before an element is looked at. A structure is compared through its holder's own ==,
 * the rest element by element.
 */
#include <type_traits>

#include "kavro/Field.h"
#include "kavro/Structure.h"

namespace kavro {

namespace {

// Element by element with each type's own ==, so NaN != NaN and 0.0 == -0.0.
template <typename Elements>
bool equal_elements(const Elements& a, const Elements& b)
{
    if (a.size() != b.size())
        return false;
    for (decltype(a.size()) i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i]))
            return false;
    }
    return true;
}

} // namespace

bool operator==(const Field& a, const Field& b)
{
    if (a.name_ != b.name_)
        return false;
    // Settled before visit, which needs a value: two valueless fields of the same name are equal.
    if (a.value_.valueless_by_exception())
        return b.value_.valueless_by_exception();
    if (b.value_.valueless_by_exception() || a.value_.index() != b.value_.index())
        return false;

    return tovel::visit(
        [&b](const auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            // Not null: the indices were found equal above.
            const A& other = *tovel::get_if<A>(&b.value_);
            if constexpr (std::is_same_v<A, StructureHolder>)
                return alternative == other;
            else
                return equal_elements(alternative, other);
        },
        a.value_);
}

bool operator!=(const Field& a, const Field& b)
{
    return !(a == b);
}

} // namespace kavro
