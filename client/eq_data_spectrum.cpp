// EqData: the spectra "SPECTRUM" and "GSPECTRUM": stores, reads, comment, id, statistics,
// timing parameters and groups.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "eq_data_layout.h"
#include "eq_data_typed.h"

namespace {

// Fields of both spectrum records, as a store takes them.
struct SpectrumFields {
    // Zero asks for the current time, which store_spectrum fills in.
    long time;
    float start;
    float increment;
    unsigned status;
};

// Floats copied out when they may lie in storage the store replaces.
class StagedFloats {
public:
    // Without may_move the caller's pointer is kept and no copy is made, so those floats must stay
    // valid until the store is done. Null data stays null, which store_spectrum takes as a request
    // for zeros.
    StagedFloats(const float* data, uint32_t n, bool may_move) : data_(data)
    {
        if (data != nullptr && n > 0 && may_move) {
            copy_.assign(data, data + n);
            data_ = copy_.data();
        }
    }
    const float* data() const { return data_; }

private:
    std::vector<float> copy_;
    // Points either at the caller's floats or into copy_, so the object has to stay alive while
    // data() is in use.
    const float* data_;
};

// The unnamed pointer is only a tag that selects the overload by record type. The getter's result
// is dereferenced unchecked, so the type must have been assigned already.
SPECTRUM& record_of(EqData& d, SPECTRUM*) { return *d.get_spectrum(); }
GSPECTRUM& record_of(EqData& d, GSPECTRUM*) { return *d.get_gspectrum(); }

// The spectrum type (kept when it is already the payload's), n floats at the start of the
// space (zeros for null data) and the comment in the 80 bytes behind them.
template <class Spectrum>
Spectrum& store_spectrum(EqData& d, int type, const eq_typed::CommentText& comment,
                         const SpectrumFields& f, const float* data, uint32_t n)
{
    // Keeping a matching type means that fields not written below survive from the previous value;
    // the GSPECTRUM store resets those itself.
    if (d.type() != type)
        d.assign_type(type);
    // One block holds both parts: with n = 100 the floats take bytes 0 to 399 and the 80 comment
    // bytes start at offset 400. The floats come first, so their alignment does not depend on the
    // comment.
    char* space = d.alloc_space(std::size_t(n) * sizeof(float) + eq_limits::comment_bytes);
    float* floats = reinterpret_cast<float*>(space);
    char* comment_buffer = space + std::size_t(n) * sizeof(float);
    Spectrum& s = record_of(d, static_cast<Spectrum*>(nullptr));
    // The comment comes from its staged text, so it does not matter that the new space may overlay
    // the old comment.
    s.comment = {comment.store(comment_buffer), comment_buffer};
    // A time of zero is replaced by the current time, so a stored zero cannot be requested through
    // this path.
    s.time = f.time != 0 ? f.time : kavro::Timestamp::now().to_time_t();
    s.start = f.start;
    s.increment = f.increment;
    s.status = f.status;
    s.data = {n, floats};
    if (data != nullptr)
        std::memmove(floats, data, std::size_t(n) * sizeof(float));
    else
        std::fill(floats, floats + n, 0.0f);
    return s;
}

} // namespace

SPECTRUM* EqData::get_spectrum() const
{
    return type() == DATA_SPECTRUM ? &payload().spectrum : nullptr;
}

GSPECTRUM* EqData::get_gspectrum() const
{
    return type() == DATA_GSPECTRUM ? &payload().gspectrum : nullptr;
}

// Returns 1 for a SPECTRUM, 2 for a GSPECTRUM and 0 for other types, in which case no output is
// written. The comment and data pointers lead into this object's storage and are not copies.
int EqData::get_spectrum(char** comment, int* comment_count, long* time, float* start,
                         float* increment, unsigned* status, float** data, int* count) const
{
    int result = 0;
    // A generic lambda, because the two record types are unrelated but share these field names.
    auto read = [&](const auto& s) {
        if (comment != nullptr)
            *comment = s.comment.data;
        // The count is limited to the comment's space, and callers should use it rather than
        // search for a terminating zero.
        if (comment_count != nullptr)
            *comment_count = int(std::min(s.comment.count, eq_limits::comment_bytes));
        if (time != nullptr)
            *time = long(s.time);
        if (start != nullptr)
            *start = s.start;
        if (increment != nullptr)
            *increment = s.increment;
        if (status != nullptr)
            *status = s.status;
        if (data != nullptr)
            *data = s.data.data;
        if (count != nullptr)
            *count = array_length();
    };
    if (const SPECTRUM* s = get_spectrum()) {
        read(*s);
        result = 1;
    } else if (const GSPECTRUM* g = get_gspectrum()) {
        read(*g);
        result = 2;
    }
    return result;
}

