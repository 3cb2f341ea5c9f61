#ifndef PYKAVRO_STREAM_CHANNEL_H
#define PYKAVRO_STREAM_CHANNEL_H

#include <string>

// A publisher named in the channel text itself: "host:port;version".
struct direct_channel {
    std::string host;
    int port = 0;
    int version = 0;
};

// Reads a printed address of the form "host:port;version///". False with the error text
// (code 5 in the caller) when the form, the port or the version is wrong.
bool parse_direct_channel(const std::string& printed, direct_channel& channel, std::string& error);

// The layout-2 subscription filter of a property: 02 00 78 00 and the name's bytes.
std::string layout2_filter(const std::string& property);

#endif
