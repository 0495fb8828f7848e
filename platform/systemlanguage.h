#pragma once

// The user's system language as a wxLanguage value (wxLANGUAGE_UNKNOWN when
// it cannot be identified), from the locale the environment names.

namespace kvnplatform
{

int GetSystemLanguageEx();

} // namespace kvnplatform
