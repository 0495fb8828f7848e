#pragma once

// Marks what DirlinkUI exports; everything else stays inside the library.
#if defined(DIRLINKUI_BUILD)
#define DIRLINKUI_API __attribute__((visibility("default")))
#else
#define DIRLINKUI_API
#endif
