// Resource modules: the registry of the blobs that loaded modules carry,
// and FindResource, LoadResource, LoadString, LoadBitmap and LoadIcon over
// them.
#include "platform/resources.h"

#include "platform/byte_order.h"
#include "platform/gdi.h"
#include "platform/win_error.h"
#include "platform/dialogs.h"
#include "resource_module.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vel::platform::resblob {

namespace {

// A string inside the blob: NUL-terminated UTF-16, 2-byte aligned.
bool validString(std::span<const uint8_t> blob, uint32_t offset) {
  if (offset % 2 != 0 || offset >= blob.size()) {
    return false;
  }
  for (size_t p = offset; p + 1 < blob.size(); p += 2) {
    if (blob[p] == 0 && blob[p + 1] == 0) {
      return true;
    }
  }
  return false;
}

} // namespace

// The one bounds check for a blob: registration and lookups afterwards read its header, entries
// and names unchecked, so every offset they follow has to be tested here.
bool validate(std::span<const uint8_t> blob) {
  uint32_t magic = 0, version = 0, count = 0;
  if (!loadLE32(blob, 0, magic) || !loadLE32(blob, 4, version) || !loadLE32(blob, 8, count) ||
      magic != kMagic || version != kVersion) {
    return false;
  }
  if (count > (blob.size() - kHeaderSize) / kEntrySize) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = kHeaderSize + size_t{i} * kEntrySize;
    const uint32_t typeName = loadLE32(blob.data() + e + 4);
    const uint32_t nameName = loadLE32(blob.data() + e + 12);
    const uint32_t offset = loadLE32(blob.data() + e + 16);
    const uint32_t size = loadLE32(blob.data() + e + 20);
    // A name offset of 0 means the entry has a number instead. Testing offset first keeps the
    // subtraction from wrapping: in a blob of 100 bytes, offset 96 with size 8 fails as 8 > 4, and
    // offset 100 with size 0 passes.
    if ((typeName != 0 && !validString(blob, typeName)) ||
        (nameName != 0 && !validString(blob, nameName)) || offset > blob.size() ||
        size > blob.size() - offset) {
      return false;
    }
  }
  return true;
}

} // namespace vel::platform::resblob

namespace {

using vel::platform::resblob::Entry;

// One registered blob. The bytes stay in the module and aren't owned; entries point into them, and
// handles[i] belongs to entries[i].
struct Blob {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::vector<Entry> entries;
  // Handles given out for entries: stable for the blob's life.
  std::vector<std::unique_ptr<size_t>> handles;
};

// Both maps are guarded by lock and share ownership of the Blob objects, so removing a blob has to
// clear it from both.
struct Registry {
  std::mutex lock;
  std::map<const void*, std::shared_ptr<Blob>> byModule; // key: the module's link map
  // A blob seen under one handle stays valid while its module is loaded.
  std::map<const void*, std::pair<std::shared_ptr<Blob>, size_t>> byHandle;
};

Registry& registry() {
  static Registry* r = new Registry; // used by module destructors at exit
  return *r;
}

const void* linkMapOfAddress(const void* address) {
  Dl_info info{};
  void* map = nullptr;
  if (dladdr1(address, &info, &map, RTLD_DL_LINKMAP) == 0) {
    return nullptr;
  }
  return map;
}

const char16_t* stringAt(const uint8_t* base, uint32_t offset) {
  return offset == 0 ? nullptr : reinterpret_cast<const char16_t*>(base + offset);
}

// Folds ASCII letters only. Callers' names are folded, the blob's are not, so text in a blob must
// be upper case already to be found.
char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// A name as given by a caller: a number or a string ("#123" is a number).
struct Key {
  bool numeric = true;
  uint32_t id = 0;
  std::u16string text; // upper case
};

// "#12ab" gives 12, a lone "#" gives 0, and only the low 16 bits count, so "#65537" is 1. Such a
// name is a number from here on and doesn't match an entry that has text.
Key keyOf(LPCWSTR name) {
  Key k;
  if (IS_INTRESOURCE(name)) {
    k.id = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(name));
    return k;
  }
  if (name[0] == u'#') {
    uint32_t v = 0;
    for (const char16_t* p = name + 1; *p >= u'0' && *p <= u'9'; ++p) {
      v = v * 10 + static_cast<uint32_t>(*p - u'0');
    }
    k.id = v & 0xFFFF;
    return k;
  }
  k.numeric = false;
  for (const char16_t* p = name; *p; ++p) {
    k.text.push_back(upper(*p));
  }
  return k;
}

Key keyOfA(LPCSTR name) {
  if (IS_INTRESOURCE(name)) {
    return keyOf(reinterpret_cast<LPCWSTR>(name));
  }
  std::u16string w;
  for (const char* p = name; *p; ++p) {
    w.push_back(static_cast<unsigned char>(*p));
  }
  return keyOf(w.c_str());
}

