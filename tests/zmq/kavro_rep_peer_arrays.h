#ifndef KAVRO_TESTS_KAVRO_REP_PEER_ARRAYS_H
#define KAVRO_TESTS_KAVRO_REP_PEER_ARRAYS_H

#include <string>
#include <utility>
#include <vector>

#include "kavro/eq_data.h"

// The array-like properties of kavro_rep_peer, by full key (FACILITY/DEVICE/LOCATION/PROPERTY):
// device TEST/ARRAYS/LOC holds arrays, multi-dimensional arrays, images and spectra for the
// tests; TEST/BENCH/LOC holds an 8 MiB image and a full A_FLOAT for the benchmark, only when
// the environment sets KAVRO_REP_PEER_BENCH to 1.
std::vector<std::pair<std::string, EqData>> array_properties();

#endif
