#include "mda_builders.h"

#include <cstring>
#include <vector>

#include "numpy_util.h"
#include "py_kavro_exception.h"
#include "py_ref.h"
#include "py_text.h"
#include "mda_extents.h"

using pykavro::py_ref;

namespace numpy_util {

// The result dictionary of a stored multi-dimensional record.
template <class Element, class Record>
PyObject* convert_md(const EqData& out, const Record* record, int numpy_type)
{
    const pykavro::mda_extents shape = record != nullptr ? pykavro::extents_of(*record) : pykavro::mda_extents{};
    if (!shape.complete) {
        py_kavro_exception::set_invalid_numpy_array_shape();
        return nullptr;
    }
    const std::vector<npy_intp> extents(shape.extents.begin(), shape.extents.end());
    py_ref array(new_array(extents, numpy_type, record->data.data));
    py_ref comment(pykavro::counted_text(record->comment, eq_limits::comment_bytes));
    if (array == nullptr || comment == nullptr)
        return nullptr;
    py_ref misc(Py_BuildValue("{sO}", "comment", comment.get()));
    if (misc == nullptr)
        return nullptr;
    return abstract_base_builder::build_read("O", out, array.get(), misc.get());
}

} // namespace numpy_util

template <class Record, class Element>
PyObject* abstract_base_builder::build_write(EqAdr* adr, EqData* in, EqData* out, PyObject* data, int numpy_type,
                                             const Record* stored, Record* target)
{
    if (!is_input_valid_numpy_array(data))
        return nullptr;
    py_ref cast(PyArray_FROMANY(data, numpy_type, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
    if (cast == nullptr)
        return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(cast.get());
    const npy_intp* dims = PyArray_DIMS(array);
    const std::vector<long> given(dims, dims + PyArray_NDIM(array));
    const pykavro::mda_extents shape = stored != nullptr ? pykavro::extents_of(*stored) : pykavro::mda_extents{};
    if (!is_valid_numpy_array_shape(given, shape.extents))
        return nullptr;
    // The copy of the stored value must hold every element the shape promises.
    if (target == nullptr || !pykavro::extents_of(*target).complete) {
        py_kavro_exception::set_invalid_numpy_array_shape();
        return nullptr;
    }
    if (shape.elements != 0)
        std::memcpy(target->data.data, PyArray_DATA(array), shape.elements * sizeof(Element));
    cast.reset();
    return set(adr, in, out);
}

PyObject* float_md_array_builder::read(const EqData& out) const
{
    return numpy_util::convert_md<float>(out, out.get_mda(), NPY_FLOAT);
}

PyObject* float_md_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    in->copy_from(out);
    return build_write<MDA_FLOAT, float>(adr, in, out, data, NPY_FLOAT, out->get_mda(), in->get_mda());
}

PyObject* double_md_array_builder::read(const EqData& out) const
{
    return numpy_util::convert_md<double>(out, out.get_mdad(), NPY_DOUBLE);
}

PyObject* double_md_array_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    in->copy_from(out);
    return build_write<MDA_DOUBLE, double>(adr, in, out, data, NPY_DOUBLE, out->get_mdad(), in->get_mdad());
}
