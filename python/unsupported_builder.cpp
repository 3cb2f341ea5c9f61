/*
 * Fails a read by raising an error that names the data type.
 */
#include "unsupported_builder.h"

#include "py_kavro_exception.h"

PyObject* unsupported_builder::read(const EqData& out) const
{
    py_kavro_exception::set_type_not_supported_yet(EqData::type_string(out.type()));
    return nullptr;
}
