// The version of the library that these headers belong to. The key server is told it with every
// request.

#pragma once

#define ORVANE_VERSION_MAJOR 7
#define ORVANE_VERSION_MINOR 2
#define ORVANE_VERSION_PATCH 0
#define ORVANE_VERSION_STRING "7.2.0"
