// Resources carried by modules: strings, dialog templates, bitmaps, icons,
// binary tables (type 300 and others by number) and custom types by name.
//
// How a module carries them
//   Resources are authored as readable resource scripts (.rc) in data/ and
//   compiled at build time by tools/rescomp into a blob (format below) that
//   is embedded in the module: the generated source holds the blob and a
//   static constructor that registers it with velos when the module is
//   loaded (and unregisters it when it is unloaded). velos finds the module
//   a blob belongs to from the blob's own address, so FindResourceW with the
//   module handle of a library (LoadLibraryW) or null (the program) finds
//   exactly that module's resources. A library or program adds a script with
//
//     vel_add_resources(<target> SCRIPT <file.rc> [INCLUDE_DIRS <dir>...]
//                       [DEPENDS <generated file or target>...])
//
//   (cmake/vel_resources.cmake). Files the script names (BITMAP "x.bmp",
//   300 "table.bin", ...) are looked up beside the script, then in the
//   include folders, so a generated table can live in the build tree. See
//   tools/rescomp/README.md for the script language.
//
// Names and types are numbers (MAKEINTRESOURCE) or strings; string names
// compare without regard to case and "#123" means the number 123. All
// resources are language neutral. The data of a resource lives as long as
// its module stays loaded; FreeResource does nothing.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <span>

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#ifndef IS_INTRESOURCE
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)
#endif

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_FONTDIR MAKEINTRESOURCEW(7)
#define RT_FONT MAKEINTRESOURCEW(8)
#define RT_ACCELERATOR MAKEINTRESOURCEW(9)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)

// Stock icons (LoadIcon with a null module).
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDI_HAND MAKEINTRESOURCEW(32513)
#define IDI_ERROR IDI_HAND
#define IDI_QUESTION MAKEINTRESOURCEW(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCEW(32515)
#define IDI_WARNING IDI_EXCLAMATION
#define IDI_ASTERISK MAKEINTRESOURCEW(32516)
#define IDI_INFORMATION IDI_ASTERISK

// Stock cursors (LoadCursor with a null module). Nothing shows a pointer
// here: a cursor is an icon handle that is never drawn.
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_IBEAM MAKEINTRESOURCEW(32513)
#define IDC_WAIT MAKEINTRESOURCEW(32514)
#define IDC_CROSS MAKEINTRESOURCEW(32515)
#define IDC_SIZEALL MAKEINTRESOURCEW(32646)
#define IDC_NO MAKEINTRESOURCEW(32648)
#define IDC_HAND MAKEINTRESOURCEW(32649)

#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define LR_DEFAULTCOLOR 0x0000
#define LR_DEFAULTSIZE 0x0040
#define LR_SHARED 0x8000

// Codes: ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND,
// ERROR_RESOURCE_DATA_NOT_FOUND (a module without resources),
// ERROR_INVALID_HANDLE (an unknown module).
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
BOOL FreeResource(HGLOBAL data);

// Copies string `id` into `buffer` (cut to size - 1 characters, always
// terminated) and answers its length; 0 when it is missing. With size 0 the
// buffer receives a read-only pointer to the string (not terminated).
int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size);
// The same in 8-bit characters (Latin-1; other characters become '?').
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size);

HBITMAP LoadBitmapW(HINSTANCE module, LPCWSTR name);
HBITMAP LoadBitmapA(HINSTANCE module, LPCSTR name);
// Icons of a module, or with a null module the stock icons (IDI_*).
HICON LoadIconW(HINSTANCE module, LPCWSTR name);
HICON LoadIconA(HINSTANCE module, LPCSTR name);
HCURSOR LoadCursorW(HINSTANCE module, LPCWSTR name);
HCURSOR LoadCursorA(HINSTANCE module, LPCSTR name);
// The cursor shown over the calling thread's windows; answers the previous one.
HCURSOR SetCursor(HCURSOR cursor);
HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT flags);

// Called by the generated resource source of a module (see above).
VEL_EXPORT void vel_register_resources(const void* blob, size_t size);
VEL_EXPORT void vel_unregister_resources(const void* blob);

namespace vel::platform::resblob {

// The compiled form (all fields little endian):
//   header:  "VRES", u32 version (1), u32 entry count
//   entries: per resource 6 x u32: type id, type name offset, name id,
//            name offset, data offset, data size. A name offset, when not 0,
//            points at a NUL-terminated UTF-16 string (upper case) in the
//            blob and the id is then 0.
//   data:    each resource's bytes, 4-byte aligned.
// Resource data uses the system's layouts: string blocks of 16 counted
// UTF-16 strings under RT_STRING (id / 16 + 1), dialog templates
// (DLGTEMPLATE) under RT_DIALOG, packed DIBs under RT_BITMAP, and icons as
// a packed 32-bit DIB whose alpha is the mask under RT_GROUP_ICON.
inline constexpr uint32_t kMagic = 0x53455256; // "VRES"
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kEntrySize = 24;

struct Entry {
  uint32_t typeId = 0;
  const char16_t* typeName = nullptr;
  uint32_t nameId = 0;
  const char16_t* nameName = nullptr;
  std::span<const uint8_t> data;
};

// Checks a blob against its own lengths; false for anything malformed.
bool validate(std::span<const uint8_t> blob);

} // namespace vel::platform::resblob
