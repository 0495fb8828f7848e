#pragma once

// Marks what KVNDataSource exports; everything else stays inside the library.
#if defined(KVNDATASOURCE_BUILD)
#define KVNDATASOURCE_API __attribute__((visibility("default")))
#else
#define KVNDATASOURCE_API
#endif
