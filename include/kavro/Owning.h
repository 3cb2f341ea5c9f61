#ifndef KAVRO_OWNING_H
#define KAVRO_OWNING_H

#include <cstdint>

namespace kavro {

// Whether decoded or exported fields copy their elements (yes) or view the bytes they
// were made from (no).
enum class Owning : std::uint8_t { no = 0, yes = 1 };

// Empty tag whose argument selects an overload, e.g. read(Owning::no, Type<Structure>{}).
template <typename T>
struct Type {};

} // namespace kavro

#endif
