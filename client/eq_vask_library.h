#ifndef KAVRO_CLIENT_EQ_VASK_LIBRARY_H
#define KAVRO_CLIENT_EQ_VASK_LIBRARY_H

// The vask library calls of the bridge, behind one table so that tests can script the
// library's answers. Each entry points at the library by default; a test that changes one
// restores the table.

#include <string>

#include "vask/client_contbl.h"
#include "vask/syslib_formats.h"

class EqAdr;
class EqData;

namespace kavro {
struct svr_con;
} // namespace kavro

struct VaskLibrary {
    int (*exec_link)(const char* device, const char* property, DTYPE* output, DTYPE* input, short access,
                     short timeout_ms);
    int (*attach_link)(const char* device, const char* property, DTYPE* output, DTYPE* input, int access,
                       int interval_ms, LinkCallback callback, int mode, int callback_id);
    int (*modify_link)(int link_id, int access, int interval_ms, LinkCallback callback, int mode, int callback_id);
    // The close of the link that writes into buffer (see closeLinkWritingInto).
    int (*close_link)(int link_id, const void* buffer);
    int (*data_from_callback_id)(int callback_id, DTYPE* object, int* status);
    char* (*last_link_error)(int code, char* buffer);
};

VaskLibrary& vask_library();
// The library's own calls.
VaskLibrary vask_library_defaults();

// Code of "semaphore blocked": the call is tried once more.
constexpr int vask_semaphore_blocked = 85;
// Code of "link timeout".
constexpr int vask_link_timeout = 45;
// A read that counts its delivered elements (0x4000 on top of READ).
constexpr int vask_access_read_counted = 0x4001;

// exec_link, once more when the library was blocked. The time-out is passed as the
// library's unsigned 16-bit value. A call that got no answer in its time reports the
// connection time-out, whichever of the library's clocks noticed it first.
int vask_exec(const char* device, const char* property, DTYPE* output, DTYPE* input, int access, int timeout_ms);

// "/context/server/device" of an address, at most 256 characters.
std::string vask_device_name(const EqAdr& address);

// Lays out the output object of a read of con's property over buffer (bytes long, from
// vask_buf_len): formats with an element record get it at the start of buffer and their body
// right after it.
void vask_output_object(DTYPE& object, const kavro::svr_con& con, unsigned char* buffer, std::size_t bytes);

// The link callback of the bridge's monitor links: callback id is the monitor's index.
void vask_events(int id, int status);

#endif