// Numbers match entries without text, strings match entries with it; an id stored beside a text is
// ignored.
bool matches(const Key& k, uint32_t id, const char16_t* text) {
  if (k.numeric) {
    return text == nullptr && id == k.id;
  }
  if (text == nullptr) {
    return false;
  }
  return std::u16string_view(text) == k.text;
}

std::shared_ptr<Blob> blobOfModule(HMODULE module) {
  // Asked before r.lock is taken: dlopen may wait for the loader's lock, held by a thread whose
  // module destructor is waiting for r.lock in vel_unregister_resources.
  const void* map = vel::platform::resources::linkMapOfModule(module);
  if (map == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.byModule.find(map);
  if (it == r.byModule.end()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

// Scans in blob order, so the first of duplicate entries wins. typeSeen only picks the error: an
// unknown type, or a known type without that name.
HRSRC find(HMODULE module, const Key& name, const Key& type) {
  auto blob = blobOfModule(module);
  if (!blob) {
    return nullptr;
  }
  bool typeSeen = false;
  for (size_t i = 0; i < blob->entries.size(); ++i) {
    const Entry& e = blob->entries[i];
    if (!matches(type, e.typeId, e.typeName)) {
      continue;
    }
    typeSeen = true;
    if (matches(name, e.nameId, e.nameName)) {
      auto& r = registry();
      std::lock_guard g(r.lock);
      // The handle is the address of a heap object kept by the blob, so repeated searches give the
      // same handle.
      HRSRC h = reinterpret_cast<HRSRC>(blob->handles[i].get());
      r.byHandle[h] = {blob, i};
      return h;
    }
  }
  SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

// Looks the handle up instead of following it, so an unknown value yields null. The pointer
// returned outlives the lock and is meant for use only while the blob stays registered.
const Entry* entryOf(HRSRC resource) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  auto it = r.byHandle.find(resource);
  if (it == r.byHandle.end()) {
    return nullptr;
  }
  return &it->second.first->entries[it->second.second];
}

// The data of resource `name` of `type`, or an empty span.
std::span<const uint8_t> dataOf(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC h = FindResourceW(module, name, type);
  const Entry* e = h ? entryOf(h) : nullptr;
  return e ? e->data : std::span<const uint8_t>{};
}

// String `id`: a pointer into the module's string block and its length.
bool findString(HINSTANCE module, UINT id, const uint8_t*& chars, size_t& length) {
  // Strings are stored in blocks of 16, numbered from 1. Id 37 is in block (37 >> 4) + 1 = 3, at
  // position 37 & 15 = 5.
  const auto block = dataOf(module, MAKEINTRESOURCEW((id >> 4) + 1), RT_STRING);
  if (block.empty()) {
    return false;
  }
  size_t p = 0;
  for (UINT i = 0; i < 16; ++i) {
    uint16_t n = 0;
    // Each string is a 16-bit count of units followed by the units. Once the count has been read,
    // at least p + 2 bytes exist and the subtraction can't wrap.
    if (!vel::loadLE16(block, p, n) || block.size() - p - 2 < size_t{n} * 2) {
      return false;
    }
    if (i == (id & 15)) {
      chars = block.data() + p + 2;
      length = n;
      return n != 0;
    }
    p += 2 + size_t{n} * 2;
  }
  return false;
}

HICON makeStockIcon(WORD id) {
  // A 32 x 32 disc in the colour of its kind, with a white mark.
  COLORREF disc = RGB(0, 0, 192);
  switch (id) {
  case 32513: disc = RGB(192, 0, 0); break;
  case 32515: disc = RGB(224, 192, 0); break;
  case 32514:
  case 32516: disc = RGB(0, 0, 192); break;
  default: disc = RGB(0, 128, 128); break;
  }
  // 40 bytes of header and 4096 of pixels, all zero, so pixels left alone have alpha 0.
  std::vector<uint8_t> dib(40 + 32 * 32 * 4, 0);
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = 32;
  h.biHeight = -32;
  h.biPlanes = 1;
  h.biBitCount = 32;
  std::memcpy(dib.data(), &h, sizeof h);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Doubled coordinates put the centre between pixels 15 and 16: x = 0 gives -31 and x = 31
      // gives 31. The radius of 30 is thus 15 pixels.
      const int dx = 2 * x - 31, dy = 2 * y - 31;
      uint8_t* p = dib.data() + 40 + (y * 32 + x) * 4;
      if (dx * dx + dy * dy > 30 * 30) {
        continue; // transparent
      }
      const bool mark = x >= 14 && x < 18 && ((y >= 7 && y < 19) || (y >= 22 && y < 26));
      const COLORREF c = mark ? RGB(255, 255, 255) : disc;
      p[0] = GetBValue(c);
      p[1] = GetGValue(c);
      p[2] = GetRValue(c);
      p[3] = 255;
    }
  }
  return vel::platform::resources::iconFromPackedDib(dib.data(), dib.size());
}

// Calls the wide form of a Load function with an 8-bit name (or a number).
template <typename R>
R byWideName(R (*wide)(HINSTANCE, LPCWSTR), HINSTANCE module, LPCSTR name) {
  if (IS_INTRESOURCE(name)) {
    return wide(module, reinterpret_cast<LPCWSTR>(name));
  }
  std::u16string w;
  for (const char* p = name; *p; ++p) {
    w.push_back(static_cast<unsigned char>(*p));
  }
  return wide(module, w.c_str());
}

} // namespace

