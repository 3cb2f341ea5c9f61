/*
 * Reads integers and host-and-port pairs from text, and returns an empty result when the text does
 * not fit. parse_hostname_and_port splits the text by its number of colons and gives the port part
 * to parse_decimal_or_hexadecimal_int, which picks a helper by the prefix. An empty host means
 * that the text was refused; a host without a port is a valid answer.
 */
#include "kavro/eq_services.h"

#include <cstdint>
#include <regex>
#include <stdexcept>

namespace kavro {

namespace {

bool is_decimal_digit(char c)
{
    return c >= '0' && c <= '9';
}

// All characters decimal digits, at least one, magnitude at most limit.
tovel::optional<uint32_t> parse_decimal_magnitude(tovel::string_view digits, uint32_t limit)
{
    if (digits.empty())
        return tovel::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (!is_decimal_digit(c))
            return tovel::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps value near the 32-bit limit, so the 64-bit sum cannot
        // overflow however long the text is.
        if (value > limit)
            return tovel::nullopt;
    }
    return static_cast<uint32_t>(value);
}

tovel::optional<int> parse_hexadecimal(tovel::string_view digits)
{
    try {
        // The result must fit a signed int: 7fffffff gives 2147483647, while 80000000 is out of
        // range and gives none.
        return std::stoi(std::string(digits), nullptr, 16);
    } catch (const std::logic_error&) { // invalid_argument or out_of_range
        return tovel::nullopt;
    }
}

} // namespace

tovel::optional<int> parse_decimal_or_hexadecimal_int(tovel::string_view text)
{
    if (text.empty())
        return tovel::nullopt;

    // A bare "0x" is too short for this branch and is then refused as decimal at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return parse_hexadecimal(text.substr(2));

    if (text[0] == '-') {
        // The limit is one higher than for positive numbers, so that -2147483648 is accepted.
        const auto magnitude = parse_decimal_magnitude(text.substr(1), 2147483648u);
        if (!magnitude)
            return tovel::nullopt;
        // Negated in 64 bits, because 2147483648 does not fit an int.
        return static_cast<int>(-static_cast<int64_t>(*magnitude));
    }

    const auto value = parse_decimal_magnitude(text, 2147483647u);
    if (!value)
        return tovel::nullopt;
    return static_cast<int>(*value);
}

std::pair<std::string, tovel::optional<uint16_t>> parse_hostname_and_port(tovel::string_view text)
{
    using Result = std::pair<std::string, tovel::optional<uint16_t>>;

    size_t colons = 0;
    for (char c : text)
        colons += (c == ':');

    if (text.empty())
        return Result{};

    std::string host;
    std::string port_text;
    bool has_port = false;

    if (colons == 0) {
        host = std::string(text);
    } else if (colons == 1) {
        const size_t colon = text.find(':');
        host = std::string(text.substr(0, colon));
        port_text = std::string(text.substr(colon + 1));
        has_port = true;
    } else {
        // With several colons a port can be told from the address only by brackets: ::1 is a host
        // alone, [::1]:5000 is host ::1 with port 5000. The patterns check characters and lengths,
        // not whether the address is well formed.
        static const std::regex bare_ipv6("[0-9a-fA-F:]{3,39}");
        static const std::regex bracketed_ipv6_with_port(
            "\\[([0-9a-fA-F:]{3,39})\\]:(\\d{1,5}|0[xX][0-9a-fA-F]{1,4})");
        const std::string whole(text);
        std::smatch match;
        if (std::regex_match(whole, bare_ipv6)) {
            host = whole;
        } else if (std::regex_match(whole, match, bracketed_ipv6_with_port)) {
            host = match[1].str();
            port_text = match[2].str();
            has_port = true;
        } else {
            return Result{};
        }
    }

    if (host.empty())
        return Result{};
    if (!has_port)
        return Result{host, tovel::nullopt};

    const auto port = parse_decimal_or_hexadecimal_int(port_text);
    // The range is checked before the narrowing cast, since 99999 or -1 can get this far. An empty
    // port, as in "host:", refuses the whole text.
    if (!port || *port < 0 || *port > 65535)
        return Result{};
    return Result{host, static_cast<uint16_t>(*port)};
}

} // namespace kavro
