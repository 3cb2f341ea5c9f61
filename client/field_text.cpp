/*
 * Writes a field as readable text: its quoted name, its type in parentheses, then its elements.
 * The overloads of write_element pick the form by element type, and a nested field goes back
 * through operator<<, so nesting is printed by recursion. to_string collects the same output in a
 * string.
 */
#include <ostream>
#include <sstream>
#include <type_traits>

#include "kavro/Field.h"
#include "kavro/Structure.h"
#include "tovel/escape.h"

namespace kavro {

namespace {

void write_element(std::ostream& os, bool value) { os << value; }
// Eight-bit integers are written as the character with that code, not as digits: 65 comes out as
// A.
void write_element(std::ostream& os, std::int8_t value) { os << static_cast<char>(value); }
void write_element(std::ostream& os, std::uint8_t value) { os << static_cast<char>(value); }
void write_element(std::ostream& os, std::int16_t value) { os << value; }
void write_element(std::ostream& os, std::uint16_t value) { os << value; }
void write_element(std::ostream& os, std::int32_t value) { os << value; }
void write_element(std::ostream& os, std::uint32_t value) { os << value; }
void write_element(std::ostream& os, std::int64_t value) { os << value; }
void write_element(std::ostream& os, std::uint64_t value) { os << value; }
void write_element(std::ostream& os, float value) { os << static_cast<double>(value); }
void write_element(std::ostream& os, double value) { os << value; }
void write_element(std::ostream& os, EventId value) { os << value.value(); }
void write_element(std::ostream& os, Timestamp value) { os << value; }
void write_element(std::ostream& os, tovel::string_view text)
{
    os << '"' << tovel::escape(text) << '"';
}
void write_element(std::ostream& os, const std::string& text)
{
    write_element(os, tovel::string_view(text));
}
void write_element(std::ostream& os, const Field& field) { os << field; }

} // namespace

std::ostream& operator<<(std::ostream& os, const Field& field)
{
    const tovel::string_view name = field.get_name();
    os << '"';
    // Written by length, since a view need not end with a zero.
    os.write(name.data(), static_cast<std::streamsize>(name.size()));
    os << "\" (" << to_string(field.get_type_id()) << "): ";

    // Brackets appear for any count but one: an int32 field n with the value 7 gives "n" (int32):
    // 7, with 7 and 8 it ends in [7, 8], and with no elements in [].
    const bool bracketed = field.size() != 1;
    if (bracketed)
        os << '[';
    tovel::visit(
        [&os](const auto& alternative) {
            // Empty for the first element and a comma from then on, so the list neither begins nor
            // ends with a separator.
            const char* separator = "";
            for (const auto& element : alternative) {
                os << separator;
                write_element(os, element);
                separator = ", ";
            }
        },
        field.get_value());
    if (bracketed)
        os << ']';
    return os;
}

std::string to_string(const Field& field)
{
    std::ostringstream text;
    text << field;
    return text.str();
}

} // namespace kavro
