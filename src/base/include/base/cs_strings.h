// The string families of velbase: CS on 8-bit strings, CSi and CSw on wide
// (UTF-16) strings. The two wide families are identical member for member.
// Each member does what the C library function of the same role does in the
// C locale (classification and case mapping cover ASCII only), with these
// differences:
//   - Sprintf uses the stand-in's wsprintf: no floating point, at most 1024
//     characters and the terminator (the buffer must hold 1025);
//   - Strtok keeps its hidden position per thread;
//   - the 8-bit Strcmp answers exactly -1, 0 or 1, comparing unsigned bytes;
//   - the 8-bit classification and case functions take any byte value (bytes
//     above 127 are neither letters nor digits and keep their case).
// The sized forms SprintfS, StrcpyS and StrcatS take the destination's size
// in characters (terminator included), never write past it and always
// terminate (for size >= 1); they are the forms to use with fixed buffers.
//
// Converters: CSChar2iChar and CSChar2iCharL widen bytes by zero extension;
// CSiChar2Char narrows code units 0-255 to bytes (the system's code page).
//
// All functions have C linkage.
#pragma once

#include "platform/win_types.h"

#define VEL_CS_STRING_FAMILY(P, T)                                                     \
  VEL_EXPORT T* P##Inttotext(int32_t value, T* buffer);                                \
  VEL_EXPORT int32_t P##Texttoint(const T* text);                                      \
  VEL_EXPORT int32_t P##Sprintf(T* buffer, const T* format, ...);                      \
  VEL_EXPORT int32_t P##SprintfS(T* buffer, int32_t size, const T* format, ...);       \
  VEL_EXPORT T P##Toupper(T c);                                                        \
  VEL_EXPORT T P##Tolower(T c);                                                        \
  VEL_EXPORT T* P##Strtok(T* string, const T* delimiters);                             \
  VEL_EXPORT T* P##Strchr(const T* string, T c);                                       \
  VEL_EXPORT T* P##Strrchr(const T* string, T c);                                      \
  VEL_EXPORT int32_t P##Strlen(const T* string);                                       \
  VEL_EXPORT T* P##Strncpy(T* destination, const T* source, int32_t n);                \
  VEL_EXPORT T* P##Strcpy(T* destination, const T* source);                            \
  VEL_EXPORT T* P##StrcpyS(T* destination, int32_t size, const T* source);             \
  VEL_EXPORT int32_t P##Strcmpi(const T* a, const T* b);                               \
  VEL_EXPORT int32_t P##Strncmpi(const T* a, const T* b, int32_t n);                   \
  VEL_EXPORT int32_t P##Strncmp(const T* a, const T* b, int32_t n);                    \
  VEL_EXPORT int32_t P##Strcmp(const T* a, const T* b);                                \
  VEL_EXPORT T* P##Strcat(T* destination, const T* source);                            \
  VEL_EXPORT T* P##StrcatS(T* destination, int32_t size, const T* source);             \
  VEL_EXPORT int32_t P##Islower(T c);                                                  \
  VEL_EXPORT int32_t P##Isupper(T c);                                                  \
  VEL_EXPORT int32_t P##Isalpha(T c);                                                  \
  VEL_EXPORT int32_t P##Isalnum(T c);

VEL_CS_STRING_FAMILY(CS, char)
VEL_CS_STRING_FAMILY(CSi, WCHAR)
VEL_CS_STRING_FAMILY(CSw, WCHAR)

// When (length + 1) wide characters of the destination are writable, widens
// the source with its terminator and returns length + 1; otherwise writes
// nothing and returns 1.
VEL_EXPORT int32_t CSChar2iChar(WCHAR* destination, const char* source);
// n is lowered to the source length; when n + 1 wide characters are
// writable, widens n bytes, terminates and returns n; otherwise writes
// nothing and returns 1.
VEL_EXPORT int32_t CSChar2iCharL(WCHAR* destination, const char* source, int32_t n);
// Narrows length + 1 characters into the destination; returns the bytes
// converted without the terminator, or -1 when a character is above 255 or
// the destination is not writable (nothing is written then).
VEL_EXPORT int32_t CSiChar2Char(char* destination, const WCHAR* source);
