/*
 * Sets up and releases the texts of an ENSinfo record, which owns them as new[] arrays. Initialise
 * before first use; doing so on a filled record loses its arrays.
 */
#include "kavro/ens_info.h"

#include <cstring>
#include <initializer_list>

namespace {

void release(EnsText& text)
{
    delete[] text.text;
    text.text = nullptr;
    text.length = 0;
}

} // namespace

void init_ens_info(ENSinfo* info)
{
    std::memset(info, 0, sizeof *info);
}

void free_ens_info(ENSinfo* info)
{
    for (EnsText* text : {&info->facility, &info->device, &info->location, &info->property,
                          &info->server, &info->host, &info->channel}) {
        if (text->text != nullptr)
            release(*text);
    }
}
