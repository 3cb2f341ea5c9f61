#ifndef VASK_CODES_H
#define VASK_CODES_H

// Names for the completion codes and data formats that the library's own sources return and
// test; callers see plain integers.

namespace vask {

// Flags and predicates answer -1 for true.
constexpr int true_flag = -1;

namespace cc {
constexpr int success = 0;
constexpr int illegal_format = 2;
constexpr int not_allocated = 12;
constexpr int argument_list_error = 20;
constexpr int dimension_error = 23;
constexpr int buffer_too_small = 25;
constexpr int not_implemented = 38;
constexpr int tagged_struct_sealed = 40;
constexpr int network_access_required = 52;
constexpr int out_of_local_memory = 60;
constexpr int invalid_structure_tag = 62;
constexpr int invalid_index = 63;
constexpr int out_of_server_memory = 74;
constexpr int invalid_data = 103;
constexpr int invalid_return_code = 112;
constexpr int server_redirection = 121;
constexpr int already_assigned = 135;
constexpr int invalid_field = 136;
constexpr int invalid_time_interval = 146;
constexpr int not_initialized = 152;
constexpr int invalid_structure_size = 153;
constexpr int has_bitfield_tag = 157;
constexpr int not_registered = 160;
constexpr int has_structure_tag = 167;
constexpr int invalid_data_request = 179;
constexpr int tcp_access_required = 185;
} // namespace cc

namespace fmt {
constexpr int char_ = 516;
constexpr int struct_ = 519;
constexpr int intint = 527;
constexpr int spectrum = 540;
constexpr int name16intint = 554;
constexpr int name64dbldbl = 557;
constexpr int image = 567;
constexpr int string = 569;
constexpr int aspectrum = 570;
constexpr int aimage = 571;
constexpr int keyvalue = 572;
constexpr int mda = 575;
constexpr int gspectrum = 579;
constexpr int default_ = 766;
constexpr int null = 767;

// The base type of a code, keeping its sign (-1 reads as an invalid base).
constexpr int base(int format)
{
    return format % 256;
}

// The code a function answers for: 512 plus the base, so 768 reads like 512.
constexpr int reduced(int format)
{
    return 512 + base(format);
}
} // namespace fmt

} // namespace vask

#endif
