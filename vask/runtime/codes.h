/*
 * Gives names to the completion codes, so that sources return and compare them without bare
 * numbers. Each value is also the row of the code's short and long text in the tables of
 * errlist.cpp, so a value changed here would fetch another code's words. The inner namespace is
 * inline, which lets callers write vask::cc_success without naming codes. The constants are
 * constexpr, so several sources can include them without a clash at link time.
 */
#ifndef VASK_CODES_H
#define VASK_CODES_H

// Names for the completion codes that the library's own sources return and test; callers see
// plain integers. The data formats are in formats.h.

namespace vask {

// Flags and predicates answer -1 for true.
constexpr int true_flag = -1;

// One name a code; the numbers index the error list.
inline namespace codes {
// Zero is success, so a plain test for non-zero finds every other code named here.
constexpr int cc_success = 0;
// The numbers have gaps. 1 and 3 have no name here but do have texts in the tables, so a gap is
// not a free number.
constexpr int cc_illegal_format = 2;
constexpr int cc_ambiguous_request = 4;
constexpr int cc_illegal_delimiter = 5;
constexpr int cc_nonexistent_name = 8;
constexpr int cc_invalid_transport = 9;
constexpr int cc_data_size_mismatch = 10;
constexpr int cc_no_data_in_range = 11;
constexpr int cc_not_allocated = 12;
constexpr int cc_illegal_size = 14;
constexpr int cc_illegal_context = 16;
constexpr int cc_runtime_error = 17;
constexpr int cc_system_error = 18;
constexpr int cc_argument_list_error = 20;
constexpr int cc_file_error = 21;
constexpr int cc_resort_to_stream = 22;
constexpr int cc_dimension_error = 23;
constexpr int cc_buffer_too_small = 25;
constexpr int cc_string_too_long = 26;
constexpr int cc_net_read_error = 28;
constexpr int cc_call_not_ready = 29;
constexpr int cc_invalid_transport_size = 30;
constexpr int cc_device_not_connected = 32;
constexpr int cc_illegal_device = 35;
constexpr int cc_illegal_property = 36;
constexpr int cc_out_of_range = 37;
constexpr int cc_not_implemented = 38;
constexpr int cc_tagged_struct_sealed = 40;
constexpr int cc_no_such_file = 42;
constexpr int cc_file_exists = 43;
constexpr int cc_no_file_space = 44;
constexpr int cc_link_timeout = 45;
constexpr int cc_data_lost = 46;
// The text shown for a code can differ from its name: 49 reads "server name in use".
constexpr int cc_serves_itself = 49;
constexpr int cc_no_such_column = 50;
constexpr int cc_out_of_client_memory = 51;
constexpr int cc_network_access_required = 52;
constexpr int cc_invalid_or_missing_property = 54;
constexpr int cc_address_unknown = 55;
constexpr int cc_invalid_keyword = 57;
constexpr int cc_invalid_link = 58;
constexpr int cc_out_of_local_memory = 60;
constexpr int cc_invalid_structure_tag = 62;
constexpr int cc_invalid_index = 63;
// Reads "illegal equipment name" in the short table.
constexpr int cc_kavro_request_module = 64;
constexpr int cc_link_error = 65;
constexpr int cc_code_failure = 66;
constexpr int cc_nonexistent_server = 67;
constexpr int cc_function_deprecated = 68;
constexpr int cc_not_supported = 69;
constexpr int cc_parsing_error = 70;
constexpr int cc_not_allowed = 72;
constexpr int cc_illegal_read_write = 73;
constexpr int cc_out_of_server_memory = 74;
constexpr int cc_resources_exhausted = 77;
constexpr int cc_reacquire_address = 80;
constexpr int cc_semaphore_error = 81;
constexpr int cc_hardware_port_not_available = 83;
constexpr int cc_async_access_required = 84;
constexpr int cc_semaphore_blocked = 85;
constexpr int cc_nonexistent_element = 86;
constexpr int cc_nonexistent_fec = 87;
constexpr int cc_server_not_responding = 90;
constexpr int cc_result_not_posted = 91;
constexpr int cc_not_accepted = 92;
constexpr int cc_operation_timeout = 93;
constexpr int cc_illegal_protocol = 94;
constexpr int cc_operation_busy = 97;
constexpr int cc_connection_timeout = 98;
constexpr int cc_illegal_mode = 99;
constexpr int cc_invalid_data = 103;
constexpr int cc_access_denied = 105;
constexpr int cc_tcp_not_supported = 106;
constexpr int cc_ipx_not_supported = 107;
constexpr int cc_tcp_host_not_resolved = 108;
constexpr int cc_tcp_connect_error = 109;
constexpr int cc_tcp_socket_error = 110;
constexpr int cc_configuration_error = 111;
constexpr int cc_invalid_return_code = 112;
constexpr int cc_blacklisted = 113;
constexpr int cc_link_exists = 114;
constexpr int cc_at_limit = 118;
constexpr int cc_get_subscription_id = 119;
// One of the codes for which isCoerciveStatus answers -1. That function lists its codes one by
// one, so a new code of this kind has to be added to its switch as well.
constexpr int cc_server_redirection = 121;
constexpr int cc_value_too_high = 122;
constexpr int cc_value_too_low = 123;
constexpr int cc_warn_too_high = 124;
constexpr int cc_warn_too_low = 125;
// Reads "wait for completion": the operation is still running, so this is not a final result.
constexpr int cc_link_waiting = 126;
constexpr int cc_cannot_select = 127;
constexpr int cc_has_query_function = 128;
constexpr int cc_not_signalled = 129;
// Its long text calls it an alias for server_redirection, yet the value is its own:
// isCoerciveStatus answers -1 for 121 and 0 for 130.
constexpr int cc_call_redirection = 130;
constexpr int cc_udp_socket_error = 131;
constexpr int cc_mutex_error = 132;
constexpr int cc_data_not_local = 133;
constexpr int cc_already_assigned = 135;
constexpr int cc_invalid_field = 136;
constexpr int cc_use_channel_array = 140;
constexpr int cc_invalid_name = 141;
constexpr int cc_invalid_time_interval = 146;
constexpr int cc_notification_pending = 147;
constexpr int cc_terminating = 149;
constexpr int cc_not_initialized = 152;
constexpr int cc_invalid_structure_size = 153;
constexpr int cc_has_bitfield_tag = 157;
constexpr int cc_not_locked = 158;
constexpr int cc_lock_expired = 159;
constexpr int cc_not_registered = 160;
constexpr int cc_nonexistent_property = 161;
constexpr int cc_server_idle = 163;
constexpr int cc_not_applicable = 164;
constexpr int cc_has_structure_tag = 167;
constexpr int cc_static_information = 170;
constexpr int cc_reset_mca = 171;
constexpr int cc_pipe_error = 173;
constexpr int cc_out_of_sequence = 178;
constexpr int cc_invalid_data_request = 179;
constexpr int cc_use_elevated_channel_array = 180;
constexpr int cc_out_of_tolerance = 182;
// The highest code, and the last index of tables with 186 entries. A code 186 needs a short and a
// long text there; without them cc2str would give "Error 186".
constexpr int cc_tcp_access_required = 185;
} // namespace codes

} // namespace vask

#endif
