// INI profiles: the private-profile functions and their WIN.INI forms.
//
// Files: a bare file name lives in the Windows directory (the WIN.INI forms
// and a NULL file name use "WIN.INI" there); any other path is resolved
// inside the state folder (a path already inside it is kept). The last
// component is matched without regard to case, as the system's file names
// are. Files are UTF-8 text; the 8-bit functions see each character as one
// byte of the system's code page (0-255), so both forms agree on it.
//
// Semantics: section and key names are compared without regard to case
// (ASCII and Latin-1 letters) and with surrounding blanks dropped; a line
// beginning with ';' is a comment. A value loses its surrounding blanks and
// one pair of enclosing quotes (" or '). A missing value gives the default
// with its trailing blanks dropped. String results are cut to the buffer
// (size - 1 characters and a NUL) and answer the characters copied. Lists
// (a NULL section: the section names; a NULL key: the section's keys;
// GetPrivateProfileSection: its "key=value" lines) are NUL-separated with a
// second NUL at the end; a list cut to the buffer ends in two NULs and
// answers size - 2.
//
// Writing: a NULL value deletes the key, a NULL key the section (every
// section of that name), a NULL everything is a flush (nothing is cached:
// FALSE, as the original answers it). An empty key writes nothing and only
// proves the file writable. A section name holding CR, LF or ']', a key
// holding CR, LF or '=' or beginning with '[' or ';', and a value holding
// CR or LF are refused with ERROR_INVALID_PARAMETER, so names and values
// built from outside input cannot add lines. Each write is one locked
// read-modify-write replaced atomically (see settings_file.h): several
// processes lose nothing and readers never see a half-written file.
#pragma once

#include "platform/win_types.h"

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName);
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR fileName);
// The value's leading decimal digits (an optional '-' first); 0 when it has
// none; the default when the key is missing or empty.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName);
DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD size, LPCSTR fileName);
DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR fileName);
DWORD GetPrivateProfileSectionNamesA(LPSTR buffer, DWORD size, LPCSTR fileName);
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
// Replaces the section's lines with the "key=value" strings of the list
// (NUL-separated, double NUL at the end); a NULL list deletes the section.
BOOL WritePrivateProfileSectionW(LPCWSTR section, LPCWSTR lines, LPCWSTR fileName);
BOOL WritePrivateProfileSectionA(LPCSTR section, LPCSTR lines, LPCSTR fileName);

DWORD GetProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                        DWORD size);
DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size);
UINT GetProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue);
UINT GetProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue);
BOOL WriteProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value);
BOOL WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value);

#include <string>
#include <string_view>

namespace vel::platform {

// Why this thread's last read of a settings file (an INI file or a registry
// file) refused it, in words: the file, what is wrong with it and what to
// do; empty when the last read refused nothing.
std::string settingsFileProblem();

// Whether a name can be a key of an INI file: no CR, LF or '=', and not
// beginning (after blanks) with '[' or ';'.
bool validProfileKey(std::u16string_view key);

} // namespace vel::platform
