/*
 * Turns a printf-style format and its arguments into one string. FormatTraceV walks the format
 * once, copies plain text and splits each directive into flags, width, precision, length and
 * conversion. Numbers, pointers and narrow characters go to the C library through Printf under a
 * rebuilt directive; strings and wide characters are handled here and padded by PadText.
 */
#include "platform/com/traceformat.h"

#include "platform/com/bstr.h"

#include <cstdio>
#include <cstring>

namespace
{

std::string Printf(const std::string& directive, ...)
{
    char buffer[128];
    va_list args;
    va_start(args, directive);
    const int n = std::vsnprintf(buffer, sizeof(buffer), directive.c_str(), args);
    va_end(args);
    if (n < 0)
        return {};
    // n leaves out the terminator, so 127 characters still fit the buffer of 128; from 128 on the
    // text is formatted again into a string of n + 1 bytes.
    if (static_cast<std::size_t>(n) < sizeof(buffer))
        return std::string(buffer, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_start(args, directive);
    std::vsnprintf(&big[0], big.size(), directive.c_str(), args);
    va_end(args);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// Applies width, precision and the '-' flag to a string argument.
std::string PadText(std::string text, const std::string& flags, int width, int precision)
{
    if (precision >= 0 && static_cast<std::size_t>(precision) < text.size())
        text.resize(static_cast<std::size_t>(precision));
    // Width only pads and does not cut: with width 6, "ab" gets four spaces in front, or behind it
    // with '-'. Sizes are counted in bytes.
    if (width > 0 && text.size() < static_cast<std::size_t>(width))
    {
        const std::string pad(static_cast<std::size_t>(width) - text.size(), ' ');
        text = flags.find('-') != std::string::npos ? text + pad : pad + text;
    }
    return text;
}

} // namespace

std::string FormatTraceV(const char* format, va_list input)
{
    std::string out;
    if (!format)
        return out;
    va_list args;
    // Arguments are read from a copy, so the caller's list stays where it was.
    va_copy(args, input);
    const char* p = format;
    while (*p)
    {
        if (*p != '%')
        {
            out.push_back(*p++);
            continue;
        }
        const char* start = p++;
        if (*p == '%')
        {
            out.push_back('%');
            ++p;
            continue;
        }
        std::string flags;
        while (*p && std::strchr("-+ #0", *p))
            flags.push_back(*p++);
        int width = -1;
        if (*p == '*')
        {
            width = va_arg(args, int);
            ++p;
        }
        else if (*p >= '0' && *p <= '9')
        {
            width = 0;
            while (*p >= '0' && *p <= '9')
                width = width * 10 + (*p++ - '0');
        }
        // -1 stands for no precision, while a bare '.' means 0, which empties a string argument. A
        // negative value from '*' also counts as none.
        int precision = -1;
        if (*p == '.')
        {
            ++p;
            precision = 0;
            if (*p == '*')
            {
                precision = va_arg(args, int);
                ++p;
            }
            else
            {
                while (*p >= '0' && *p <= '9')
                    precision = precision * 10 + (*p++ - '0');
            }
        }
        enum
        {
            Int,
            Long,
            LongLong,
            Size
        } length = Int;
        bool wide = false;
        // h and hh are skipped and length stays Int, because char and short arguments are promoted
        // to int when passed through an ellipsis.
        if (*p == 'h')
        {
            ++p;
            if (*p == 'h')
                ++p;
        }
        else if (*p == 'l')
        {
            ++p;
            if (*p == 'l')
            {
                ++p;
                length = LongLong;
            }
            else
            {
                length = Long;
            }
        }
        else if (*p == 'I' && p[1] == '6' && p[2] == '4')
        {
            p += 3;
            length = LongLong;
        }
        else if (*p == 'z')
        {
            ++p;
            length = Size;
        }
        else if (*p == 'w')
        {
            ++p;
            wide = true;
        }
        const char conversion = *p;
        // The format ended inside a directive. What there is of it is copied from its '%' on, so a
        // text ending in "50%" keeps that ending.
        if (!conversion)
        {
            out.append(start);
            break;
        }
        ++p;
        // The directive is built anew because '*' values have already been taken from the
        // arguments and I64 has to become ll. For example "%-*I64d" with 8 becomes "%-8lld"; the
        // length and conversion are added in the cases below.
        std::string directive = "%" + flags;
        if (width >= 0)
            directive += std::to_string(width);
        if (precision >= 0)
            directive += "." + std::to_string(precision);
        // Each case must take its argument in the type that was passed. A wrong type is undefined
        // behaviour and can put every later argument out of step.
        switch (conversion)
        {
        case 'd':
        case 'i':
            if (length == LongLong)
                out += Printf(directive + "lld", va_arg(args, long long));
            else if (length == Long)
                out += Printf(directive + "ld", va_arg(args, long));
            else if (length == Size)
                out += Printf(directive + "zd", va_arg(args, std::ptrdiff_t));
            else
                out += Printf(directive + "d", va_arg(args, int));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (length == LongLong)
                out += Printf(directive + "ll" + conversion, va_arg(args, unsigned long long));
            else if (length == Long)
                out += Printf(directive + "l" + conversion, va_arg(args, unsigned long));
            else if (length == Size)
                out += Printf(directive + "z" + conversion, va_arg(args, std::size_t));
            else
                out += Printf(directive + conversion, va_arg(args, unsigned));
            break;
        case 'c':
            // A wide character is turned into UTF-8 and may take several bytes, so it is padded as
            // a string, without a precision.
            if (wide || length == Long)
                out += PadText(WideToUtf8(std::wstring(1, static_cast<wchar_t>(va_arg(args, unsigned)))),
                               flags, width, -1);
            else
                out += Printf(directive + "c", va_arg(args, int));
            break;
        case 'p':
            out += Printf(directive + "p", va_arg(args, void*));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            // No length is needed here: a float is promoted to double when passed through an
            // ellipsis, so "%f" and "%lf" read the same type.
            out += Printf(directive + conversion, va_arg(args, double));
            break;
        case 's':
        case 'S':
            if (wide || length == Long || conversion == 'S')
            {
                const wchar_t* text = va_arg(args, const wchar_t*);
                out += PadText(text ? WideToUtf8(text) : std::string("(null)"), flags, width, precision);
            }
            else
            {
                const char* text = va_arg(args, const char*);
                out += PadText(text ? std::string(text) : std::string("(null)"), flags, width, precision);
            }
            break;
        default:
            // p is already past the conversion character, so the whole directive is copied. No
            // argument is taken for it, as its type is unknown, and the next conversion gets that
            // argument.
            out.append(start, p);
            break;
        }
    }
    va_end(args);
    return out;
}

std::string FormatTrace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatTraceV(format, args);
    va_end(args);
    return text;
}
