/*
 * Builds all nine fonts as one three-by-three table on first use and answers each request with a
 * reference into it, so callers share the objects.
 */
#include "dirlink/ui/uifonts.h"

#include <array>

namespace
{

struct FontSet
{
    // [size index][weight index]: sizes 7, 8, 10; weights normal, light, bold.
    std::array<std::array<wxFont, 3>, 3> fonts;

    FontSet()
    {
        const int sizes[] = {7, 8, 10};
        const wxFontWeight weights[] = {wxFONTWEIGHT_NORMAL, wxFONTWEIGHT_LIGHT, wxFONTWEIGHT_BOLD};
        for (int s = 0; s < 3; ++s)
            for (int w = 0; w < 3; ++w)
                fonts[s][w] = wxFont(
                    wxFontInfo(sizes[s]).Family(wxFONTFAMILY_DEFAULT).FaceName("Tahoma").Weight(weights[w]));
    }
};

} // namespace

const wxFont& GetDirlinkFont(int points, wxFontWeight weight)
{
    static const FontSet set;
    // The indexes follow the array order in FontSet: 10 points gives 2, while 9 matches neither
    // test and gives 1, the 8-point row.
    const int size = points == 7 ? 0 : points == 10 ? 2 : 1;
    const int index = weight == wxFONTWEIGHT_BOLD ? 2 : weight == wxFONTWEIGHT_LIGHT ? 1 : 0;
    return set.fonts[size][index];
}
