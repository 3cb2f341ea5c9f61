/*
 * Escapes a value so that it can stand inside an LDAP search filter or a distinguished name. Both
 * functions go through the value byte by byte and copy what has no special meaning there. A filter
 * gets hexadecimal escapes throughout, while a name gets a backslash before punctuation and
 * hexadecimal only for control characters.
 */
#include "kavro/ldap_escape.h"

namespace kavro {

namespace {

void append_hex_escape(std::string& out, unsigned char c)
{
    static constexpr char digits[] = "0123456789abcdef";
    out += '\\';
    // High half first: '(' is 0x28 and becomes \28.
    out += digits[c >> 4];
    out += digits[c & 0x0f];
}

// The parameter is unsigned so that bytes from 0x80 up do not turn negative and pass for control
// characters.
bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

} // namespace

std::string escape_ldap_filter_value(tovel::string_view value, bool keep_wildcards)
{
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        const bool special = c == '(' || c == ')' || c == '\\' || (c == '*' && !keep_wildcards);
        if (special || is_control(c))
            append_hex_escape(out, c);
        else
            out += ch;
    }
    return out;
}

std::string escape_ldap_dn_value(tovel::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char ch = value[i];
        const auto c = static_cast<unsigned char>(ch);
        // Position matters for two characters: a blank is escaped only at either end, a # only at
        // the start.
        const bool first = i == 0;
        const bool last = i + 1 == value.size();
        if (is_control(c)) {
            append_hex_escape(out, c);
        } else if (ch == '"' || ch == '+' || ch == ',' || ch == ';' || ch == '<' || ch == '>' ||
                   ch == '\\' || ch == '=' || (first && (ch == '#' || ch == ' ')) ||
                   (last && ch == ' ')) {
            out += '\\';
            out += ch;
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace kavro
