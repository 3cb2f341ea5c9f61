/*
 * Builds one result dictionary per spectrum of a time-stamped spectrum array. For each index the
 * element is read into a record, its samples are expanded to (x, y) pairs, and its header fields
 * go into a dictionary that build_read combines with the pairs. The plain and the grouped kind
 * share the loop and the element read and differ in how x is computed and which header fields they
 * add.
 */
#include <vector>

#include "py_kavro_exception.h"
#include "py_ref.h"
#include "py_text.h"
#include "sample_pairs.h"
#include "ts_array_builders.h"

using pykavro::counted_text;
using pykavro::py_ref;

namespace {

// Reads element i of a time-stamped spectrum array into record, its comment into comment
// and its samples viewed in place; false raises "spectrum type not supported yet".
template <class Record>
bool spectrum_element(const EqData& out, int i, Record& record, char (&comment)[eq_limits::comment_bytes])
{
    // The record is cleared first, since clearing it later would wipe the comment buffer just
    // attached.
    record = Record{};
    record.comment = {sizeof comment, comment};
    unsigned seconds = 0;
    unsigned short milliseconds = 0, status = 0;
    if (out.get_tsd(&seconds, &milliseconds, &status, &record, i) == 1)
        return true;
    py_kavro_exception::set_type_not_supported_yet("spectrum");
    return false;
}

// Pairs each sample with its x value; an empty spectrum gives an empty list.
PyObject* spectrum_data(const SPECTRUM& s, std::vector<float>& pairs)
{
    if (s.data.count == 0 || s.data.data == nullptr)
        return PyList_New(0);
    pairs.resize(2 * static_cast<std::size_t>(s.data.count));
    for (std::uint32_t k = 0; k < s.data.count; ++k) {
        // x is computed from the index, so rounding does not add up: start 10 and increment 0.5
        // give 11.5 at k = 3.
        pairs[2 * k] = static_cast<float>(k) * s.increment + s.start;
        pairs[2 * k + 1] = s.data.data[k];
    }
    return sample_pairs::pairs_array(pairs);
}

PyObject* gspectrum_data(const GSPECTRUM& g, std::vector<float>& pairs)
{
    // A group size below 1 must stop here, because it is the divisor of the remainder below.
    if (g.group_size < 1 || g.data.data == nullptr)
        return PyList_New(0);
    pairs.resize(2 * static_cast<std::size_t>(g.data.count));
    float x = g.start;
    for (std::uint32_t k = 0; k < g.data.count; ++k) {
        // With fewer than two groups x follows from the index. Otherwise it is a running sum that
        // takes an extra step at each group start: start 0, increment 1, group size 3 and group
        // increment 10 give 0, 1, 2, 13, 14, 15.
        if (g.groups < 2)
            x = static_cast<float>(k) * g.increment + g.start;
        else if (k > 0)
            x = x + g.increment + (k % static_cast<std::uint32_t>(g.group_size) == 0 ? g.group_increment : 0.0f);
        pairs[2 * k] = x;
        pairs[2 * k + 1] = g.data.data[k];
    }
    return sample_pairs::pairs_array(pairs);
}

// The list of result dictionaries: dictionary(i, list) appends entry i or returns false.
template <class Dictionary>
PyObject* spectra_read(const EqData& out, Dictionary dictionary)
{
    const int count = out.array_length();
    py_ref list(PyList_New(0));
    if (list == nullptr)
        return nullptr;
    for (int i = 0; i < count; ++i) {
        py_ref entry(dictionary(i));
        // The append takes its own reference and entry drops the other. A null entry abandons the
        // list built so far.
        if (entry == nullptr || PyList_Append(list.get(), entry.get()) != 0)
            return nullptr;
    }
    return list.release();
}

} // namespace

PyObject* ts_spectrum_array_builder::read(const EqData& out) const
{
    // One buffer serves all spectra and is refilled for each.
    std::vector<float> pairs;
    return spectra_read(out, [&](int i) -> PyObject* {
        SPECTRUM s;
        char comment[eq_limits::comment_bytes];
        if (!spectrum_element(out, i, s, comment))
            return nullptr;
        py_ref data(spectrum_data(s, pairs));
        // s.comment points into the local buffer, so the Python text is made before the lambda
        // returns.
        py_ref text(counted_text(s.comment, eq_limits::comment_bytes));
        if (data == nullptr || text == nullptr)
            return nullptr;
        // The same text object is stored as both comment and daqname, each with its own reference.
        py_ref misc(Py_BuildValue("{sisOsisisO}", "index", i, "comment", text.get(), "timestamp",
                                  static_cast<int>(s.time), "status", static_cast<int>(s.status), "daqname",
                                  text.get()));
        if (misc == nullptr)
            return nullptr;
        return build_read("O", out, data.get(), misc.get());
    });
}

PyObject* ts_gspectrum_array_builder::read(const EqData& out) const
{
    std::vector<float> pairs;
    return spectra_read(out, [&](int i) -> PyObject* {
        GSPECTRUM g;
        char comment[eq_limits::comment_bytes];
        if (!spectrum_element(out, i, g, comment))
            return nullptr;
        py_ref data(gspectrum_data(g, pairs));
        py_ref text(counted_text(g.comment, eq_limits::comment_bytes));
        if (data == nullptr || text == nullptr)
            return nullptr;
        py_ref misc(Py_BuildValue("{sisOsisisOsfsfsisisfsi}", "index", i, "comment", text.get(), "timestamp",
                                  static_cast<int>(g.time), "status", static_cast<int>(g.status), "daqname",
                                  text.get(), "start", double(g.start), "incr", double(g.increment), "groups",
                                  g.groups, "groupsize", g.group_size, "groupincr", double(g.group_increment),
                                  "stat_mask", static_cast<int>(g.stat_mask)));
        // The statistics are added to the finished dictionary, and a failure there discards the
        // whole read.
        if (misc == nullptr || !sample_pairs::add_statistics(misc.get(), g.stat_mask, g.statistics, g.timing))
            return nullptr;
        return build_read("O", out, data.get(), misc.get());
    });
}
