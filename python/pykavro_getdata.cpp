#include "pykavro_getdata.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>

#include "call_guard.h"
#include "kavro_exception.h"
#include "py_kavro_exception.h"
#include "py_object_builder.h"
#include "py_ref.h"
#include "py_text.h"
#include "stream_channel_names.h"
#include "zmq_base.h"

using pykavro::py_ref;

const char* const pykavro_getdata::NAME = "getdata";
const char* const pykavro_getdata::DOC = "Function to get data from connected ZeroMQ KAVRO addresses.";

namespace {

// The result dictionary of one slot, with the channel's "name".
PyObject* slot_dictionary(const stream_slot& slot, stream_channel_names& names)
{
    py_ref dictionary(py_object_builder::read(slot.value->value()));
    if (dictionary == nullptr)
        return nullptr;
    if (!PyDict_Check(dictionary.get())) {
        py_kavro_exception::set_type_not_supported_yet(EqData::type_string(slot.value->value().type()));
        return nullptr;
    }
    static PyObject* name_key = nullptr;  // every value of every event has one
    if (pykavro::interned(name_key, "name") == nullptr)
        return nullptr;
    py_ref name(names.name_of(slot.channel));
    if (name == nullptr || PyDict_SetItem(dictionary.get(), name_key, name.get()) != 0)
        return nullptr;
    return dictionary.release();
}

// Asks for the first bytes of the value's message to be brought near: the receiver that
// filed it wrote them on another processor, and while one value is converted the next can
// be on its way instead of being waited for line by line in its copy.
void prefetch_message(const stream_slot& slot)
{
    constexpr std::size_t line = 64;
    constexpr std::size_t most = 4096;
    const unsigned char* message = slot.value->message();
    const std::size_t size = std::min(slot.value->size(), most);
    for (std::size_t offset = 0; offset < size; offset += line)
        __builtin_prefetch(message + offset);
}

} // namespace

PyObject* pykavro_getdata::FUNCTION(PyObject*, PyObject*)
{
    return pykavro::call_guarded([]() -> PyObject* {
        kvmsg::stream_state& st = kvmsg::state();
        if (st.errors.holds()) {
            EqData error;
            if (st.errors.get(error)) {
                kavro_exception::set_from(error);
                return nullptr;
            }
        }
        // The event and everything converted so far are released on every way out.
        std::unique_ptr<data_entry> event = st.buffer.take_complete(st.nchans);
        if (!event) {
            // Callers poll until an event is ready. Before an event goes out incomplete, or
            // None, the receivers get the processor once: those still filing the oldest
            // event then complete it instead of leaving their values to events of their own
            // (each one more call), and a caller polling an empty buffer does not spin on
            // the processor that the receivers need. The interpreter lock stays held: the
            // receivers do not need it, and a module call never lets it go.
            sched_yield();
            event = st.buffer.take_ready(st.nchans);
            if (!event)
                Py_RETURN_NONE;
        }
        const int filled = static_cast<int>(event->slots.size());
        if (filled != st.nchans && st.debug) {
            std::printf("------------- Not COMPLETE data (%d channel(s))\n", filled);
            std::fflush(stdout);
        }
        // Never destroyed: the interpreter may be gone when the process's statics go.
        static stream_channel_names& names = *new stream_channel_names;
        py_ref result(PyList_New(filled));
        if (result == nullptr)
            return nullptr;
        if (filled > 0)
            prefetch_message(event->slots.front());
        for (int i = 0; i < filled; ++i) {
            if (i + 1 < filled)
                prefetch_message(event->slots[static_cast<std::size_t>(i) + 1]);
            PyObject* dictionary = slot_dictionary(event->slots[static_cast<std::size_t>(i)], names);
            if (dictionary == nullptr)
                return nullptr;
            PyList_SET_ITEM(result.get(), i, dictionary);
        }
        st.buffer.recycle(std::move(event));
        if (st.debug)
            Py_RETURN_NONE;
        return result.release();
    });
}
