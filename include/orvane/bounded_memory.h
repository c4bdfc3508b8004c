/* Memory functions that are told the size of their destination, for C and C++.
 *
 * Where the C library has a function of the same name, that one is used, with its own return
 * codes, and ours is left out. Ours are weak symbols, so a host may also bring its own. */

#pragma once

#include <stddef.h>
#include <string.h>

#if defined(__STDC_LIB_EXT1__) || defined(_WIN32)
#define ORVANE_LIBC_HAS_MEMCPY_S 1
#endif
#if defined(__STDC_LIB_EXT1__) || defined(__APPLE__) || defined(__FreeBSD__)
#define ORVANE_LIBC_HAS_MEMSET_S 1
#endif

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The largest destination that is accepted: 100 MiB. */
#define ORVANE_MEMORY_LIMIT 104857600

enum {
  ORVANE_MEMORY_OK = 0,
  ORVANE_MEMORY_NULL_POINTER = 400,
  ORVANE_MEMORY_BAD_LENGTH = 402,
  ORVANE_MEMORY_ABOVE_LIMIT = 403,
  ORVANE_MEMORY_OVERLAP = 404,
  ORVANE_MEMORY_NO_SPACE = 406
};

#ifndef ORVANE_LIBC_HAS_MEMCPY_S
/* On failure these zero the destination, unless it is null or above the limit. A length of zero is
 * a failure; an overlap is one for memcpy_s only. */
int memcpy_s(void* destination, size_t destination_size, const void* source, size_t count);
int memmove_s(void* destination, size_t destination_size, const void* source, size_t count);
#endif

/* These fill as many bytes as fit, even if `count` is too large, and are never optimised away. */
#ifndef ORVANE_LIBC_HAS_MEMSET_S
int memset_s(void* buffer, size_t size, int value, size_t count);
#endif
int wx_memset_s(void* buffer, size_t size, int value, size_t count);

/* Sets `result` to -1, 0 or 1. Not constant-time. */
int memcmp_s(const void* first, size_t first_size, const void* second, size_t count, int* result);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
