#include "srveng_local.h"

#include <cstring>
#include <vector>

#include "srvdbase_neighbours.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_saverestore.h"

// interim: the server engine's contract execution.
int doContract(LocalContract* contract)
{
    const int result = callEqm(contract->module, contract->device, contract->entry, contract->output,
                               contract->input, contract->access);
    if ((contract->access & 2) && contract->input != nullptr && (result == 0 || (result & 0x4000)))
        writeSrValues(contract->module, contract->device, contract->property, contract->input);
    return result;
}

// interim: the server engine's renegotiation takes the size the module left in the output.
int renegotiateContract(LocalContract* contract, int)
{
    if (contract->output == nullptr)
        return 0;
    return static_cast<int>(contract->output->elemCount) * GetFormatSize(contract->output->format);
}
