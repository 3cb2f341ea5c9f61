// EqData: the "IMAGE" payload: pixels, header, image time, status and comment.
//
// The setters here lay the array space out as the pixel bytes followed by an 80-byte
// comment buffer. An image whose comment has no such buffer (one held elsewhere, such as a
// lent reply) is copied into this object's own space before its comment is written.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "eq_data_layout.h"
#include "eq_data_typed.h"
#include "kavro/Error.h"
#include "tovel/cat.h"

namespace {

// Gate for the pixel calls: null unless the value is an "IMAGE" with a pixel pointer. The pointer
// is tested and not the count, so an image of zero pixels with a space still passes.
IMAGE* image_with_pixels(EqPayload& p, int type)
{
    return type == DATA_IMAGE && p.image.pixels.data != nullptr ? &p.image : nullptr;
}

// Image seconds and microseconds (a signed 32-bit count) as a time stamp; the arithmetic
// wraps instead of overflowing for absurd seconds.
kavro::Timestamp image_time(int64_t seconds, int64_t microseconds)
{
    // Unsigned arithmetic wraps where signed would be undefined; the microseconds are first cut to
    // 32 bits and sign-extended. With 1 second and -500000 microseconds the sum is 1000000000 -
    // 500000000 = 500000000 ns.
    const uint64_t ns = uint64_t(seconds) * 1000000000u + uint64_t(int64_t(int32_t(microseconds))) * 1000u;
    return kavro::Timestamp::from_nanoseconds(int64_t(ns));
}

} // namespace

// The pixels are handed out as a pointer into the payload, not copied, so a later setter can
// invalidate it. On failure pixels and count are still written, as null and 0, while header is
// left alone.
int EqData::get_image(unsigned char** pixels, int* count, IMH* header) const
{
    const IMAGE* image = image_with_pixels(payload(), type());
    if (pixels != nullptr)
        *pixels = image != nullptr ? image->pixels.data : nullptr;
    if (count != nullptr)
        *count = image != nullptr ? array_length() : 0;
    if (image == nullptr)
        return 0;
    if (header != nullptr)
        *header = image->header;
    return 1;
}

int EqData::get_image_header(IMH* header) const
{
    const IMAGE* image = image_with_pixels(payload(), type());
    if (image == nullptr)
        return 0;
    if (header != nullptr)
        *header = image->header;
    return 1;
}

int EqData::set_image_header(const IMH& header)
{
    IMAGE* image = image_with_pixels(payload(), type());
    if (image == nullptr)
        return 0;
    const IMH value = header;
    image->header = value;
    return 1;
}

int EqData::get_image_status() const
{
    // The type alone is tested, so an image without pixels still has a readable status.
    if (type() != DATA_IMAGE)
        throw kavro::Error(tovel::cat("Cannot retrieve image status from ", type_string(type())));
    return payload().image.status;
}

kavro::Timestamp EqData::get_image_timestamp() const
{
    if (type() != DATA_IMAGE)
        throw kavro::Error(tovel::cat("Cannot retrieve image timestamp from ", type_string(type())));
    return image_time(payload().image.seconds, payload().image.microseconds);
}

int EqData::get_image_timestamp_and_status(long* seconds, long* microseconds, int* status) const
{
    if (type() != DATA_IMAGE)
        return 0;
    const IMAGE& image = payload().image;
    if (seconds != nullptr)
        *seconds = long(image.seconds);
    if (microseconds != nullptr)
        *microseconds = long(image.microseconds);
    if (status != nullptr)
        *status = image.status;
    return 1;
}

int EqData::set_image_timestamp_and_status(kavro::Timestamp t, int status)
{
    if (type() != DATA_IMAGE)
        return 0;
    const auto [seconds, microseconds] = t.get_seconds_and_microseconds_since_epoch();
    IMAGE& image = payload().image;
    image.seconds = seconds;
    image.microseconds = microseconds;
    image.status = status;
    // The object's own time stamp is moved along with the image time, which keeps the two in step.
    set_timestamp(t);
    return 1;
}

