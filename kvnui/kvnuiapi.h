#pragma once

// Marks what KVNUI exports; everything else stays inside the library.
#if defined(KVNUI_BUILD)
#define KVNUI_API __attribute__((visibility("default")))
#else
#define KVNUI_API
#endif
