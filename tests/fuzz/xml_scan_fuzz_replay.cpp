// Replay settings of the "fec.xml" scanner fuzz target.

#include <vector>

#include "transport/dbtools_xml_internal.h"
#include "fuzz_replay.h"

namespace {

bool has_fec_record(const fuzz_replay::Bytes& input)
{
    std::vector<char> bytes(input.begin(), input.end());
    XMLList* list = XMLListCreate();
    xmlScan(bytes.data(), bytes.size(), list);
    const bool found = list->count > 0;
    freeFecListMemory(list);
    return found;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // The characters the scanner reacts to, a control and a high byte.
    target.replacements = {'<', '>', '/', '!', '?', '-', '&', ';', ' ', '\t', 0x00, 0x80};
    target.valid_seed_name = "document";
    target.is_valid_seed = has_fec_record;
    return target;
}
