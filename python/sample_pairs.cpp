/*
 * Builds the flat buffer behind the spectrum arrays and adds optional statistics to a result
 * dictionary. In the buffer x sits at the even positions and the sample at the odd ones, and
 * pairs_array presents each two floats as one row.
 */
#include "sample_pairs.h"

#include <string>

#include "numpy_util.h"
#include "py_ref.h"

using pykavro::py_ref;

namespace sample_pairs {

namespace {

// The index is the bit number in mask, so the order matters: bit 5 selects stat_pp_on.
const char* const statistic_names[24] = {
    "stat_min",    "stat_max",     "stat_mean",    "stat_rms",     "stat_sigma",   "stat_pp_on",
    "stat_pp_a0",  "stat_pp_a1",   "stat_pp_a2",   "stat_spare0",  "stat_spare1",  "stat_spare2",
    "stat_spare3", "stat_spare4",  "stat_spare5",  "stat_spare6",  "stat_spare7",  "stat_spare8",
    "stat_spare9", "stat_spare10", "stat_spare11", "stat_spare12", "stat_spare13", "stat_spare14"};

bool set_item(PyObject* misc, const char* key, PyObject* value)
{
    // Takes ownership of value, as the dictionary keeps a reference of its own.
    py_ref owned(value);
    return owned != nullptr && PyDict_SetItemString(misc, key, owned.get()) == 0;
}

} // namespace

void fill_pairs(std::vector<float>& pairs, const float* samples, int count, float start, float increment)
{
    pairs.resize(2 * static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        // With start 10 and increment 0.5, sample 3 puts 11.5 at index 6 and its value at index 7.
        pairs[2 * i] = static_cast<float>(i) * increment + start;
        pairs[2 * i + 1] = samples[i];
    }
}

void fill_grouped_pairs(std::vector<float>& pairs, const float* samples, int count, float start, float increment,
                        int groups, int group_size, float group_increment)
{
    fill_pairs(pairs, samples, count, start, increment);
    if (groups < 2 || group_size <= 0)
        return;
    // groups only switches this step on and does not cap the quotient. With group_size 4 and
    // group_increment 100, sample 9 is shifted by 9 / 4 = 2 groups, or 200.
    for (int i = 0; i < count; ++i)
        pairs[2 * i] += static_cast<float>(i / group_size) * group_increment;
}

PyObject* pairs_array(const std::vector<float>& pairs)
{
    return numpy_util::new_array({static_cast<npy_intp>(pairs.size() / 2), 2}, NPY_FLOAT, pairs.data());
}

bool add_statistics(PyObject* misc, unsigned mask, const float* statistics, const int* timing)
{
    for (unsigned bit = 0; bit < 24; ++bit) {
        if ((mask & (1u << bit)) != 0 &&
            !set_item(misc, statistic_names[bit], PyFloat_FromDouble(static_cast<double>(statistics[bit]))))
            return false;
    }
    for (unsigned k = 0; k < 8; ++k) {
        const std::string name = "stat_tm" + std::to_string(k);
        // Bit 26 adds timing[2] as stat_tm2.
        if ((mask & (1u << (24 + k))) != 0 && !set_item(misc, name.c_str(), PyLong_FromLong(timing[k])))
            return false;
    }
    return true;
}

} // namespace sample_pairs
