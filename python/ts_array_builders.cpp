/*
 * Turns time-stamped arrays into Python lists of [time, value, status] and wraps them with
 * build_read. A plain read takes its elements from the container it is given, while a history read
 * sends one request per page and collects the pages first. Both paths meet in elements_read, which
 * chooses the entry form by overload on the element type. The page reader passed along as page_of
 * ties a value type to its container getter.
 */
#include "ts_array_builders.h"

#include <deque>
#include <string>
#include <vector>

#include "history_pager.h"
#include "kavro/EqCall.h"
#include "kavro_exception.h"
#include "py_ref.h"
#include "ts_elements.h"

using pykavro::py_ref;
using pykavro::ts_element;
using pykavro::ts_reader;
using pykavro::ts_ustr_value;

namespace {

// Malformed UTF-8 becomes replacement characters instead of raising, so one bad text does not cost
// the caller the whole array.
PyObject* text_of(const std::string& text)
{
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// One [time, value, status] entry per element kind.
PyObject* entry(const ts_element<int>& e) { return Py_BuildValue("[diH]", e.time, e.value, int(e.status)); }
PyObject* entry(const ts_element<float>& e) { return Py_BuildValue("[dfH]", e.time, double(e.value), int(e.status)); }
PyObject* entry(const ts_element<double>& e) { return Py_BuildValue("[ddH]", e.time, e.value, int(e.status)); }
// Py_BuildValue is variadic and cannot check its arguments, so each value is cast to the exact
// type its format letter reads: L takes a long long, K an unsigned long long, H an int after
// promotion.
PyObject* entry(const ts_element<long>& e) { return Py_BuildValue("[dLH]", e.time, (long long)e.value, int(e.status)); }
PyObject* entry(const ts_element<short>& e) { return Py_BuildValue("[dhH]", e.time, int(e.value), int(e.status)); }
PyObject* entry(const ts_element<unsigned short>& e) { return Py_BuildValue("[dHH]", e.time, int(e.value), int(e.status)); }
PyObject* entry(const ts_element<unsigned int>& e) { return Py_BuildValue("[dIH]", e.time, e.value, int(e.status)); }
PyObject* entry(const ts_element<unsigned long>& e)
{
    return Py_BuildValue("[dKH]", e.time, (unsigned long long)e.value, int(e.status));
}

PyObject* entry(const ts_element<std::string>& e)
{
    // The O format adds a reference of its own, so the py_ref may drop its reference on return.
    py_ref text(text_of(e.value));
    return text != nullptr ? Py_BuildValue("[dOH]", e.time, text.get(), int(e.status)) : nullptr;
}

// The value is itself a list, so an entry reads as [time, [ival, f1, f2, time, text], status].
PyObject* entry(const ts_element<ts_ustr_value>& e)
{
    py_ref text(text_of(e.value.text));
    if (text == nullptr)
        return nullptr;
    py_ref value(Py_BuildValue("[iffKO]", e.value.ival, double(e.value.f1), double(e.value.f2),
                               (unsigned long long)e.value.time, text.get()));
    return value != nullptr ? Py_BuildValue("[dOH]", e.time, value.get(), int(e.status)) : nullptr;
}

// The result dictionary with one entry per element, in order.
template <class Elements>
PyObject* elements_read(const EqData& out, const Elements& elements)
{
    // The slots start out null, and a list destroyed halfway copes with that, so an early return
    // below frees just the entries made so far.
    py_ref list(PyList_New(static_cast<Py_ssize_t>(elements.size())));
    if (list == nullptr)
        return nullptr;
    Py_ssize_t i = 0;
    for (const auto& element : elements) {
        PyObject* item = entry(element);
        if (item == nullptr)
            return nullptr;
        // PyList_SET_ITEM takes over the reference, which is why item is a bare pointer and is not
        // released here.
        PyList_SET_ITEM(list.get(), i++, item);
    }
    py_ref misc(PyDict_New());
    if (misc == nullptr)
        return nullptr;
    return abstract_base_builder::build_read("O", out, list.get(), misc.get());
}

// Copies the elements out of the container before any Python object is made.
template <class Value, class PageOf>
PyObject* plain_read(const EqData& out, PageOf page_of)
{
    std::vector<ts_element<Value>> elements;
    page_of(out, elements);
    return elements_read(out, elements);
}

// The history read: every page asked with a "TTII" request, out holding the last answer.
template <class Value, class PageOf>
PyObject* history_read(EqAdr* adr, EqData* in, EqData* out, PyObject* parameters, PageOf page_of)
{
    // The request comes back by value and has no failing state, so a pending Python exception is
    // the sign of bad parameters.
    const TTII request = abstract_base_builder::get_ttii_from(parameters);
    if (PyErr_Occurred())
        return nullptr;
    std::deque<ts_element<Value>> history;
    // Fetches one page: sends the page's own time range, then copies the answer's elements out
    // before the next call reuses out. On a failed call the Python exception is already set when
    // false is returned.
    const auto fetch = [&](const TTII& page_request, std::vector<ts_element<Value>>& page) {
        in->set(page_request);
        EqCall call;
        if (call.get(adr, in, out) != 0) {
            kavro_exception::set_from(*out);
            return false;
        }
        page_of(*out, page);
        return true;
    };
    if (!pykavro::gather_history(request, fetch, history))
        return nullptr;
    // The elements come from all pages, but what build_read takes from the container belongs to
    // the last answer.
    return elements_read(*out, history);
}

// Binds a member-function getter into a callable with the (container, page) shape that plain_read
// and history_read expect.
template <class Value>
auto reader_of(typename ts_reader<Value>::getter get)
{
    return [get](const EqData& out, std::vector<ts_element<Value>>& page) { ts_reader<Value>::page_of(out, get, page); };
}

} // namespace

// The page_of argument is pasted as an expression into both bodies and evaluated anew on each
// read. It must contain no comma outside parentheses, or the preprocessor would split it.
#define PYKAVRO_TS_ARRAY_BUILDER_BODY(name, Value, page_of)                                        \
    PyObject* name::read(const EqData& out) const { return plain_read<Value>(out, page_of); }       \
    PyObject* name::read(EqAdr* adr, EqData* in, EqData* out, PyObject* parameters) const           \
    {                                                                                               \
        return history_read<Value>(adr, in, out, parameters, page_of);                              \
    }

// Numeric rows go through ts_reader; the string and ustr rows name their own page functions,
// because those getters write into a text buffer that the caller provides.
PYKAVRO_TS_ARRAY_BUILDER_BODY(ts_integer_array_builder, int, reader_of<int>(&EqData::get_ts_int))
PYKAVRO_TS_ARRAY_BUILDER_BODY(ts_float_array_builder, float, reader_of<float>(&EqData::get_ts_float))
PYKAVRO_TS_ARRAY_BUILDER_BODY(ts_double_array_builder, double, reader_of<double>(&EqData::get_ts_double))
PYKAVRO_TS_ARRAY_BUILDER_BODY(ts_long_array_builder, long, reader_of<long>(&EqData::get_ts_long))
PYKAVRO_TS_ARRAY_BUILDER_BODY(ts_short_array_builder, short, reader_of<short>(&EqData::get_ts_short))
PYKAVRO_TS_ARRAY_BUILDER_BODY(ts_unsigned_short_array_builder, unsigned short,
                              reader_of<unsigned short>(&EqData::get_ts_ushort))
PYKAVRO_TS_ARRAY_BUILDER_BODY(ts_unsigned_integer_array_builder, unsigned int,
                              reader_of<unsigned int>(&EqData::get_ts_uint))
PYKAVRO_TS_ARRAY_BUILDER_BODY(ts_unsigned_long_array_builder, unsigned long,
                              reader_of<unsigned long>(&EqData::get_ts_ulong))
PYKAVRO_TS_ARRAY_BUILDER_BODY(ts_string_array_builder, std::string, pykavro::ts_string_page_of)
PYKAVRO_TS_ARRAY_BUILDER_BODY(ts_ustr_array_builder, ts_ustr_value, pykavro::ts_ustr_page_of)

#undef PYKAVRO_TS_ARRAY_BUILDER_BODY
