#ifndef KAVRO_EQ_DATA_SPAN_H
#define KAVRO_EQ_DATA_SPAN_H

#include "kavro/eq_data.h"
#include "tovel/span.h"

namespace kavro {

// The plain numeric array of data as a span over its own elements, length() of them; no
// copy is made. The span is empty when data holds no array whose elements have the width
// of T (signedness is not checked: "A_USHORT" serves short as well as unsigned short), so
// a caller never reads short elements as int. Valid until data's payload changes.
// Instances: short, unsigned short, int, unsigned int, long, unsigned long, float, double.
template <class T>
tovel::span<T> get_span_from_eqdata(const EqData& data);

extern template tovel::span<short> get_span_from_eqdata<short>(const EqData&);
extern template tovel::span<unsigned short> get_span_from_eqdata<unsigned short>(const EqData&);
extern template tovel::span<int> get_span_from_eqdata<int>(const EqData&);
extern template tovel::span<unsigned int> get_span_from_eqdata<unsigned int>(const EqData&);
extern template tovel::span<long> get_span_from_eqdata<long>(const EqData&);
extern template tovel::span<unsigned long> get_span_from_eqdata<unsigned long>(const EqData&);
extern template tovel::span<float> get_span_from_eqdata<float>(const EqData&);
extern template tovel::span<double> get_span_from_eqdata<double>(const EqData&);

} // namespace kavro

#endif