// With no buffer, or size 0, the stored pointer is returned, which may be null; otherwise the text
// is copied and the buffer returned. Types other than the two spectra give null and leave the
// buffer alone.
char* EqData::get_spec_comm(char* buffer, std::size_t size) const
{
    const Counted<char>* comment = nullptr;
    if (const SPECTRUM* s = get_spectrum())
        comment = &s->comment;
    else if (const GSPECTRUM* g = get_gspectrum())
        comment = &g->comment;
    else
        return nullptr;
    if (buffer == nullptr || size == 0)
        return comment->data;
    // Clearing the whole buffer first leaves zeros behind a shorter comment.
    std::memset(buffer, 0, size);
    const uint32_t stored = comment->data == nullptr ? 0 : std::min(comment->count, eq_limits::comment_bytes);
    str_copy(buffer, size, comment->data, stored);
    return buffer;
}

// A SPECTRUM has no separate id, so its status field serves as one; a GSPECTRUM keeps id and
// status apart.
int EqData::get_spec_id(unsigned* id) const
{
    unsigned value = 0;
    if (const SPECTRUM* s = get_spectrum())
        value = s->status;
    else if (const GSPECTRUM* g = get_gspectrum())
        value = g->id;
    else
        return 0;
    if (id != nullptr)
        *id = value;
    return 1;
}

int EqData::set_spec_id(unsigned id)
{
    // For a SPECTRUM this overwrites the status that was stored with it.
    if (SPECTRUM* s = get_spectrum())
        s->status = id;
    else if (GSPECTRUM* g = get_gspectrum())
        g->id = id;
    else
        return 0;
    return 1;
}

// A zero which selects the statistics and their mask, any other value the timing parameters. The
// whole array is copied, so out must have room for all of it.
int EqData::get_spec_extras(int which, void* out, unsigned* mask) const
{
    const GSPECTRUM* g = get_gspectrum();
    if (g == nullptr)
        return 0;
    if (which != 0) {
        // The mask belongs to the statistics and is left unwritten here.
        if (out != nullptr)
            std::memcpy(out, g->timing, sizeof g->timing);
        return 1;
    }
    if (mask != nullptr)
        *mask = g->stat_mask;
    if (out != nullptr)
        std::memcpy(out, g->statistics, sizeof g->statistics);
    return 1;
}

int EqData::set_spec_extras(int which, const void* in, unsigned mask)
{
    GSPECTRUM* g = get_gspectrum();
    if (g == nullptr)
        return 0;
    if (which != 0) {
        // memmove allows in to point at this record's own array.
        if (in != nullptr)
            std::memmove(g->timing, in, sizeof g->timing);
        return 1;
    }
    // The mask is stored even when in is null, so it can be changed without touching the
    // statistics.
    g->stat_mask = mask;
    if (in != nullptr)
        std::memmove(g->statistics, in, sizeof g->statistics);
    return 1;
}

int EqData::get_spec_statistics(unsigned* mask, float* stats) const
{
    if (get_spec_extras(0, stats, mask) == 0)
        return 0;
    // Elements 24 to 31 are handed out as zeros whatever the record holds, so the caller's buffer
    // must have room for 32 floats.
    if (stats != nullptr)
        std::fill(stats + 24, stats + 32, 0.0f);
    return 1;
}

int EqData::set_spec_statistics(unsigned mask, const float* stats)
{
    return set_spec_extras(0, stats, mask);
}

