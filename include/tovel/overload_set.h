#pragma once

namespace tovel {

// One function object offering the call operators of all the given lambdas,
// e.g. to visit each alternative of a variant with the matching lambda.
template <typename... Functions>
struct OverloadSet : Functions... {
    using Functions::operator()...;
};

template <typename... Functions>
OverloadSet(Functions...) -> OverloadSet<Functions...>;

} // namespace tovel
