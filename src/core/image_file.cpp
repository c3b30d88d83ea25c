// The image file: create, open, page, address and save multi-component
// raster images.
#include "core/image_file.h"

#include "platform/byte_order.h"
#include "platform/files.h"
#include "platform/handle_table.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Upper limit for all raster data of one image, 2^36 bytes. computeLayout compares it with a
// 64-bit product of row units and row bytes.
constexpr int64_t kMaxDataBytes = int64_t{1} << 36;
// Buffer size of the copy loops in CopyFileByName and ImageFileSaveAs, which keeps their memory
// use independent of the file size.
constexpr DWORD kCopyPiece = 32767;
// Numbers 0 to 9999 are tried, which always fit the four digits that MakeTempFileName prints.
constexpr int kTempNames = 10000;

// The type table: component count and default kinds (0: as given).
struct TypeDefaults {
  int32_t components;
  int32_t kinds[4];
};
// Indexed by the image type, so the order of the rows matters. ImageFileCreate uses rows 1 to 5
// only; any other type takes its component count from the caller.
constexpr TypeDefaults kTypes[6] = {
    {0, {0, 0, 0, 0}},
    {1, {kImageKindBlack, 0, 0, 0}},
    {3, {kImageKindRed, kImageKindGreen, kImageKindBlue, 0}},
    {3, {kImageKindCyan, kImageKindMagenta, kImageKindYellow, 0}},
    {4, {kImageKindBlack, kImageKindCyan, kImageKindMagenta, kImageKindYellow}},
    {1, {kImageKindPaletteIndex, 0, 0, 0}},
};

// Rounds a non-negative byte count up to a multiple of four: 5 gives 8, 8 stays 8 and 0 stays 0.
int64_t pad4(int64_t bytes) { return (bytes + 3) / 4 * 4; }

// ---- files ----

bool seekTo(HANDLE file, int64_t offset) {
  // The offset goes in as two halves: 2^32 + 5 becomes high 1 and low 5.
  LONG high = static_cast<LONG>(offset >> 32);
  const DWORD low = SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  // A low half of 0xFFFFFFFF can be a valid position, so it counts as failure only when the last
  // error says so too.
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

// Returns -1 on failure. As in seekTo, the low half alone cannot show an error.
int64_t sizeOf(HANDLE file) {
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    return -1;
  }
  return (static_cast<int64_t>(high) << 32) | low;
}

// Reads up to `bytes` at `offset`; the bytes read.
size_t readAt(HANDLE file, int64_t offset, void* buffer, size_t bytes) {
  // A failed seek counts as zero bytes read. Callers compare the result with the count they
  // wanted, so errors and a short file look the same to them.
  if (!seekTo(file, offset)) {
    return 0;
  }
  size_t total = 0;
  auto* out = static_cast<BYTE*>(buffer);
  while (total < bytes) {
    DWORD done = 0;
    // ReadFile takes a 32-bit count, so larger requests go in steps of at most 1 GiB.
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes - total, 1u << 30));
    if (!ReadFile(file, out + total, ask, &done, nullptr) || done == 0) {
      break;
    }
    total += done;
  }
  return total;
}

// Writes at the current file position and goes on after a partial write. A write that makes no
// progress is a failure, which keeps the loop from running forever. Zero bytes succeed without a
// call, so empty user data or tags need no special case.
bool writeAll(HANDLE file, const void* buffer, size_t bytes) {
  const auto* in = static_cast<const BYTE*>(buffer);
  while (bytes > 0) {
    DWORD done = 0;
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes, 1u << 30));
    if (!WriteFile(file, in, ask, &done, nullptr) || done == 0) {
      return false;
    }
    in += done;
    bytes -= done;
  }
  return true;
}

// Leaves the file position just behind the written bytes; writeFront and ImageFileCreate append
// from there.
bool writeAt(HANDLE file, int64_t offset, const void* buffer, size_t bytes) {
  return seekTo(file, offset) && writeAll(file, buffer, bytes);
}

