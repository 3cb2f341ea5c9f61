#ifndef KAVRO_CLIENT_EQ_VASK_FORMATS_H
#define KAVRO_CLIENT_EQ_VASK_FORMATS_H

// The vask data formats that the bridge reads and writes, and their sizes as the bridge lays
// them out.

namespace vask_formats {

enum VaskFormat : int {
    f_double = 512,
    f_int16 = 513,
    f_byte = 514,
    f_int32 = 515,
    f_char = 516,
    f_float = 517,
    f_int64 = 518,
    f_struct = 519,
    f_name8 = 520,
    f_name16 = 521,
    f_name16fltint = 522,
    f_name32 = 525,
    f_fltint = 526,
    f_intint = 527,
    f_intfltint = 530,
    f_name48 = 531,
    f_ustring = 536,
    f_filter = 539,
    f_spectrum = 540,
    f_address = 541,
    f_window = 542,
    f_point = 543,
    f_boolean = 545,
    f_name64 = 548,
    f_uname = 558,
    f_xml = 559,
    f_image = 567,
    f_history = 568,
    f_keyvalue = 572,
    f_mda = 575,
    f_gspectrum = 579,
    f_default = 766,
    f_null = 767,
};

// Bytes of one element of a format without a header; 0 for the others.
int element_size(int format);
// Width of the text of a "NAMEn" format; 0 for the others.
int name_width(int format);
// The element format that a history's tag names (terminated text).
int history_element_format(const char* tag);
// The time-stamped array type of a history element format; -1 for one the bridge cannot read.
int history_element_type(int element_format);
// Bytes of one element of the named format as the library carries it; 0 or less when unknown.
int carried_size(const char* name);

} // namespace vask_formats

#endif
