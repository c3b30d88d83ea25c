// UTF-16 and byte-string helpers of the stand-in: the lstr* family, case
// mapping, code-page conversions and wsprintf.
//
// The system's code page maps bytes 0-255 one to one to the code units
// 0-255 (ISO 8859-1); case folding covers ASCII and Latin-1. CP_UTF8 is
// understood as well, for text from the host.
//
// wsprintf: the forms the system uses, %[-][0][#][width][.precision]
// [h|l|I64]type with type c C d i u x X s S p and %%. In the W functions %s
// is a wide string and %S a narrow one (the other way round in the A
// functions); %hs is always narrow and %ls always wide; l means 32 bits (as
// no prefix does); there is no floating point. A null string prints
// "(null)"; an unknown type prints itself. The unsized forms write at most
// kWsprintfMax characters and the terminator (the buffer must hold 1025).
#pragma once

#include "platform/win_types.h"

#include <cstdarg>
#include <string>
#include <string_view>

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_LATIN1 28591u
#define CP_WINLATIN1 1252u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

namespace vel::platform {

constexpr int kWsprintfMax = 1024;

// Conversions for the stand-in's own use: Latin-1 (code units above 255
// become '?') and UTF-8 (unpaired surrogates become U+FFFD).
std::u16string widenLatin1(std::string_view bytes);
std::string narrowLatin1(std::u16string_view text);
std::u16string widenUtf8(std::string_view bytes);
std::string narrowUtf8(std::u16string_view text);
// Text from outside as an error message quotes it: control characters
// (and DEL) as \n, \r, \t or \xHH, so a name cannot break the message's
// line or send the terminal commands.
std::string quotableText(std::string_view text);

// Length of a NUL-terminated wide string, or of at most `max` units.
size_t wideLength(const WCHAR* s, size_t max = SIZE_MAX);

WCHAR upperLatin1(WCHAR c);
WCHAR lowerLatin1(WCHAR c);

} // namespace vel::platform

// Lengths in characters; a null pointer has length 0.
int lstrlenW(LPCWSTR s);
int lstrlenA(LPCSTR s);
// Copies at most max-1 characters and always terminates (for max >= 1).
// Returns dst, or NULL for a null pointer.
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int max);
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
// Negative, zero or positive. lstrcmpW orders by code unit; lstrcmpiW and
// lstrcmpiA fold ASCII and Latin-1 letters first. Null sorts before "".
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int lstrcmpiA(LPCSTR a, LPCSTR b);

// Upper-cases the string in place and returns it; a "pointer" whose high
// bits are zero is a single character, returned upper-cased the same way.
LPWSTR CharUpperW(LPWSTR s);
LPWSTR CharLowerW(LPWSTR s);
DWORD CharUpperBuffW(LPWSTR s, DWORD length);

// Returns the units written (or, with an output size of 0, the units
// needed); 0 with ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER or
// ERROR_NO_UNICODE_TRANSLATION. A length of -1 includes the terminator.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR bytes, int byteCount, LPWSTR wide,
                        int wideCount);
// Code units the code page cannot hold become defaultChar ('?' when null),
// and *usedDefault says so.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR bytes,
                        int byteCount, LPCSTR defaultChar, LPBOOL usedDefault);

// Lead bytes of the double-byte code pages 932, 936, 949 and 950; every
// other code page (the system's, 1252, among them) has none.
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte);
BOOL IsDBCSLeadByte(BYTE byte);

// Return the characters written, without the terminator.
int wsprintfA(LPSTR out, LPCSTR format, ...);
int wsprintfW(LPWSTR out, LPCWSTR format, ...);
int wvsprintfA(LPSTR out, LPCSTR format, va_list args);
int wvsprintfW(LPWSTR out, LPCWSTR format, va_list args);
// Sized forms: write at most size-1 characters and the terminator (nothing
// for size 0), truncating quietly; return the characters written.
int wnsprintfA(LPSTR out, int size, LPCSTR format, ...);
int wnsprintfW(LPWSTR out, int size, LPCWSTR format, ...);
int wvnsprintfA(LPSTR out, int size, LPCSTR format, va_list args);
int wvnsprintfW(LPWSTR out, int size, LPCWSTR format, va_list args);
