#pragma once

// Marks what the user-interface extension exports besides its component
// entry points; everything else stays inside the library.
#define KVNWIA2UI_API __attribute__((visibility("default")))