// May be called again on a closed image. Clearing fileOpen matters as much as closing the handle,
// because row access and saving take it as the sign that data must still come from the file.
void closeFile(ImageFile& image) {
  if (image.file != nullptr && image.file != INVALID_HANDLE_VALUE) {
    CloseHandle(image.file);
  }
  image.file = nullptr;
  image.fileOpen = false;
}

// ---- the records on file ----

void store32(BYTE* p, int32_t v, bool bigEndian) {
  if (bigEndian) {
    vel::storeBE32(p, static_cast<uint32_t>(v));
  } else {
    vel::storeLE32(p, static_cast<uint32_t>(v));
  }
}

int32_t load32(const BYTE* p, bool bigEndian) {
  return static_cast<int32_t>(bigEndian ? vel::loadBE32(p) : vel::loadLE32(p));
}

// The two-byte magic comes first, then eleven 32-bit fields without padding at bytes 2, 6 and so
// on up to 42, so the last one ends at byte 46.
void encodeHeader(const ImageFileHeader& h, BYTE out[kImageFileHeaderSize], bool bigEndian) {
  if (bigEndian) {
    vel::storeBE16(out, kImageFileMagic);
  } else {
    vel::storeLE16(out, kImageFileMagic);
  }
  // The order here is the file format and must stay the same as in decodeHeader.
  const int32_t fields[11] = {h.width,      h.height,         h.type,           h.components,
                              h.descriptorOffset, h.layout, h.dataOffset, h.userDataLength,
                              h.userDataOffset,   h.tagCount, h.tagOffset};
  for (int i = 0; i < 11; ++i) {
    store32(out + 2 + 4 * i, fields[i], bigEndian);
  }
}

void decodeHeader(const BYTE in[kImageFileHeaderSize], bool bigEndian, ImageFileHeader& h) {
  int32_t* fields[11] = {&h.width,      &h.height,         &h.type,           &h.components,
                         &h.descriptorOffset, &h.layout, &h.dataOffset, &h.userDataLength,
                         &h.userDataOffset,   &h.tagCount, &h.tagOffset};
  for (int i = 0; i < 11; ++i) {
    *fields[i] = load32(in + 2 + 4 * i, bigEndian);
  }
  // Memory holds the plain magic whichever byte order the file had; the order itself is kept in
  // the image's bigEndian.
  h.magic = kImageFileMagic;
}

// Five 32-bit values per component, in the order in which ImageFileOpen reads them back.
std::vector<BYTE> encodeDescriptors(const std::vector<ImageComponent>& d, bool bigEndian) {
  std::vector<BYTE> out(d.size() * kImageFileDescriptorSize);
  for (size_t i = 0; i < d.size(); ++i) {
    BYTE* p = out.data() + i * kImageFileDescriptorSize;
    store32(p, d[i].levels, bigEndian);
    store32(p + 4, d[i].xResolution, bigEndian);
    store32(p + 8, d[i].yResolution, bigEndian);
    store32(p + 12, d[i].kind, bigEndian);
    store32(p + 16, d[i].fifth, bigEndian);
  }
  return out;
}

std::vector<BYTE> encodeTags(const std::vector<uint32_t>& tags, bool bigEndian) {
  std::vector<BYTE> out(tags.size() * 4);
  for (size_t i = 0; i < tags.size(); ++i) {
    store32(out.data() + 4 * i, static_cast<int32_t>(tags[i]), bigEndian);
  }
  return out;
}

// Offsets of a file written from this image: descriptors, user data, tags, data.
void setOffsets(ImageFileHeader& h) {
  // Sections follow each other without gaps. With 10 bytes of user data and 2 tags, the tags start
  // 10 bytes and the raster data 18 bytes after the descriptors. An absent section gets offset 0.
  const int32_t descriptors = kImageFileHeaderSize + kImageFileDescriptorSize * h.components;
  h.descriptorOffset = kImageFileHeaderSize;
  h.userDataOffset = h.userDataLength > 0 ? descriptors : 0;
  h.tagOffset = h.tagCount > 0 ? descriptors + h.userDataLength : 0;
  h.dataOffset = descriptors + h.userDataLength + 4 * h.tagCount;
}

