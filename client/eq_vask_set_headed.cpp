/*
 * Builds the input object for three write formats that contain pointers. For the two headed
 * formats, a fixed record receives the header fields and the address of a body buffer, the values
 * are copied into that body, and the input object is pointed at the record. For key-value texts,
 * one vector holds a table of pointers followed by the texts themselves. The input object owns
 * none of this memory, so the record, body and vector must stay alive and unmoved until the write
 * has been executed.
 */
#include "eq_vask_set_headed.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "kavro/eq_data.h"
#include "kavro/eq_types.h"

namespace {

constexpr std::size_t comment_room = 80;
constexpr std::size_t gspectrum_body_size_at = 244, gspectrum_body_at = 248;
constexpr std::size_t mda_body_at = 376;
// Six dimension records of 48 bytes starting at 88 end at 376, exactly where the body pointer
// sits.
constexpr std::size_t mda_dimension_at = 88, mda_dimension_record = 48;
constexpr int mda_dimensions = 6;
constexpr std::size_t keyvalue_text = 1000;
constexpr int format_float = 517, format_double = 512;

// The text must fit in 16 bytes, as its length is not checked here; the callers pass only "FLOAT"
// and "DOUBLE". Clearing the tag first pads the rest with zeros.
void put_tag(char (&tag)[16], const char* text)
{
    std::memset(tag, 0, sizeof tag);
    std::memcpy(tag, text, std::strlen(text));
}

} // namespace

void vask_put_comment(unsigned char* field, const Counted<char>& comment)
{
    // The comment need not be terminated: the scan stops at its count or at 79 characters,
    // whichever is smaller, and leaves a zero byte at the end of the field.
    if (comment.data != nullptr)
        std::memcpy(field, comment.data, strnlen(comment.data, std::min<std::size_t>(comment.count, comment_room - 1)));
}

bool vask_fill_gspectrum(const EqData& in, int n, unsigned char* body, VaskHeadedRecord& record, DTYPE& input)
{
    const GSPECTRUM* g = in.get_gspectrum();
    if (g == nullptr)
        return false;
    unsigned char* r = record.bytes;
    vask_put_comment(r, g->comment);
    vask_put(r, 80, static_cast<int32_t>(g->id));
    vask_put(r, 84, static_cast<int32_t>(g->time));
    vask_put(r, 88, g->start);
    vask_put(r, 92, g->increment);
    vask_put(r, 96, static_cast<int32_t>(g->status));
    vask_put(r, 100, static_cast<int32_t>(g->groups));
    vask_put(r, 104, static_cast<int32_t>(g->group_size));
    vask_put(r, 108, g->group_increment);
    vask_put(r, 112, static_cast<int32_t>(g->stat_mask));
    std::memcpy(r + 116, g->statistics, sizeof g->statistics);
    for (int i = 0; i < 8; ++i)
        vask_put(r, 212 + 4 * std::size_t(i), static_cast<int32_t>(g->timing[i]));
    // This field gets the room of the body in floats, which can be larger than the number of
    // floats copied below.
    vask_put(r, gspectrum_body_size_at, static_cast<int32_t>(n));
    // The address held in body is stored, not the values, so the buffer must not move afterwards.
    std::memcpy(r + gspectrum_body_at, &body, sizeof body);
    const std::size_t floats = std::min<std::size_t>(std::size_t(std::max(n, 0)), g->data.count);
    if (g->data.data != nullptr && floats > 0)
        std::memcpy(body, g->data.data, floats * sizeof(float));
    input.data = r;
    return true;
}

namespace {

template <class Mda>
bool fill_mda(const Mda& mda, int n, int value_format, const char* tag, unsigned char* body,
              VaskHeadedRecord& record, DTYPE& input)
{
    if (mda.ndim < 1 || mda.ndim > mda_dimensions || mda.data.data == nullptr)
        return false;
    std::uint64_t total = 1;
    // Lengths of 3 and 4 give 12 values. A negative length counts as 0 and makes the whole product
    // 0.
    for (int d = 0; d < mda.ndim; ++d)
        total *= static_cast<std::uint64_t>(std::max(mda.dims[d], 0));
    if (total > static_cast<std::uint64_t>(std::max(n, 0)) || total > mda.data.count)
        return false;
    unsigned char* r = record.bytes;
    vask_put_comment(r, mda.comment);
    vask_put(r, 80, static_cast<int32_t>(mda.ndim));
    vask_put(r, 84, static_cast<int32_t>(value_format));
    for (int d = 0; d < mda.ndim; ++d)
        vask_put(r, mda_dimension_at + std::size_t(d) * mda_dimension_record, static_cast<int32_t>(mda.dims[d]));
    std::memcpy(r + mda_body_at, &body, sizeof body);
    std::memcpy(body, mda.data.data, static_cast<std::size_t>(total) * sizeof mda.data.data[0]);
    // The total replaces the count the caller had set, because n is only an upper limit here.
    input.elemCount = static_cast<std::uint32_t>(total);
    put_tag(input.tag, tag);
    input.data = r;
    return true;
}

} // namespace

bool vask_fill_mda(const EqData& in, int n, unsigned char* body, VaskHeadedRecord& record, DTYPE& input)
{
    if (in.type() == DATA_MDA_FLOAT && in.get_mda() != nullptr)
        return fill_mda(*in.get_mda(), n, format_float, "FLOAT", body, record, input);
    if (in.type() == DATA_MDA_DOUBLE && in.get_mdad() != nullptr)
        return fill_mda(*in.get_mdad(), n, format_double, "DOUBLE", body, record, input);
    return false;
}

void vask_fill_keyvalues(const EqData& in, int n, std::vector<unsigned char>& storage, DTYPE& input)
{
    const int m = in.length();
    const int count = m <= 0 ? 0 : std::min(std::max(n, 0), m);
    input.elemCount = static_cast<std::uint32_t>(count);
    if (count == 0) {
        input.data = nullptr;
        return;
    }
    // The texts are collected first so that the storage can be sized once. Growing it later could
    // move it and leave the stored pointers dangling.
    std::vector<std::string> texts(static_cast<std::size_t>(count));
    std::size_t text_bytes = 0;
    for (int i = 0; i < count; ++i) {
        char scratch[keyvalue_text] = {};
        in.get_string(i, scratch, sizeof scratch);
        texts[std::size_t(i)] = scratch;
        text_bytes += texts[std::size_t(i)].size() + 1;
    }
    const std::size_t pointers = std::size_t(count) * sizeof(char*);
    // With 8-byte pointers, "a:1" and "b:22" take 16 bytes of pointers and 4 + 5 bytes of text:
    // the texts start at 16 and 20, and the storage is 25 bytes long.
    storage.assign(pointers + text_bytes, 0);
    unsigned char* text = storage.data() + pointers;
    for (int i = 0; i < count; ++i) {
        const std::string& t = texts[std::size_t(i)];
        std::memcpy(text, t.c_str(), t.size() + 1);
        char* at = reinterpret_cast<char*>(text);
        std::memcpy(storage.data() + std::size_t(i) * sizeof(char*), &at, sizeof at);
        text += t.size() + 1;
    }
    input.data = storage.data();
}
