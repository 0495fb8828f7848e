#include "dirlink/ui/splashscreen.h"

#include "dirlink/ui/theme.h"
#include "dirlink/ui/uiimages.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/dcclient.h>
#include <wx/dcscreen.h>

namespace {

wxBitmap Background()
{
    return wxBitmap(LoadDirlinkUIImage("about_background_png"));
}

wxArrayString Lines(int count)
{
    wxArrayString lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(wxString::Format("Line %d of the text", i + 1));
    return lines;
}

// Opens a splash screen and closes it at the end of the test.
struct OpenSplash
{
    KVNSplashScreen* window;
    wxWeakRef<wxWindow> ref;
    OpenSplash(const wxArrayString& lines, wxColour colour = wxColour("#4A4A4B"))
        : window(new KVNSplashScreen(nullptr, Background(), lines, wxPoint(251, 370), colour)), ref(window)
    {
    }
    ~OpenSplash()
    {
        if (ref)
            window->Close();
        kvntest::WaitFor([&] { return !ref; });
    }
};

} // namespace
