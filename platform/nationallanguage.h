#pragma once

// The user's regional formats and the installed locales.
//
// Dates and times follow the locale that the environment names for LC_TIME
// (LC_ALL, LC_TIME, LANG), as a desktop session would.

#include <wx/string.h>

#include <cstddef>

namespace kvnplatform
{

// A calendar date and time of day, not tied to any time zone.
struct CalendarTime
{
    int year;  // e.g. 2039
    int month; // 1..12
    int day;   // 1..31
    int hour;  // 0..23
    int minute;
    int second;
};

// True when the system has the locale (e.g. "ja_JP"). KVN_INSTALLED_LOCALES,
// when set, is the comma-separated list of installed locales instead.
bool IsValidLocale(const wxString& name);

// The user's short date ("12/31/2039" in en_US). Empty when it cannot be formatted.
wxString GetShortDateFormat(const CalendarTime& time);

// The user's time of day with seconds ("11:04:05 PM" in en_US).
wxString GetTimeFormatWithSeconds(const CalendarTime& time);

// The same two texts as the locale's bytes (UTF-8 in the suite's locales),
// written into out, which holds size bytes: their length, 0 when they cannot
// be formatted or do not fit. Not zero-terminated.
std::size_t FormatShortDate(const CalendarTime& time, char* out, std::size_t size);
std::size_t FormatTimeWithSeconds(const CalendarTime& time, char* out, std::size_t size);

} // namespace kvnplatform
