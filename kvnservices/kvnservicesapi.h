#pragma once

// Marks what KVNServices exports; everything else stays inside the library.
#if defined(KVNSERVICES_BUILD)
#define KVNSERVICES_API __attribute__((visibility("default")))
#else
#define KVNSERVICES_API
#endif
