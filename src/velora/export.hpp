#pragma once
// VELORA_EXPORT marks the classes and functions of the public API. A shared libvelora is built
// with hidden visibility, so these marks are all it exports. A static library marks nothing
// (VELORA_STATIC, which the velora::velora target carries to its users): its symbols must not
// leak out of a user's own shared library that links it in.

#if defined(VELORA_STATIC)
#define VELORA_EXPORT
#else
#define VELORA_EXPORT __attribute__((visibility("default")))
#endif