namespace vel::platform::resources {

HICON iconFromPackedDib(const void* dib, size_t size) {
  HBITMAP color = createBitmapFromPackedDib(dib, size);
  if (color == nullptr) {
    return nullptr;
  }
  // The alpha channel of a 32-bit icon is its mask.
  BITMAPINFOHEADER h;
  std::memcpy(&h, dib, sizeof h);
  const int w = h.biWidth, ht = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  HBITMAP mask = CreateBitmap(w, ht, 1, 1, nullptr);
  if (h.biBitCount == 32) {
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, mask);
    const auto* bits = static_cast<const uint8_t*>(dib) + h.biSize;
    for (int y = 0; y < ht; ++y) {
      // A positive height means the bottom row is stored first: with 32 rows, y = 0 reads row 31.
      const int row = h.biHeight < 0 ? y : ht - 1 - y;
      for (int x = 0; x < w; ++x) {
        const uint8_t alpha = bits[(static_cast<size_t>(row) * w + x) * 4 + 3];
        // White in the mask is transparent, black opaque; alpha 127 is the last transparent value.
        SetPixel(dc, x, y, alpha < 128 ? RGB(255, 255, 255) : RGB(0, 0, 0));
      }
    }
    SelectObject(dc, old);
    DeleteDC(dc);
  }
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so the originals are released here whether or not the
  // icon was made.
  DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

} // namespace vel::platform::resources

// Called for a module's blob, whose memory must stay in place until it is unregistered, as nothing
// is copied. An invalid blob is skipped without an error, and a second blob from the same module
// replaces the first.
void vel_register_resources(const void* blob, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(blob);
  if (!vel::platform::resblob::validate(std::span<const uint8_t>(bytes, size))) {
    return;
  }
  const void* map = linkMapOfAddress(blob);
  if (map == nullptr) {
    return;
  }
  auto b = std::make_shared<Blob>();
  b->data = bytes;
  b->size = size;
  const uint32_t count = vel::loadLE32(bytes + 8);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = bytes + vel::platform::resblob::kHeaderSize + size_t{i} * 24;
    Entry entry;
    entry.typeId = vel::loadLE32(e);
    entry.typeName = stringAt(bytes, vel::loadLE32(e + 4));
    entry.nameId = vel::loadLE32(e + 8);
    entry.nameName = stringAt(bytes, vel::loadLE32(e + 12));
    entry.data = std::span<const uint8_t>(bytes + vel::loadLE32(e + 16), vel::loadLE32(e + 20));
    b->entries.push_back(entry);
    b->handles.push_back(std::make_unique<size_t>(i));
  }
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.byModule[map] = std::move(b);
}

void vel_unregister_resources(const void* blob) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  for (auto it = r.byModule.begin(); it != r.byModule.end(); ++it) {
    if (it->second->data == blob) {
      // Handles go first, because the comparison needs it->second, which the erase of the module's
      // entry destroys.
      for (auto h = r.byHandle.begin(); h != r.byHandle.end();) {
        h = h->second.first == it->second ? r.byHandle.erase(h) : std::next(h);
      }
      r.byModule.erase(it);
      return;
    }
  }
}

// Null is refused up front, since keyOf would take it for the number 0.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (name == nullptr || type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return find(module, keyOf(name), keyOf(type));
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (name == nullptr || type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return find(module, keyOfA(name), keyOfA(type));
}

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD) {
  return FindResourceW(module, name, type);
}

// The module isn't needed, as the handle leads to its blob. The result points into the module's
// data and is not for writing, although the const is cast away.
HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  const Entry* e = entryOf(resource);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // An empty resource still loads: answer a pointer that is not null.
  static const uint8_t kEmpty[1] = {0};
  return const_cast<uint8_t*>(e->data.empty() ? kEmpty : e->data.data());
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
  const Entry* e = entryOf(resource);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(e->data.size());
}

