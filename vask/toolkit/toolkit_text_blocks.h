#ifndef VASK_TOOLKIT_TEXT_BLOCKS_H
#define VASK_TOOLKIT_TEXT_BLOCKS_H

// The block texts of the array text form: spectrum headers with their first values, and
// tagged structures field by field.

#include "toolkit_text.h"

namespace vask::text {

// The spectra of a SPECTRUM, ASPECTRUM or GSPECTRUM object: 0, or 25 when the buffer is
// below 256 bytes (per record for ASPECTRUM).
int appendSpectra(TextSink& text, const DTYPE* src, const char* separator);
// One record of the structure of tag (16 characters, not terminated when full) at data, in
// the room left: 0, 160, 20, 25 or a nested structure's code.
int appendStructure(TextSink& text, const char* tag, const void* data);

} // namespace vask::text

#endif
