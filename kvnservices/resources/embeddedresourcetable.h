#pragma once

// The image files compiled into KVNServices. The table itself is generated at
// build time from images/ (see embedresources.cmake); it is internal to the
// library and reached through ResourceService.

#include <cstddef>
#include <map>
#include <string>

struct EmbeddedResource
{
    const unsigned char* data;
    std::size_t size;
};

// Key: the lower-case file name with the dot replaced by '_' ("help_png").
using EmbeddedResourceTable = std::map<std::string, EmbeddedResource>;

// Built once, on first use, and never changed afterwards.
const EmbeddedResourceTable& GetEmbeddedResourceTable();