// FALSE is the success answer of this call; there is nothing to free.
BOOL FreeResource(HGLOBAL) { return FALSE; }

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size) {
  if (buffer == nullptr || size < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint8_t* chars = nullptr;
  size_t length = 0;
  if (!findString(module, id, chars, length)) {
    if (size > 0) {
      buffer[0] = 0;
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // With size 0 the buffer is really the address of a pointer, which receives the place of the
  // string inside the module. That string need not end in a NUL, so the caller has to go by the
  // returned length.
  if (size == 0) {
    const WCHAR* p = reinterpret_cast<const WCHAR*>(chars);
    std::memcpy(static_cast<void*>(buffer), &p, sizeof p);
    return static_cast<int>(length);
  }
  // One unit is kept for the NUL: "Hello" with size 4 gives "Hel" and returns 3.
  const size_t n = std::min(length, static_cast<size_t>(size - 1));
  for (size_t i = 0; i < n; ++i) {
    buffer[i] = vel::loadLE16(chars + i * 2);
  }
  buffer[n] = 0;
  return static_cast<int>(n);
}

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint8_t* chars = nullptr;
  size_t length = 0;
  if (!findString(module, id, chars, length)) {
    buffer[0] = 0;
    return 0;
  }
  const size_t n = std::min(length, static_cast<size_t>(size - 1));
  for (size_t i = 0; i < n; ++i) {
    const uint16_t c = vel::loadLE16(chars + i * 2);
    buffer[i] = c < 0x100 ? static_cast<char>(c) : '?';
  }
  buffer[n] = 0;
  return static_cast<int>(n);
}

HBITMAP LoadBitmapW(HINSTANCE module, LPCWSTR name) {
  const auto data = dataOf(module, name, RT_BITMAP);
  if (data.empty()) {
    return nullptr;
  }
  return vel::platform::createBitmapFromPackedDib(data.data(), data.size());
}

HBITMAP LoadBitmapA(HINSTANCE module, LPCSTR name) { return byWideName(LoadBitmapW, module, name); }

HICON LoadIconW(HINSTANCE module, LPCWSTR name) {
  if (module == nullptr && IS_INTRESOURCE(name)) {
    const WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
    if (id >= 32512 && id <= 32516) {
      static std::mutex lock;
      static std::map<WORD, HICON> stock;
      std::lock_guard g(lock);
      // Made on first use and then shared: later calls return the same handle, so a caller must
      // not destroy it. A failed attempt leaves null and is tried again next time.
      auto& icon = stock[id];
      if (icon == nullptr) {
        icon = makeStockIcon(id);
      }
      return icon;
    }
  }
  // The data under this type is read as one packed DIB, not as a directory of icon sizes.
  const auto data = dataOf(module, name, RT_GROUP_ICON);
  if (data.empty()) {
    return nullptr;
  }
  return vel::platform::resources::iconFromPackedDib(data.data(), data.size());
}

HICON LoadIconA(HINSTANCE module, LPCSTR name) { return byWideName(LoadIconW, module, name); }

HCURSOR LoadCursorW(HINSTANCE module, LPCWSTR name) {
  if (module == nullptr && IS_INTRESOURCE(name)) {
    // Every stock cursor is the application icon: cursors are never drawn.
    return LoadIconW(nullptr, IDI_APPLICATION);
  }
  const auto data = dataOf(module, name, RT_GROUP_CURSOR);
  if (data.empty()) {
    return nullptr;
  }
  return vel::platform::resources::iconFromPackedDib(data.data(), data.size());
}

HCURSOR LoadCursorA(HINSTANCE module, LPCSTR name) { return byWideName(LoadCursorW, module, name); }

HCURSOR SetCursor(HCURSOR cursor) {
  thread_local HCURSOR current = nullptr;
  return std::exchange(current, cursor);
}

// Size and flags are ignored: an image comes in its stored size. Types other than bitmap and icon,
// cursors included, are refused.
HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int, int, UINT) {
  switch (type) {
  case IMAGE_BITMAP: return LoadBitmapW(module, name);
  case IMAGE_ICON: return LoadIconW(module, name);
  default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
}

namespace vel::platform {

// The way back from a pointer to a number. The lock is held throughout, as the blobs are walked in
// place.
std::optional<int> templateIdOf(const void* dialogTemplate) {
  const auto* p = static_cast<const uint8_t*>(dialogTemplate);
  auto& r = registry();
  std::lock_guard g(r.lock);
  for (const auto& [map, blob] : r.byModule) {
    if (p < blob->data || p >= blob->data + blob->size) {
      continue;
    }
    for (const Entry& e : blob->entries) {
      // Only the exact start of an entry with a numeric name has an answer; a pointer further
      // inside it gives nullopt.
      if (e.typeName == nullptr && e.typeId == 5 && e.nameName == nullptr && p == e.data.data()) {
        return static_cast<int>(e.nameId);
      }
    }
  }
  return std::nullopt;
}

} // namespace vel::platform
