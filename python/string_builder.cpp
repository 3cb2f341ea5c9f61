#include "string_builder.h"

#include <string>

#include "py_kavro_exception.h"
#include "py_ref.h"

using pykavro::py_ref;

namespace {

// The most UTF-8 bytes the container keeps of a text written to an address of type: longer
// texts would be cut without notice.
Py_ssize_t stored_bytes_limit(int type)
{
    return type == DATA_XML ? Py_ssize_t(eq_limits::xml_bytes - 1) : Py_ssize_t(eq_limits::text_bytes - 1);
}

} // namespace

PyObject* string_builder::read(const EqData& out) const
{
    py_ref misc(PyDict_New());
    if (misc == nullptr)
        return nullptr;
    return build_read("s", out, static_cast<const char*>(out.get_char_array()), misc.get());
}

PyObject* string_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    if (!is_string_valid(data))
        return nullptr;
    if (PyUnicode_GetLength(data) >= maximum_) {
        py_kavro_exception::set_wrong_input_data_size();
        return nullptr;
    }
    // Only the zero-terminated types are checked for a NUL; XML goes to set_xml unchecked.
    const bool xml = out->type() == DATA_XML;
    Py_ssize_t size = 0;
    const char* text = xml ? PyUnicode_AsUTF8AndSize(data, &size) : c_text_of(data, &size);
    if (text == nullptr)
        return nullptr;
    if (size > stored_bytes_limit(out->type())) {
        py_kavro_exception::set_wrong_input_data_size();
        return nullptr;
    }
    if (xml)
        in->set_xml(std::string(text, static_cast<std::size_t>(size)));
    else
        in->set(text);
    return set(adr, in, out);
}