// Only the header is placed by offset and the rest is appended, so the order of writes must match
// setOffsets. On success the file position is where the raster data begins.
bool writeFront(HANDLE file, const ImageFile& image, bool bigEndian) {
  BYTE header[kImageFileHeaderSize];
  encodeHeader(image.header, header, bigEndian);
  const std::vector<BYTE> descriptors = encodeDescriptors(image.descriptors, bigEndian);
  const std::vector<BYTE> tags = encodeTags(image.tags, bigEndian);
  return writeAt(file, 0, header, sizeof header) && writeAll(file, descriptors.data(), descriptors.size()) &&
         writeAll(file, image.userData.data(), image.userData.size()) && writeAll(file, tags.data(), tags.size());
}

// ---- geometry ----

// The derived geometry, the page buffer and the line pointers. False for a
// geometry the format cannot hold or this library will not.
bool computeLayout(ImageFile& im, int32_t rowsPerPage, bool withSnapshot) {
  const ImageFileHeader& h = im.header;
  const int32_t n = h.components;
  // The descriptor count must equal the component count, because the loops below index one by the
  // other. A false return can leave the image partly filled in, so callers free it.
  if (h.width < 1 || h.width > kImageMaxSide || h.height < 1 || h.height > kImageMaxSide || n < 1 ||
      n > kImageMaxComponents || static_cast<int32_t>(im.descriptors.size()) != n ||
      h.layout < kImageLayoutBitPlanes || h.layout > kImageLayoutPackedPixels) {
    return false;
  }
  // minY starts above the highest allowed resolution so that the first component replaces it.
  int32_t maxX = 0, maxY = 0, minY = kImageMaxResolution + 1, pixelBits = 0;
  im.bitsPerSample.assign(size_t(n), 0);
  for (int32_t c = 0; c < n; ++c) {
    const ImageComponent& d = im.descriptors[size_t(c)];
    if (d.levels < 1 || d.levels > kImageMaxLevels || d.xResolution < 1 || d.xResolution > kImageMaxResolution ||
        d.yResolution < 1 || d.yResolution > kImageMaxResolution) {
      return false;
    }
    im.bitsPerSample[size_t(c)] = ImageBitsPerSample(d.levels);
    pixelBits += im.bitsPerSample[size_t(c)];
    maxX = std::max(maxX, d.xResolution);
    maxY = std::max(maxY, d.yResolution);
    minY = std::min(minY, d.yResolution);
  }
  im.maxXResolution = maxX;
  im.maxYResolution = maxY;
  im.linesPerUnit.assign(size_t(n), 1);
  im.planesPerLine.assign(size_t(n), 1);
  im.planeRowBytes.assign(size_t(n), 0);
  im.shift.assign(size_t(n), 0);
  im.mask.assign(size_t(n), 0);
  int64_t rowBytes = 0;
  // Packed pixels hold one sample of each component side by side, so all components must share one
  // resolution and together fit 32 bits.
  if (h.layout == kImageLayoutPackedPixels) {
    for (const ImageComponent& d : im.descriptors) {
      if (d.xResolution != im.descriptors[0].xResolution || d.yResolution != im.descriptors[0].yResolution) {
        return false;
      }
    }
    if (pixelBits > 32) {
      return false;
    }
    // The pixel grows to the next of 1, 4, 8, 16 or 32 bits: three 8-bit components need 24 and
    // get 32.
    pixelBits = pixelBits == 1 ? 1 : pixelBits <= 4 ? 4 : pixelBits <= 8 ? 8 : pixelBits <= 16 ? 16 : 32;
    im.pixelBits = pixelBits;
    im.verticalRatio = 1;
    im.rowUnits = h.height;
    rowBytes = pad4((int64_t{h.width} * pixelBits + 7) / 8);
    int32_t placed = 0;
    // Places the last component in the lowest bits and works upwards. Three 8-bit components get
    // shifts 16, 8 and 0 and masks 0xFF0000, 0xFF00 and 0xFF.
    for (int32_t c = n - 1; c >= 0; --c) {
      const int32_t bits = im.bitsPerSample[size_t(c)];
      im.shift[size_t(c)] = placed;
      im.mask[size_t(c)] = static_cast<uint32_t>(((uint64_t{1} << bits) - 1) << placed);
      placed += bits;
      im.planeRowBytes[size_t(c)] = static_cast<int32_t>(rowBytes);
    }
  } else {
    im.pixelBits = 0;
    // A row unit is the smallest group of rows holding whole lines of each component. With 600 and
    // 300 lines the ratio is 2, so 100 rows make 50 units, each with two lines of the finer
    // component and one of the coarser.
    im.verticalRatio = maxY / minY;
    im.rowUnits = h.height / im.verticalRatio;
    for (int32_t c = 0; c < n; ++c) {
      const ImageComponent& d = im.descriptors[size_t(c)];
      // The width at this component's own resolution, rounded up: 101 pixels at 300 against a
      // maximum of 600 give 51 samples.
      const int64_t scaled = (int64_t{h.width} * d.xResolution + maxX - 1) / maxX;
      const int32_t bits = im.bitsPerSample[size_t(c)];
      im.linesPerUnit[size_t(c)] = d.yResolution / minY;
      im.planesPerLine[size_t(c)] = h.layout == kImageLayoutBitPlanes ? bits : 1;
      // Bit planes store one padded line per bit, the other layout one line of adjacent samples.
      // Ten 8-bit samples take 8 planes of 4 bytes in the first case and one line of 12 bytes in
      // the second.
      const int64_t plane = h.layout == kImageLayoutBitPlanes ? pad4((scaled + 7) / 8) : pad4((scaled * bits + 7) / 8);
      im.planeRowBytes[size_t(c)] = static_cast<int32_t>(plane);
      rowBytes += plane * im.linesPerUnit[size_t(c)] * im.planesPerLine[size_t(c)];
    }
  }
  // Refuses an image too low for one unit, such as one row at ratio 2, and keeps rowBytes within
  // 32 bits before it is narrowed below.
  if (im.rowUnits < 1 || rowBytes < 1 || rowBytes > INT32_MAX || int64_t{im.rowUnits} * rowBytes > kMaxDataBytes) {
    return false;
  }
  im.rowBytes = static_cast<int32_t>(rowBytes);
  // Zero, a negative number or more than the image has all mean one page that holds the whole
  // image.
  im.rowsPerPage = rowsPerPage <= 0 || rowsPerPage > im.rowUnits ? im.rowUnits : rowsPerPage;
  const int64_t pageBytes = int64_t{im.rowsPerPage} * im.rowBytes;
  if (pageBytes > kImageMaxPageBytes) {
    return false;
  }
  try {
    im.page.assign(size_t(pageBytes), 0);
    // Only images that may be changed and do not fit one page need a snapshot. An empty one tells
    // writeBackPage that there is nothing to write.
    if (withSnapshot && im.rowsPerPage < im.rowUnits) {
      im.snapshot.assign(size_t(pageBytes), 0);
    }
    im.linePointers.clear();
    if (h.layout == kImageLayoutPackedPixels) {
      // All components start at the same byte; shift and mask tell them apart.
      im.linePointers.assign(size_t(n), im.page.data());
    } else {
      // The order component, line, plane must match the index computed in ImageFileRowPointer. The
      // pointers lead into the page buffer, so later code must refill that buffer in place and not
      // resize it.
      BYTE* at = im.page.data();
      for (int32_t c = 0; c < n; ++c) {
        for (int32_t l = 0; l < im.linesPerUnit[size_t(c)]; ++l) {
          for (int32_t p = 0; p < im.planesPerLine[size_t(c)]; ++p) {
            im.linePointers.push_back(at);
            at += im.planeRowBytes[size_t(c)];
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  im.firstUnit = 0;
  return true;
}

size_t pageBytes(const ImageFile& im) { return im.page.size(); }
int64_t unitOffset(const ImageFile& im, int32_t unit) {
  // Units lie one after another from dataOffset. The sum is made in 64 bits because the raster
  // data may be larger than 32 bits can address.
  return int64_t{im.header.dataOffset} + int64_t{unit} * im.rowBytes;
}

bool writeBackPage(ImageFile& im) {
  // Callers change rows through bare pointers, so no flag records a change; comparing the page
  // with its snapshot finds it.
  if (!im.fileOpen || im.snapshot.empty() || im.page == im.snapshot) {
    return true;
  }
  if (!writeAt(im.file, unitOffset(im, im.firstUnit), im.page.data(), pageBytes(im))) {
    return false;
  }
  // Updated only after a successful write, so a failed page still differs and is tried again.
  im.snapshot = im.page;
  return true;
}

} // namespace

// The smallest number of bits that can count the levels, at least 1: 2 levels give 1, 3 give 2,
// 256 give 8 and 257 give 9. The 64-bit shift avoids overflow for large counts.
int32_t ImageBitsPerSample(int32_t levels) {
  int32_t bits = 1;
  while (levels > 2 && (int64_t{1} << bits) < levels) {
    ++bits;
  }
  return bits;
}

// On success the caller owns the open handle and must also delete the file. On failure the handle
// is null and the name is left untouched.
BOOL MakeTempFileName(const char* directory, const char* extension, std::string* name, HANDLE* file) {
  if (name == nullptr || file == nullptr) {
    return FALSE;
  }
  *file = nullptr;
  const std::string folder = directory != nullptr ? std::string(directory) : vel::platform::tempFolder().string();
  for (int i = 0; i < kTempNames; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", i);
    const std::string candidate = JoinPath(folder, std::string("~IPP") + number, extension != nullptr ? extension : "tmp");
    // Exclusive creation: a name someone else takes meanwhile is never shared.
    HANDLE h = CreateFileA(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      *name = candidate;
      *file = h;
      return TRUE;
    }
    // Only a taken name leads on to the next number. Any other error, such as a missing folder,
    // ends the search at once.
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return FALSE;
    }
  }
  return FALSE;
}

std::string JoinPath(const std::string& directory, const std::string& name, const std::string& extension) {
  std::string out = directory;
  if (!out.empty() && out.back() != '\\' && out.back() != '/') {
    // The separator follows the first character of the directory: one that starts with a slash
    // gets a slash, any other a backslash. An empty directory gets none.
    out += out.front() == '/' ? '/' : '\\';
  }
  out += name;
  if (!extension.empty()) {
    // Accepts the extension with or without its dot, so "tmp" and ".tmp" give the same name.
    if (extension.front() != '.') {
      out += '.';
    }
    out += extension;
  }
  return out;
}

BOOL CopyFileByName(const char* source, const char* destination) {
  HANDLE in = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    return FALSE;
  }
  HANDLE out = CreateFileA(destination, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // If the destination cannot be created the loop is skipped, but the source is still closed
  // below.
  bool ok = out != INVALID_HANDLE_VALUE;
  std::vector<BYTE> piece(kCopyPiece);
  while (ok) {
    DWORD done = 0;
    if (!ReadFile(in, piece.data(), kCopyPiece, &done, nullptr)) {
      ok = false;
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (done == 0) {
      break;
    }
    ok = writeAll(out, piece.data(), done);
  }
  CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) {
    CloseHandle(out);
  }
  return ok ? TRUE : FALSE;
}

BOOL DeleteFileByName(const char* name) { return name != nullptr && DeleteFileA(name) ? TRUE : FALSE; }

// Builds a zeroed image that the caller releases with ImageFileFree. If all units fit one page it
// lives in memory alone; otherwise a temporary file holds the units outside the current page. Null
// means bad arguments, no memory or a failed file.
ImageFile* ImageFileCreate(int32_t width, int32_t height, int32_t layout, int32_t type, int32_t components,
                           const ImageComponent* descriptors, int32_t userDataLength, const BYTE* userData,
                           int32_t rowsPerPage, int32_t tagCount, const uint32_t* tags) {
  const bool known = type >= 1 && type <= 5;
  // For types 1 to 5 the table overrides the caller's component count, so a descriptor array must
  // have that many entries.
  const int32_t n = known ? kTypes[type].components : components;
  if (n < 1 || n > kImageMaxComponents || userDataLength < 0 || userDataLength > kImageMaxUserData ||
      (userDataLength > 0 && userData == nullptr) || tagCount < 0 || tagCount > kImageMaxTags ||
      (tagCount > 0 && tags == nullptr)) {
    return nullptr;
  }
  auto* im = new (std::nothrow) ImageFile;
  if (im == nullptr) {
    return nullptr;
  }
  try {
    im->header.width = width;
    im->header.height = height;
    im->header.type = type;
    im->header.layout = layout;
    im->header.components = n;
    im->header.userDataLength = userDataLength;
    im->header.tagCount = tagCount;
    im->tags.assign(tags, tags + tagCount);
    for (int32_t c = 0; c < n; ++c) {
      if (descriptors != nullptr) {
        im->descriptors.push_back(descriptors[c]);
      } else {
        ImageComponent d;
        // The table has only four kinds per type, hence the limit on c.
        d.kind = known && c < 4 ? kTypes[type].kinds[c] : 0;
        im->descriptors.push_back(d);
      }
    }
    im->userData.assign(userData, userData + userDataLength);
  } catch (const std::bad_alloc&) {
    delete im;
    return nullptr;
  }
  setOffsets(im->header);
  if (!computeLayout(*im, rowsPerPage, true)) {
    delete im;
    return nullptr;
  }
  if (im->rowsPerPage >= im->rowUnits) {
    return im;
  }
  if (!MakeTempFileName(nullptr, "tmp", &im->fileName, &im->file)) {
    delete im;
    return nullptr;
  }
  // Set only once the file exists, because ImageFileFree deletes the named file of a temporary
  // image.
  im->temporary = true;
  im->fileOpen = true;
  bool ok = writeFront(im->file, *im, false);
  // Fills the file with whole zero pages, so any page can be read back before it was ever written.
  // Ten units in pages of four take three writes and leave room for twelve.
  for (int32_t unit = 0; ok && unit < im->rowUnits; unit += im->rowsPerPage) {
    ok = writeAll(im->file, im->page.data(), pageBytes(*im));
  }
  if (!ok) {
    ImageFileFree(im);
    return nullptr;
  }
  return im;
}

// The file is opened for reading only, so changes to a page of a paged image are not kept when the
// page turns.
ImageFile* ImageFileOpen(const char* fileName, int32_t rowsPerPage) {
  if (fileName == nullptr) {
    return nullptr;
  }
  HANDLE file = CreateFileA(fileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  auto* im = new (std::nothrow) ImageFile;
  if (im == nullptr) {
    CloseHandle(file);
    return nullptr;
  }
  im->file = file;
  im->fileOpen = true;
  im->fileName = fileName;
  auto fail = [&] {
    ImageFileFree(im);
    return nullptr;
  };
  const int64_t size = sizeOf(file);
  BYTE header[kImageFileHeaderSize];
  if (size < kImageFileHeaderSize || readAt(file, 0, header, sizeof header) != sizeof header) {
    return fail();
  }
  // Read as little-endian, so finding the swapped magic means that the file is big-endian.
  const WORD magic = vel::loadLE16(header);
  if (magic != kImageFileMagic && magic != kImageFileMagicSwapped) {
    return fail();
  }
  im->bigEndian = magic == kImageFileMagicSwapped;
  ImageFileHeader& h = im->header;
  decodeHeader(header, im->bigEndian, h);
  // Every count and offset against the limits and the file, in 64 bits.
  auto inFile = [&](int64_t offset, int64_t bytes) { return offset >= 0 && bytes >= 0 && offset + bytes <= size; };
  // These checks must come before the buffers below are sized, because the counts come straight
  // from the file.
  if (h.components < 1 || h.components > kImageMaxComponents ||
      !inFile(h.descriptorOffset, int64_t{kImageFileDescriptorSize} * h.components) || h.userDataLength < 0 ||
      h.userDataLength > kImageMaxUserData || (h.userDataLength > 0 && !inFile(h.userDataOffset, h.userDataLength)) ||
      h.tagCount < 0 || h.tagCount > kImageMaxTags || (h.tagCount > 0 && !inFile(h.tagOffset, int64_t{4} * h.tagCount))) {
    return fail();
  }
  try {
    std::vector<BYTE> raw(size_t(kImageFileDescriptorSize) * size_t(h.components));
    if (readAt(file, h.descriptorOffset, raw.data(), raw.size()) != raw.size()) {
      return fail();
    }
    for (int32_t c = 0; c < h.components; ++c) {
      const BYTE* p = raw.data() + size_t(c) * kImageFileDescriptorSize;
      im->descriptors.push_back({load32(p, im->bigEndian), load32(p + 4, im->bigEndian), load32(p + 8, im->bigEndian),
                                 load32(p + 12, im->bigEndian), load32(p + 16, im->bigEndian)});
    }
    // The size of the raster data is known only after the layout is computed, so its range is
    // checked here and not with the others.
    if (!computeLayout(*im, rowsPerPage, false) || !inFile(h.dataOffset, int64_t{im->rowUnits} * im->rowBytes)) {
      return fail();
    }
    im->userData.resize(size_t(h.userDataLength));
    if (h.userDataLength > 0 && readAt(file, h.userDataOffset, im->userData.data(), im->userData.size()) !=
                                    im->userData.size()) {
      return fail();
    }
    raw.resize(size_t(4) * size_t(h.tagCount));
    if (h.tagCount > 0 && readAt(file, h.tagOffset, raw.data(), raw.size()) != raw.size()) {
      return fail();
    }
    for (int32_t i = 0; i < h.tagCount; ++i) {
      im->tags.push_back(static_cast<uint32_t>(load32(raw.data() + 4 * size_t(i), im->bigEndian)));
    }
  } catch (const std::bad_alloc&) {
    return fail();
  }
  const size_t first = size_t(std::min(im->rowsPerPage, im->rowUnits)) * size_t(im->rowBytes);
  if (readAt(file, h.dataOffset, im->page.data(), first) != first) {
    return fail();
  }
  // With the whole image in the page the file is no longer needed. From here row access and saving
  // work from memory.
  if (im->rowsPerPage >= im->rowUnits) {
    closeFile(*im);
  }
  return im;
}

// Returns the start of one line of one plane, loading another page if needed, or null for an index
// out of range or a failed transfer. The pointer addresses the shared page buffer, so once a later
// call turns the page it shows other rows.
BYTE* ImageFileRowPointer(ImageFile* image, int32_t unit, int32_t component, int32_t line, int32_t plane) {
  if (image == nullptr || unit < 0 || unit >= image->rowUnits || component < 0 ||
      component >= image->header.components || line < 0 || line >= image->linesPerUnit[size_t(component)] ||
      plane < 0 || plane >= image->planesPerLine[size_t(component)]) {
    return nullptr;
  }
  // A new page starts at the unit asked for, not at a multiple of the page size: with four units
  // per page, asking for unit 6 loads units 6 to 9.
  if (image->fileOpen && (unit < image->firstUnit || unit >= image->firstUnit + image->rowsPerPage)) {
    // Changes must reach the file before the buffer is overwritten.
    if (!writeBackPage(*image)) {
      return nullptr;
    }
    // Units past the end of the image (the last page's tail) keep what they held.
    const size_t wanted = size_t(std::min(image->rowsPerPage, image->rowUnits - unit)) * size_t(image->rowBytes);
    if (readAt(image->file, unitOffset(*image, unit), image->page.data(), wanted) != wanted) {
      return nullptr;
    }
    image->firstUnit = unit;
    // The snapshot must equal the fresh page, or the next turn would take the newly read data for
    // a change.
    if (!image->snapshot.empty()) {
      image->snapshot = image->page;
    }
  }
  size_t index = 0;
  if (image->header.layout != kImageLayoutPackedPixels) {
    for (int32_t c = 0; c < component; ++c) {
      index += size_t(image->linesPerUnit[size_t(c)]) * size_t(image->planesPerLine[size_t(c)]);
    }
    index += size_t(line) * size_t(image->planesPerLine[size_t(component)]) + size_t(plane);
  }
  // The stored pointers belong to the first unit of the page; later units lie rowBytes apart.
  return image->linePointers[index] + size_t(unit - image->firstUnit) * size_t(image->rowBytes);
}

BYTE* ImageFilePixelRow(ImageFile* image, int32_t row, int32_t component, int32_t plane) {
  if (image == nullptr || row < 0 || component < 0 || component >= image->header.components) {
    return nullptr;
  }
  const int32_t ratio = image->verticalRatio;
  const int32_t line = image->linesPerUnit[size_t(component)] * (row % ratio) / ratio;
  return ImageFileRowPointer(image, row / ratio, component, line, plane);
}

int32_t ImageFileSaveAs(ImageFile* image, const char* fileName) {
  if (image == nullptr || fileName == nullptr) {
    return 0;
  }
  if (image->fileOpen) {
    if (image->temporary) {
      // The tags in memory may have changed since the file was written, so they are stored again
      // along with the current page before copying. Little-endian matches what ImageFileCreate
      // wrote.
      const std::vector<BYTE> tags = encodeTags(image->tags, false);
      if ((image->header.tagCount > 0 && !writeAt(image->file, image->header.tagOffset, tags.data(), tags.size())) ||
          !writeBackPage(*image)) {
        return 0;
      }
    }
    // The file behind the image, piece by piece, up to the image's last row
    // (a temporary file holds whole pages).
    HANDLE out = CreateFileA(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
      return 0;
    }
    // With ten units in pages of four the temporary file holds twelve, and the copy stops after
    // the tenth. A size of -1 from sizeOf survives the minimum and fails the test below.
    const int64_t size = std::min(sizeOf(image->file), unitOffset(*image, image->rowUnits));
    bool ok = size >= 0;
    std::vector<BYTE> piece(kCopyPiece);
    for (int64_t at = 0; ok && at < size; at += kCopyPiece) {
      const size_t want = size_t(std::min<int64_t>(kCopyPiece, size - at));
      ok = readAt(image->file, at, piece.data(), want) == want && writeAll(out, piece.data(), want);
    }
    CloseHandle(out);
    return ok ? 1 : 0;
  }
  HANDLE out = CreateFileA(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    return 0;
  }
  // An opened file may have had its sections elsewhere, so the offsets are set anew to match the
  // order in which writeFront writes.
  setOffsets(image->header);
  // Header, descriptors and tags keep the byte order the image came with; the raster bytes are
  // written as they stand.
  const bool ok = writeFront(out, *image, image->bigEndian) &&
                  writeAll(out, image->page.data(), size_t(image->rowUnits) * size_t(image->rowBytes));
  CloseHandle(out);
  return ok ? 1 : 0;
}

void ImageFileFree(ImageFile* image) {
  if (image == nullptr) {
    return;
  }
  // The handle is closed before the delete, since a file that is still open may refuse to be
  // deleted.
  closeFile(*image);
  if (image->temporary && !image->fileName.empty()) {
    DeleteFileByName(image->fileName.c_str());
  }
  delete image;
}

int32_t ImageFileHandle::Create(int32_t width, int32_t height, int32_t layout, int32_t type, int32_t components,
                                const ImageComponent* descriptors, int32_t userDataLength, const BYTE* userData,
                                int32_t rowsPerPage, int32_t tagCount, const uint32_t* tags) {
  // The old image goes first, whether or not the new one can be made, so a failed call leaves the
  // handle empty and earlier row pointers are no longer valid.
  Close();
  m_image = ImageFileCreate(width, height, layout, type, components, descriptors, userDataLength, userData,
                            rowsPerPage, tagCount, tags);
  return m_image != nullptr ? 1 : 0;
}

int32_t ImageFileHandle::Open(const WCHAR* fileName, int32_t rowsPerPage) {
  // As with Create, the old image is released even when the new name is null or the file cannot be
  // opened.
  Close();
  if (fileName == nullptr) {
    return 0;
  }
  m_image = ImageFileOpen(vel::platform::narrowUtf8(fileName).c_str(), rowsPerPage);
  return m_image != nullptr ? 1 : 0;
}

int32_t ImageFileHandle::SaveAs(const WCHAR* fileName) {
  return m_image != nullptr && fileName != nullptr
             ? ImageFileSaveAs(m_image, vel::platform::narrowUtf8(fileName).c_str())
             : 0;
}

// Can be repeated: ImageFileFree accepts null, and clearing the pointer prevents a second delete.
void ImageFileHandle::Close() {
  ImageFileFree(m_image);
  m_image = nullptr;
}
