/*
 * Implements connect(), which either checks the given channels or subscribes to them. The
 * arguments are parsed in FUNCTION and passed to connect, which ends the running session and
 * stores the settings in the shared kvmsg::state(). With checkonly, each channel is asked for its
 * port and version and a dictionary comes back. Otherwise the buffer, host data, ZeroMQ context
 * and one control block per channel are prepared in that order before kvmsg_rcv is called, and the
 * result is the number of channels.
 */
#include "pykavro_connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "call_guard.h"
#include "kavro/EqCall.h"
#include "py_kavro_exception.h"
#include "py_ref.h"
#include "stream_receiver.h"
#include "stream_session.h"
#include "zmq_base.h"

using pykavro::py_ref;

const char* const pykavro_connect::NAME = "connect";
const char* const pykavro_connect::DOC = "Function to connect to given ZeroMQ KAVRO addresses.";

namespace {

// Limits in bytes for the texts kept in a control block; control_block cuts longer ones.
constexpr std::size_t property_capacity = 63;
constexpr std::size_t channel_text_capacity = 255;

void warn_about_too_many_channels()
{
    std::printf("WARNING: you number of channels exeeds the maximum (%d)\n", stream_max_channels);
    std::printf("WARNING: only first %d channels will be used\n", stream_max_channels);
    std::fflush(stdout);
}

bool append_text(PyObject* item, std::vector<std::string>& texts)
{
    // Only exact str objects pass; an instance of a str subclass is refused like any other type.
    if (!PyUnicode_CheckExact(item)) {
        py_kavro_exception::set_wrong_input_data_format();
        return false;
    }
    Py_ssize_t size = 0;
    // The UTF-8 bytes belong to the str object, so they are copied into texts below. A null means
    // Python has set its error, for example for a lone surrogate.
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (text == nullptr)
        return false;
    texts.emplace_back(text, static_cast<std::size_t>(size));
    return true;
}

// The channel texts of a list (at most 64, warning about the rest); false with an error set.
bool channel_texts(PyObject* list, std::vector<std::string>& texts)
{
    // Items beyond the maximum are not looked at: with a maximum of 64, a list of 70 gives 64
    // texts, and a number at index 65 raises no error.
    Py_ssize_t count = PyList_GET_SIZE(list);
    if (count > stream_max_channels) {
        warn_about_too_many_channels();
        count = stream_max_channels;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!append_text(PyList_GET_ITEM(list, i), texts))
            return false;
    }
    return true;
}

void print_channels(const char* title, const std::vector<std::string>& texts)
{
    std::printf("%s", title);
    for (std::size_t i = 0; i < texts.size(); ++i)
        std::printf("[%zu]\t%s\n", i, texts[i].c_str());
    std::fflush(stdout);
}

void learn_this_host(kvmsg::stream_state& st)
{
    char name[256] = {};
    // Leaving out the last byte of the zeroed buffer keeps the name terminated even when it is
    // cut.
    gethostname(name, sizeof name - 1);
    st.hostname = name;
    // The address stays 0 when the lookup fails; connecting goes on regardless.
    st.hostaddr = 0;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0 && found != nullptr) {
        // Only the first result is used, converted from network to host byte order.
        st.hostaddr = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(found);
    }
}

// The port, version and error text of one channel's "SPN" write.
PyObject* check_channel(const std::string& text)
{
    EqAdr address(text);
    // The request goes to a copy of the address with the property replaced by "SPN"; the channel's
    // own property travels as text inside the input value.
    EqAdr spn(address);
    spn.set_property("SPN");
    EqData in;
    in.set(1, 0.0f, 0.0f, 0L, std::string(address.property()), 0);
    EqData out;
    EqCall call;
    unsigned int port = 0;
    unsigned int version = 0;
    // The text stays "OK" unless the call fails. An answer of another type therefore gives port 0
    // and version 0 with "OK".
    char error[80] = "OK";
    if (call.set(&spn, &in, &out) == 0 && out.error() == 0) {
        if (out.type() == DATA_INT) {
            port = static_cast<unsigned int>(out.get_value<int>());
        } else if (out.type() == DATA_A_USTR) {
            // A null pointer leaves both numbers at 0. The version arrives as a float and loses
            // its fraction: 3.9 becomes 3.
            if (const USTR* first = out.get_ustr()) {
                port = static_cast<unsigned int>(first->ival);
                version = static_cast<unsigned int>(static_cast<int>(std::trunc(first->f2)));
            }
        }
    } else {
        out.get_string(error, sizeof error);
    }
    return Py_BuildValue("{sIsIss}", "port", port, "version", version, "error", error);
}