int EqData::get_spec_groups(int* number_of_groups, int* group_size, float* group_increment) const
{
    const GSPECTRUM* g = get_gspectrum();
    if (g == nullptr)
        return 0;
    if (number_of_groups != nullptr)
        *number_of_groups = g->groups;
    if (group_size != nullptr)
        *group_size = g->group_size;
    if (group_increment != nullptr)
        *group_increment = g->group_increment;
    return 1;
}

// Changes only the description of the grouping; the stored floats and their count stay as they
// are.
int EqData::set_spec_groups(int number_of_groups, int group_size, float group_increment)
{
    GSPECTRUM* g = get_gspectrum();
    if (g == nullptr)
        return 0;
    g->groups = number_of_groups;
    g->group_size = group_size;
    g->group_increment = group_increment;
    return 1;
}

void EqData::set(const char* comment, long time, float start, float increment, unsigned status,
                 const float* data, int count)
{
    // A negative count leaves the object unchanged, while a count of 0 stores a spectrum without
    // floats.
    if (count < 0)
        return;
    const uint32_t n = std::min(uint32_t(count), eq_limits::spectrum_floats);
    // Comment and floats are both staged before store_spectrum, since either may belong to the
    // value being replaced.
    const eq_typed::CommentText text(comment, eq_limits::comment_bytes);
    // space_room is above zero exactly when data points into this object's array space: 80 bytes
    // into a space of 480 it returns 400. Floats from elsewhere are normally used in place,
    // without the cost of a copy.
    StagedFloats floats(data, n, space_room(data) > 0 || eq_layout::has_fixed_elements(type()));
    store_spectrum<SPECTRUM>(*this, DATA_SPECTRUM, text, {time, start, increment, status}, floats.data(), n);
}

void EqData::set(const SPECTRUM& spectrum)
{
    // Copies the record because it may be this object's own payload. Its pointers still lead to
    // the old storage, which the called overload stages. A count of 3000000000 exceeds 2147483647
    // and is passed on as -1.
    const SPECTRUM s = spectrum;
    // A count beyond the int range is refused like a negative one.
    const int count = s.data.count > uint32_t(INT32_MAX) ? -1 : int(s.data.count);
    set(s.comment.data, long(s.time), s.start, s.increment, s.status, s.data.data, count);
}

void EqData::set(unsigned id, int groups, int group_size, float group_increment, const char* comment,
                 long time, float start, float increment, unsigned status, const float* data,
                 int count)
{
    if (count < 0)
        return;
    const uint32_t n = std::min(uint32_t(count), eq_limits::spectrum_floats);
    const eq_typed::CommentText text(comment, eq_limits::comment_bytes);
    StagedFloats floats(data, n, space_room(data) > 0 || eq_layout::has_fixed_elements(type()));
    GSPECTRUM& g = store_spectrum<GSPECTRUM>(*this, DATA_GSPECTRUM, text, {time, start, increment, status},
                                  floats.data(), n);
    g.id = id;
    g.groups = groups;
    g.group_size = group_size;
    g.group_increment = group_increment;
    // A GSPECTRUM stored over another keeps its record, so the old mask, statistics and timing
    // have to be reset here.
    g.stat_mask = 0;
    std::fill(std::begin(g.statistics), std::end(g.statistics), 0.0f);
    std::fill(std::begin(g.timing), std::end(g.timing), 0);
}

void EqData::set(const GSPECTRUM& spectrum)
{
    const GSPECTRUM g = spectrum;
    const int count = g.data.count > uint32_t(INT32_MAX) ? -1 : int(g.data.count);
    // The called store would refuse this count too, but the two calls after it would still change
    // the extras of a GSPECTRUM already held.
    if (count < 0)
        return;
    set(g.id, g.groups, g.group_size, g.group_increment, g.comment.data, long(g.time), g.start,
        g.increment, g.status, g.data.data, count);
    // These must follow the store, which zeroes both arrays, and they read from the local copy
    // because the original may have been that same record.
    set_spec_extras(0, g.statistics, g.stat_mask);
    // With a nonzero first argument the mask is ignored, so the 0 does not undo the mask just set.
    set_spec_extras(1, g.timing, 0);
}
