// Blocks the library hands out, all made with velkora_malloc so that the
// caller can give each back with the release function the API names.
#pragma once

#include "velkora/velkora.h"
#include "velkora/wire/codec.h"

#include <string>
#include <vector>

namespace velkora
{

char* DupText(const std::string& text); // null when out of memory
// An array of count texts (count may be 0: a null array is returned as ok).
bool MakeTextArray(const std::vector<std::string>& texts, char**& array);
VelkoraAttributes* MakeAttributes(const wire::Pairs& pairs);
// Fills a list in place (for records that embed one).
bool FillAttributes(const wire::Pairs& pairs, VelkoraAttributes& list);
void ClearAttributes(VelkoraAttributes& list);
// Reads a list the caller made; false when it is malformed.
bool ReadCallerAttributes(const VelkoraAttributes* list, wire::Pairs& pairs);

} // namespace velkora
