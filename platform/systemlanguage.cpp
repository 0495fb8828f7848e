#include "platform/systemlanguage.h"

#include <wx/language.h>
#include <wx/uilocale.h>

namespace kvnplatform
{

int GetSystemLanguageEx()
{
    const int language = wxUILocale::GetSystemLanguage();
    // wxLANGUAGE_DEFAULT would mean "could not tell"; report it as unknown.
    return language == wxLANGUAGE_DEFAULT ? int(wxLANGUAGE_UNKNOWN) : language;
}

} // namespace kvnplatform
