#include "stream_channel_names.h"

stream_channel_names::~stream_channel_names()
{
    clear();
}

void stream_channel_names::clear()
{
    for (auto& entry : names_)
        Py_DECREF(entry.second);
    names_.clear();
}

PyObject* stream_channel_names::name_of(const channel_text& channel)
{
    for (const auto& entry : names_) {
        if (entry.first == channel) {
            Py_INCREF(entry.second);
            return entry.second;
        }
    }
    PyObject* name = PyUnicode_DecodeUTF8(channel->data(), static_cast<Py_ssize_t>(channel->size()), "replace");
    if (name == nullptr)
        return nullptr;
    // Texts of earlier connects are let go once as many are kept as one connect may have.
    if (names_.size() >= stream_max_channels)
        clear();
    // Room first: the str has no owner but this call until it is kept.
    try {
        names_.reserve(stream_max_channels);
    } catch (...) {
        Py_DECREF(name);
        throw;
    }
    names_.emplace_back(channel, name);
    Py_INCREF(name);
    return name;
}
