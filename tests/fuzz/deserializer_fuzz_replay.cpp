// Replay settings of the structured-data reader's fuzz target.

#include "fuzz_replay.h"
#include "kavro/Error.h"
#include "kavro/serialization.h"

namespace {

bool is_valid_encoding(const fuzz_replay::Bytes& input)
{
    try {
        kavro::Deserializer reader(tovel::span<const char>(reinterpret_cast<const char*>(input.data()), input.size()));
        reader.read(kavro::Owning::yes, kavro::Type<kavro::Structure>{});
        return true;
    } catch (const kavro::Error&) {
        return false;
    }
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Small and large counts, the long length code and its forbidden neighbours, kinds.
    target.replacements = {0x00, 0x01, 0x02, 0x0e, 0x0f, 0x10, 0x7f, 0x80, 0x81, 0xff};
    target.flip_mask = 0x40;
    target.valid_seed_name = "encoding";
    target.is_valid_seed = is_valid_encoding;
    return target;
}
