#ifndef KAVRO_CLIENT_RPC_INPUT_H
#define KAVRO_CLIENT_RPC_INPUT_H

#include "kavro/eq_data.h"
#include "kavro/eq_types.h"

namespace kavro {

// A request value laid into a block of its own, as the RPC request record takes it.
struct RpcInput {
    explicit RpcInput(const EqData* value) : data(&block, false)
    {
        if (value != nullptr)
            data.copy_from(value);
    }
    RpcInput(const RpcInput&) = delete;
    RpcInput& operator=(const RpcInput&) = delete;

    EqDataBlock block{};
    EqData data;
};

} // namespace kavro

#endif
