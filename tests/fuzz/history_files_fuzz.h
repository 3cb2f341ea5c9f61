// The bytes of a record's long-term file of 13 December 2026 (and of its companion: the data
// pool of a record of texts, else the points of interest) read back as a server does: windows
// of the day whole, thinned, counted, as a snapshot and with a value window, the newest stored
// point, and the start a depth in points reaches back to.
//
// Input: a byte choosing the record (a number, an array of floats, texts kept in a data pool,
// summaries, a standard file of two numbers), a byte of flags (bit 0: minimal storage, bit 1:
// monthly files, bit 2: the array's second element, bits 3 and 4: the output format: value and
// time, INT32, FLTINT or NAME16), the length of the long-term file (two bytes, little-endian),
// the file, and the companion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace history_files {

// Reads the files back: true when the whole day's read took a point.
bool read(const std::uint8_t* data, std::size_t size);

} // namespace history_files
