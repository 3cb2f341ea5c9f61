/*
 * Turns spectra into Python results and a Python sequence into a spectrum to send. A read fills
 * the object's pairs buffer, makes an array of it, gathers the other fields in a dictionary and
 * hands both to build_read. A write copies the value last read from out to in, lays the new
 * samples over it and sends it through set, so the caller supplies samples only. New Python
 * objects sit in a py_ref, so an early return releases them.
 */
#include "single_spectrum_builders.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "py_ref.h"
#include "py_text.h"
#include "sample_pairs.h"

using pykavro::counted_text;
using pykavro::py_ref;

PyObject* spectrum_builder::read(const EqData& out) const
{
    const SPECTRUM* s = out.get_spectrum();
    if (s == nullptr)
        throw std::out_of_range("not a spectrum");
    // Without a sample pointer the count is zero, whatever length the value reports.
    const int count = s->data.data != nullptr ? out.array_length() : 0;
    sample_pairs::fill_pairs(pairs_, s->data.data, count, s->start, s->increment);
    py_ref array(sample_pairs::pairs_array(pairs_));
    py_ref comment(counted_text(s->comment, eq_limits::comment_bytes));
    if (array == nullptr || comment == nullptr)
        return nullptr;
    py_ref misc(Py_BuildValue("{sOsksIsfsf}", "comment", comment.get(), "timestamp",
                              static_cast<unsigned long>(s->time), "status", static_cast<unsigned int>(s->status),
                              "start", double(s->start), "incr", double(s->increment)));
    if (misc == nullptr)
        return nullptr;
    return build_read("O", out, array.get(), misc.get());
}

PyObject* spectrum_builder::write(EqAdr* adr, EqData* in, EqData* out, PyObject* data) const
{
    in->copy_from(out);
    if (!is_array_input_valid(data, out))
        return nullptr;
    const Py_ssize_t size = PySequence_Size(data);
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        py_ref element(PySequence_GetItem(data, i));
        if (element == nullptr)
            return nullptr;
        const double value = PyFloat_AsDouble(element.get());
        // -1.0 is both a valid sample and the failure result, so only the error indicator tells
        // them apart.
        if (PyErr_Occurred())
            return nullptr;
        samples.push_back(static_cast<float>(value));
    }
    if (samples.size() > eq_limits::spectrum_floats)
        throw std::out_of_range("SPECTRUM input beyond the container's capacity");
    const SPECTRUM* stored = in->get_spectrum();
    const std::size_t stored_count = static_cast<std::size_t>(in->array_length());
    if (stored != nullptr && samples.size() > stored_count) {
        // The container's sample setter cannot grow a spectrum: a longer one (allow_resizing)
        // is rebuilt with the stored fields, its first samples replaced.
        const std::string comment(stored->comment.data != nullptr ? stored->comment.data : "",
                                  stored->comment.data != nullptr
                                      ? strnlen(stored->comment.data, std::min<std::size_t>(stored->comment.count, eq_limits::comment_bytes))
                                      : 0);
        // stored points into the container being set, so the comment goes in as a copy made
        // beforehand.
        in->set(comment.c_str(), static_cast<long>(stored->time), stored->start, stored->increment, stored->status,
                samples.data(), static_cast<int>(samples.size()));
    } else {
        // A shorter sequence replaces the head only: three samples over a stored five leave
        // indexes 3 and 4 as they were read.
        for (std::size_t i = 0; i < samples.size(); ++i)
            in->set(samples[i], static_cast<int>(i));
    }
    return set(adr, in, out);
}

PyObject* gspectrum_builder::read(const EqData& out) const
{
    const GSPECTRUM* g = out.get_gspectrum();
    if (g == nullptr)
        throw std::out_of_range("not a grouped spectrum");
    const int count = g->data.data != nullptr ? out.array_length() : 0;
    py_ref data;
    // Groups without a positive size have no defined x values.
    if (g->groups >= 2 && g->group_size == 0) {
        // The result here is an empty Python list, not an array, and pairs_ keeps its earlier
        // content.
        data.reset(PyList_New(0));
    } else {
        sample_pairs::fill_grouped_pairs(pairs_, g->data.data, count, g->start, g->increment, g->groups,
                                          g->group_size, g->group_increment);
        data.reset(sample_pairs::pairs_array(pairs_));
    }
    py_ref comment(counted_text(g->comment, eq_limits::comment_bytes));
    if (data == nullptr || comment == nullptr)
        return nullptr;
    py_ref misc(Py_BuildValue("{sOsksIsfsfsisisfsi}", "comment", comment.get(), "timestamp",
                              static_cast<unsigned long>(g->time), "status", static_cast<unsigned int>(g->status),
                              "start", double(g->start), "incr", double(g->increment), "groups", g->groups,
                              "groupsize", g->group_size, "groupincr", double(g->group_increment), "stat_mask",
                              static_cast<int>(g->stat_mask)));
    // The statistics go into the dictionary itself, so misc is tested for null before the call.
    if (misc == nullptr || !sample_pairs::add_statistics(misc.get(), g->stat_mask, g->statistics, g->timing))
        return nullptr;
    return build_read("O", out, data.get(), misc.get());
}
