#ifndef PYKAVRO_STREAM_CHANNEL_NAMES_H
#define PYKAVRO_STREAM_CHANNEL_NAMES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>
#include <vector>

#include "stream_event_buffer.h"

// The "name" str of each channel, made once: every value of a stream carries its channel's
// name, and a str is immutable, so all values of a channel share one. Each entry keeps its
// channel text alive, so that the text of a later connect can never meet, at the same
// address, the str of an earlier one. Used with the interpreter lock held.
class stream_channel_names {
public:
    stream_channel_names() = default;
    stream_channel_names(const stream_channel_names&) = delete;
    stream_channel_names& operator=(const stream_channel_names&) = delete;
    ~stream_channel_names();

    // A new reference to the str of channel; null with the Python error set when it cannot
    // be made. Bytes that are not UTF-8 become replacement marks.
    PyObject* name_of(const channel_text& channel);

private:
    void clear();

    std::vector<std::pair<channel_text, PyObject*>> names_;
};

#endif
