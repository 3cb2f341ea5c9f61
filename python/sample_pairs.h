#ifndef PYKAVRO_SAMPLE_PAIRS_H
#define PYKAVRO_SAMPLE_PAIRS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

// The (x, y) pairs of spectra and the statistics keys of grouped spectra, shared by the
// spectrum converters and the time-stamped spectrum arrays.
namespace sample_pairs {

// x[i] = i * increment + start, in single precision.
void fill_pairs(std::vector<float>& pairs, const float* samples, int count, float start, float increment);

// As fill_pairs, plus one group increment per whole group before sample i when there are at
// least two groups of a positive size.
void fill_grouped_pairs(std::vector<float>& pairs, const float* samples, int count, float start, float increment,
                        int groups, int group_size, float group_increment);

// A new float32 array of shape (count, 2) from the pairs.
PyObject* pairs_array(const std::vector<float>& pairs);

// Adds the statistics (bits 0 to 23 of mask) and the timing extras (bits 24 to 31) that mask
// announces to misc, in bit order; false with an error set when adding fails.
bool add_statistics(PyObject* misc, unsigned mask, const float* statistics, const int* timing);

} // namespace sample_pairs

#endif
