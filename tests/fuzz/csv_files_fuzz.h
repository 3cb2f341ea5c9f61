// The bytes of a CSV file through the readers of such files: the shared reader into records
// of every cell format, into the history manifest's rows and into a global, the reader of one
// column of a small server file, and the client's reader of its address cache file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace csv_files {

// Feeds the file to every reader: true when one of them took a data row.
bool read(const std::uint8_t* data, std::size_t size);

} // namespace csv_files