int EqData::get_image_comm(char* buffer, std::size_t size) const
{
    const IMAGE* image = image_with_pixels(payload(), type());
    if (image == nullptr || buffer == nullptr || size == 0)
        return 0;
    buffer[0] = '\0';
    const Counted<char>& comment = image->comment;
    // A stored count above the comment buffer's size is cut to it, and a null pointer counts as
    // empty; the call then returns 1 with an empty string.
    const std::size_t stored = comment.data == nullptr ? 0 : std::min(comment.count, eq_limits::comment_bytes);
    if (stored > 0) {
        // With 80 stored bytes and a size of 10, m is 10: ten bytes are cleared and at most nine
        // characters are asked for, which leaves the terminator in place.
        const std::size_t m = std::min(stored, size);
        std::memset(buffer, 0, m);
        str_copy(buffer, m, comment.data, m - 1);
    }
    return 1;
}

int EqData::set_image_comm(const char* text)
{
    if (image_with_pixels(payload(), type()) == nullptr || text == nullptr)
        return 0;
    // Built before the space can move, since text may point into the very space that relocation
    // replaces.
    const eq_typed::CommentText comment(text, eq_limits::comment_bytes);
    if (space_room(payload().image.comment.data) < eq_limits::comment_bytes)
        eq_typed::relocate_payload(*this);
    Counted<char>& stored = payload().image.comment;
    stored.count = comment.store(stored.data);
    return 1;
}

// There are two routes. Pixels that fit overwrite the present ones and leave time, status and
// comment as they are; otherwise the value is rebuilt in new space with the old comment carried
// over. The flag matters to the rebuild alone.
int EqData::set_image(const unsigned char* pixels, int count, IMH* header,
                      kavro::PreserveTimestampAndEventId flag)
{
    if (count < 0 || (pixels == nullptr && count > 0))
        return 0;
    const uint32_t n = std::min(uint32_t(count), eq_limits::image_bytes);

    // The pixels fit: copy them over the existing ones.
    if (IMAGE* image = image_with_pixels(payload(), type()); image != nullptr && uint32_t(array_length()) >= n) {
        if (header != nullptr)
            set_image_header(*header);
        // memmove, because the source may overlap the pixels already held.
        if (n > 0)
            std::memmove(image->pixels.data, pixels, n);
        image->pixels.count = n;
        return 1;
    }

    if (header == nullptr)
        return 0;
    // Header, old record and old comment are saved before assign_type and alloc_space, as each may
    // live in storage that those calls replace.
    const IMH new_header = *header;
    const bool was_image = type() == DATA_IMAGE;
    const IMAGE old = payload().image;
    const eq_typed::CommentText old_comment(was_image ? old.comment.data : nullptr,
                                            was_image ? std::min(old.comment.count, eq_limits::comment_bytes) : 0);
    std::vector<unsigned char> staged;
    // Pixels inside this object's own space are copied out for the same reason.
    if (n > 0 && (space_room(pixels) > 0 || eq_layout::has_fixed_elements(type()))) {
        staged.assign(pixels, pixels + n);
        pixels = staged.data();
    }

    assign_type(DATA_IMAGE);
    // For n = 1000 the pixels take bytes 0 to 999 and the comment buffer starts at byte 1000.
    auto* space = reinterpret_cast<unsigned char*>(alloc_space(std::size_t(n) + eq_limits::comment_bytes));
    IMAGE& image = payload().image;
    // The count stays 0 until the pixels have been copied in at the end.
    image.pixels = {0, space};
    char* comment_buffer = reinterpret_cast<char*>(space + n);
    image.comment = {eq_typed::CommentText(nullptr, 0).store(comment_buffer), comment_buffer};
    image.header = new_header;
    if (was_image)
        image.comment.count = old_comment.store(comment_buffer);
    if (flag == kavro::PreserveTimestampAndEventId::no) {
        const int64_t seconds = was_image ? old.seconds : 0;
        const int64_t microseconds = was_image ? old.microseconds : 0;
        set_image_timestamp_and_status(image_time(seconds, microseconds), was_image ? old.status : 0);
    }
    if (n > 0)
        std::memcpy(space, pixels, n);
    image.pixels.count = n;
    return 1;
}
