#ifndef KAVRO_CLIENT_EQ_DATA_IMPORT_H
#define KAVRO_CLIENT_EQ_DATA_IMPORT_H

// Steps of EqData::set(const kavro::Structure&, KavroDataTypeId), one per family of data
// types. Each reads the Fields by position, tests everything it needs before its first
// change to the EqData, and then stores through the ordinary setters.

#include "kavro/Structure.h"
#include "kavro/eq_data.h"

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
void set_gspectrum(EqData& data, const kavro::Structure& structure);
void set_byte_array(EqData& data, const kavro::Structure& structure);
void set_multi_dimensional(EqData& data, const kavro::Structure& structure, int type);

} // namespace eq_import

#endif
