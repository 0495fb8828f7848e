#pragma once

// printf-style formatting of the driver's log and message texts, which are
// written for a platform where "%ws" (and "%ls", "%S") takes a wide string
// and "%s" a narrow one. Understands the flags, width, precision and length
// forms of the C library (h, l, ll, I64, z) and the conversions d i u o x X
// c s p and %%. Wide strings are written as UTF-8; a null string reads
// "(null)". An unknown conversion is copied as it stands.

#include <cstdarg>
#include <string>

std::string FormatTrace(const char* format, ...);
std::string FormatTraceV(const char* format, va_list args);