// Unlike a subscription, a check also accepts a single str. The answers are keyed by channel text,
// so a channel listed twice is asked twice but appears once in the dictionary.
PyObject* only_check_zmq(PyObject* chans)
{
    kvmsg::stream_state& st = kvmsg::state();
    std::vector<std::string> texts;
    if (chans == nullptr) {
        py_kavro_exception::set_wrong_input_data_format();
        return nullptr;
    }
    if (PyList_Check(chans)) {
        // An empty list gives the int 0 rather than an empty dictionary.
        if (PyList_GET_SIZE(chans) == 0)
            return PyLong_FromLong(0);
        if (!channel_texts(chans, texts))
            return nullptr;
    } else if (!append_text(chans, texts)) {
        return nullptr;
    }
    if (st.debug)
        print_channels("Checking properties:\n", texts);
    py_ref result(PyDict_New());
    if (result == nullptr)
        return nullptr;
    for (const std::string& text : texts) {
        py_ref answer(check_channel(text));
        if (answer == nullptr || PyDict_SetItemString(result.get(), text.c_str(), answer.get()) != 0)
            return nullptr;
    }
    // The shared channel list changes only after all channels have been checked, so an error on
    // the way leaves it as it was.
    st.lchans = texts;
    st.nchans = static_cast<int>(texts.size());
    return result.release();
}

std::unique_ptr<kvmsg::chan_ctrl> control_block(const std::string& text, int cycles)
{
    auto block = std::make_unique<kvmsg::chan_ctrl>();
    block->cycles = cycles;
    // The property is taken from the full text before that is cut, so the limit of 255 cannot
    // shorten it. A property of 70 bytes keeps its first 63.
    block->channel.property = std::string(EqAdr(text).property()).substr(0, property_capacity);
    block->channel.text = text.substr(0, channel_text_capacity);
    return block;
}

// Loads libzmq and creates the context; false (the int 0 for the caller) when either fails.
bool open_zmq(kvmsg::stream_state& st)
{
    std::string error;
    st.zmq = kvmsg::load_library(error);
    if (st.zmq == nullptr) {
        // The reason for a failed load goes to standard output only; no Python error is set, as
        // the caller returns 0.
        std::printf("kvmsg %s", error.c_str());
        std::fflush(stdout);
        return false;
    }
    st.context = st.zmq->ctx_new_fn();
    return st.context != nullptr;
}

PyObject* connect(PyObject* chans, int cycles, int bufs, int debug, int keep, int checkonly)
{
    kvmsg::stream_state& st = kvmsg::state();
    // A new connection replaces a running one as a whole.
    kvmsg::end_session();
    // Stored ahead of the checkonly branch because only_check_zmq reads the debug setting.
    st.cycles = cycles;
    st.bufs = bufs;
    st.debug = debug;
    st.keep = keep != 0;
    if (checkonly != 0)
        return only_check_zmq(chans);
    if (!PyList_Check(chans)) {
        py_kavro_exception::set_wrong_input_data_format();
        return nullptr;
    }
    if (PyList_GET_SIZE(chans) == 0)
        return PyLong_FromLong(0);
    std::vector<std::string> texts;
    if (!channel_texts(chans, texts))
        return nullptr;
    if (st.debug)
        print_channels("They are:\n", texts);
    // Sized by the texts really used, after the maximum has been applied, not by the length of the
    // Python list.
    st.buffer.reset(st.bufs, static_cast<int>(texts.size()));
    learn_this_host(st);
    if (!open_zmq(st))
        return PyLong_FromLong(0);
    st.lchans = texts;
    st.nchans = static_cast<int>(texts.size());
    // The blocks follow the order of lchans, so equal indexes mean the same channel.
    for (const std::string& text : texts)
        st.ctb.push_back(control_block(text, st.cycles));
    // Comes last, since the receivers file their values into the buffer prepared above.
    kvmsg::kvmsg_rcv();
    return PyLong_FromLong(st.nchans);
}

} // namespace

PyObject* pykavro_connect::FUNCTION(PyObject*, PyObject* args, PyObject* kwargs)
{
    return pykavro::call_guarded([&]() -> PyObject* {
        static const char* keywords[] = {"chans", "cycles", "bufs", "debug", "keep", "checkonly", nullptr};
        PyObject* chans = nullptr;
        // The parser leaves a variable untouched when its argument is omitted, so connect(["..."])
        // runs with 100 cycles and 8 buffers. Only chans is required.
        int cycles = 100;
        int bufs = 8;
        int debug = 0;
        int keep = 0;
        int checkonly = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|iiiii:connect", const_cast<char**>(keywords), &chans,
                                         &cycles, &bufs, &debug, &keep, &checkonly))
            return nullptr;
        return connect(chans, cycles, bufs, debug, keep, checkonly);
    });
}
