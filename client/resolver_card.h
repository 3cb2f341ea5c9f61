#ifndef KAVRO_CLIENT_RESOLVER_CARD_H
#define KAVRO_CLIENT_RESOLVER_CARD_H

#include <functional>
#include <utility>

#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"

namespace kavro {

// Gives a call card of the resolver back exactly once, whichever way the call leaves,
// exceptions included.
class HeldCard {
public:
    explicit HeldCard(std::function<void()> give_back) : give_back_(std::move(give_back)) {}
    ~HeldCard() { give_back_(); }
    HeldCard(const HeldCard&) = delete;
    HeldCard& operator=(const HeldCard&) = delete;

private:
    std::function<void()> give_back_;
};

inline void set_error_text(EqData& output, int code) { output.error(code, get_error_string(code)); }

} // namespace kavro

#endif
