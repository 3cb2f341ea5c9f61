#ifndef PYKAVRO_IMAGE_BUILDER_H
#define PYKAVRO_IMAGE_BUILDER_H

#include "abstract_base_builder.h"

// Converter of "IMAGE", read only: "data" is a two-dimensional array of the area of
// interest (raw 8- or 16-bit pixels, or a decoded grayscale JPEG), "miscellaneous" every
// field of the image header.
class image_builder : public abstract_base_builder {
public:
    using abstract_base_builder::read;
    PyObject* read(const EqData& out) const override;
    // Raw pixels become the array's own storage, without a copy.
    PyObject* read_taking(EqData& out) const override;

    // A known format, a non-empty area of interest and 1 or 2 bytes per pixel.
    static bool is_image_data_valid(const IMH& header);
    // The "data" object of count pixel bytes: a new array, a new empty list, or null with an
    // error set.
    static PyObject* get_image_numpy_array(const IMH& header, const unsigned char* pixels, int count);

private:
    // The result dictionary around the "data" array of the image in out.
    static PyObject* result(const EqData& out, const IMH& header, PyObject* array);
};

#endif
