#pragma once

// Marks what the Dirlink library exports: the four plain entry points.
#define DIRLINK_API extern "C" __attribute__((visibility("default")))
