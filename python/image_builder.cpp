#include "image_builder.h"

#include <cstdint>
#include <memory>
#include <string>

#include "jpeg_decoder.h"
#include "numpy_util.h"
#include "py_kavro_exception.h"
#include "py_ref.h"

using pykavro::py_ref;

namespace {

constexpr int raw_format = 0;
constexpr int jpeg_format = 5;

constexpr const char* pixel_owner_name = "pykavro.image_pixels";

// The pixel bytes must cover the whole area of interest; the header alone is not proof.
bool covers_area(const IMH& header, int count)
{
    const std::uint64_t needed = std::uint64_t(header.aoi_width) * std::uint64_t(header.aoi_height) *
                                 std::uint64_t(header.bpp);
    if (header.aoi_width < 0 || header.aoi_height < 0 || count < 0 || std::uint64_t(count) < needed) {
        py_kavro_exception::set_invalid_image_data();
        return false;
    }
    return true;
}

int pixel_type(const IMH& header) { return header.bpp == 1 ? NPY_UBYTE : NPY_USHORT; }

PyObject* raw_pixels(const IMH& header, const unsigned char* pixels, int count)
{
    if (!covers_area(header, count))
        return nullptr;
    return numpy_util::new_array({header.aoi_height, header.aoi_width}, pixel_type(header), pixels);
}

void release_pixel_owner(PyObject* capsule)
{
    delete static_cast<EqData*>(PyCapsule_GetPointer(capsule, pixel_owner_name));
}

// An array over the raw pixels of owner, which it keeps alive as its base: the container is
// reached from nowhere else, so nothing but the array touches that memory again.
PyObject* adopted_raw_pixels(std::unique_ptr<EqData> owner)
{
    unsigned char* pixels = nullptr;
    int count = 0;
    IMH header{};
    owner->get_image(&pixels, &count, &header);
    if (!covers_area(header, count))
        return nullptr;
    py_ref base(PyCapsule_New(owner.get(), pixel_owner_name, release_pixel_owner));
    if (base == nullptr)
        return nullptr;
    owner.release();
    return numpy_util::new_array_over({header.aoi_height, header.aoi_width}, pixel_type(header), pixels,
                                      base.release());
}

PyObject* jpeg_pixels(const unsigned char* pixels, int count)
{
    try {
        const pykavro::gray_image image =
            pykavro::decode_grayscale_jpeg(pixels, static_cast<std::size_t>(count), eq_limits::image_bytes);
        return numpy_util::new_array({static_cast<npy_intp>(image.height), static_cast<npy_intp>(image.width)},
                                     NPY_UBYTE, image.pixels.data());
    } catch (const pykavro::jpeg_decode_error&) {
        py_kavro_exception::set_invalid_image_data();
        return nullptr;
    }
}

} // namespace

bool image_builder::is_image_data_valid(const IMH& header)
{
    return header.image_format != -1 && header.aoi_width != 0 && header.aoi_height != 0 &&
           (header.bpp == 1 || header.bpp == 2);
}

PyObject* image_builder::get_image_numpy_array(const IMH& header, const unsigned char* pixels, int count)
{
    if (count <= 0)
        return PyList_New(0);
    if (header.image_format == raw_format)
        return raw_pixels(header, pixels, count);
    if (header.image_format == jpeg_format)
        return jpeg_pixels(pixels, count);
    const std::string text = "image (" + std::to_string(header.image_format) + ")";
    py_kavro_exception::set_type_not_supported_yet(text.c_str());
    return nullptr;
}

PyObject* image_builder::read(const EqData& out) const
{
    unsigned char* pixels = nullptr;
    int count = 0;
    IMH h{};
    if (out.get_image(&pixels, &count, &h) == 0 || !is_image_data_valid(h)) {
        py_kavro_exception::set_invalid_image_data();
        return nullptr;
    }
    py_ref array(get_image_numpy_array(h, pixels, count));
    if (array == nullptr)
        return nullptr;
    return result(out, h, array.get());
}

PyObject* image_builder::read_taking(EqData& out) const
{
    unsigned char* pixels = nullptr;
    int count = 0;
    IMH h{};
    if (out.get_image(&pixels, &count, &h) == 0 || !is_image_data_valid(h) || h.image_format != raw_format ||
        count <= 0)
        return read(out);
    // The array takes the container's pixel storage instead of a copy of it.
    auto owner = std::make_unique<EqData>();
    owner->move_from(&out);
    const EqData& value = *owner;
    py_ref array(adopted_raw_pixels(std::move(owner)));
    if (array == nullptr)
        return nullptr;
    return result(value, h, array.get());
}

PyObject* image_builder::result(const EqData& out, const IMH& h, PyObject* array)
{
    const long event_number = out.mpnum();
    const auto event = static_cast<unsigned int>(event_number > 0 ? static_cast<std::uint32_t>(event_number) : h.event);
    py_ref misc(Py_BuildValue(
        "{sisisisisisisisisisisisisIsIsfsfsfsfsfsfsisisisisisi}", "width", h.width, "height", h.height, "aoi_width",
        h.aoi_width, "aoi_height", h.aoi_height, "x_start", h.x_start, "y_start", h.y_start, "hbin", h.hbin, "vbin",
        h.vbin, "bpp", h.bpp, "ebitpp", h.ebitpp, "source_format", h.source_format, "image_format", h.image_format,
        "frame", static_cast<unsigned int>(h.frame), "event", event, "scale_x", double(h.scale_x), "scale_y",
        double(h.scale_y), "image_rotation", double(h.image_rotation), "fspare2", double(h.fspare2), "fspare3",
        double(h.fspare3), "fspare4", double(h.fspare4), "ispare2", h.ispare2, "ispare3", h.ispare3, "ispare4",
        h.ispare4, "length", h.length, "image_flags", h.image_flags, "status", out.get_image_status()));
    if (misc == nullptr)
        return nullptr;
    return build_read("O", out, array, misc.get());
}
