#ifndef KAVRO_CLIENT_EQ_DATA_IMPORT_H
#define KAVRO_CLIENT_EQ_DATA_IMPORT_H

// Steps of EqData::set(const kavro::Structure&, KavroDataTypeId), one per family of data
// types. Each reads the Fields by position, tests everything it needs before its first
// change to the EqData, and then stores through the ordinary setters.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavro/Structure.h"
#include "kavro/Timestamp.h"
#include "kavro/eq_data.h"
#include "tovel/span.h"

namespace eq_import {

// Throws unless the Structure holds exactly n Fields.
void verify_num_fields(const kavro::Structure& structure, unsigned int n);

// Each returns false when type is not one of its family, having done nothing.
bool set_single_value(EqData& data, const kavro::Structure& structure, int type);
bool set_text(EqData& data, const kavro::Structure& structure, int type);
bool set_single_record(EqData& data, const kavro::Structure& structure, int type);
bool set_plain_array(EqData& data, const kavro::Structure& structure, int type);
bool set_record_array(EqData& data, const kavro::Structure& structure, int type);

void set_image(EqData& data, const kavro::Structure& structure);
// The Fields of an "IMAGE" Structure, read in the order that reports the fault furthest back.
struct ImageFields {
    IMH header;
    kavro::Timestamp time;
    int32_t status;
    std::string comment;
    tovel::span<const uint8_t> pixels;
};
ImageFields image_fields(const kavro::Structure& structure);

// A received frame that a value may take over as its array space (EqData::adopt_space).
struct FrameSpace {
    char* bytes;
    std::size_t size;
    EqData::SpaceRelease release;
    void* keeper;
};

// Imports as EqData::set does. The pixels of an "IMAGE" and the elements of a numeric array
// that the Structure views inside frame are not copied: data takes the frame over as its
// array space and true is returned (the caller then no longer owns it). False when data holds
// a copy, as for other types or elements that do not lie in frame as the value needs them.
// Throws as EqData::set does, and then never after taking the frame.
bool set_in_frame(EqData& data, const kavro::Structure& structure, int type, const FrameSpace& frame);
void set_gspectrum(EqData& data, const kavro::Structure& structure);
void set_byte_array(EqData& data, const kavro::Structure& structure);
void set_multi_dimensional(EqData& data, const kavro::Structure& structure, int type);

} // namespace eq_import

#endif
