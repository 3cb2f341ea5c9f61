#ifndef KAVRO_PRESERVETIMESTAMPANDEVENTID_H
#define KAVRO_PRESERVETIMESTAMPANDEVENTID_H

#include <cstdint>

namespace kavro {

// Flag of EqData::set_image. With no, a rebuilt image gets the previous image time and
// status back, and the record's time with them; with yes the record's time stays as it is.
enum class PreserveTimestampAndEventId : std::uint8_t { no = 0, yes = 1 };

} // namespace kavro

#endif
