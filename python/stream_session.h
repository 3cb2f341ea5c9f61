#ifndef PYKAVRO_STREAM_SESSION_H
#define PYKAVRO_STREAM_SESSION_H

namespace kvmsg {

// Stops the receivers and releases everything a connect set up: channels, sockets, the
// context, the buffered events and the receivers' error. The library stays loaded.
void end_session();

} // namespace kvmsg

#endif
