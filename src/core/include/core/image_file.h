// The image file: the core's container for multi-component raster images of
// any size. A file is a 46-byte header, 20-byte component descriptors, opaque
// user data and a list of 32-bit tags, followed by the pixel rows in row
// units. An image lives wholly in memory, or in a file of which only a page
// of row units is held in memory and exchanged on access.
//
// Numbers are little-endian; a file whose magic reads 0xCDAB is big-endian
// and is swapped field by field (pixel data are bytes). Every size, count and
// offset read from a file is checked against the file's length and against
// the limits below before use; a file that fails any check does not open.
//
// File names are the system's paths (platform/files.h: a POSIX absolute path
// as it stands, any other path inside the state folder). Temporary files are
// created exclusively ("~IPP0000.tmp" upwards) in the state folder's private
// temporary folder. Not thread-safe: an image belongs to one thread.
#pragma once

#include "platform/win_types.h"

#include <string>
#include <vector>

inline constexpr WORD kImageFileMagic = 0xABCD;
inline constexpr WORD kImageFileMagicSwapped = 0xCDAB;
inline constexpr int kImageFileHeaderSize = 46;
inline constexpr int kImageFileDescriptorSize = 20;

// Limits of what an image may be (a file asking for more does not open).
inline constexpr int32_t kImageMaxSide = 1 << 20;          // pixels or rows
inline constexpr int32_t kImageMaxComponents = 32;
inline constexpr int32_t kImageMaxLevels = 1 << 16;        // 16 bits a sample
inline constexpr int32_t kImageMaxResolution = 0xFFFF;     // dpi
inline constexpr int32_t kImageMaxUserData = 1 << 24;      // bytes
inline constexpr int32_t kImageMaxTags = 1 << 20;
inline constexpr int64_t kImageMaxPageBytes = int64_t{1} << 30; // page buffer in memory

enum ImageLayout : int32_t {
  kImageLayoutBitPlanes = 1,
  kImageLayoutPackedComponents = 2,
  kImageLayoutPackedPixels = 3,
};

enum ImageComponentKind : int32_t {
  kImageKindRed = 1,
  kImageKindGreen = 2,
  kImageKindBlue = 3,
  kImageKindBlack = 4,
  kImageKindCyan = 5,
  kImageKindMagenta = 6,
  kImageKindYellow = 7,
  kImageKindPaletteIndex = 8,
};

// The header in host order.
struct ImageFileHeader {
  WORD magic = kImageFileMagic;
  int32_t width = 0;  // pixels at the highest horizontal resolution
  int32_t height = 0; // rows at the highest vertical resolution
  int32_t type = 0;
  int32_t components = 0;
  int32_t descriptorOffset = kImageFileHeaderSize;
  int32_t layout = 0;
  int32_t dataOffset = 0;
  int32_t userDataLength = 0;
  int32_t userDataOffset = 0; // 0 without user data
  int32_t tagCount = 0;
  int32_t tagOffset = 0; // 0 without tags
};

struct ImageComponent {
  int32_t levels = 2; // 2 = one bit
  int32_t xResolution = 300;
  int32_t yResolution = 300;
  int32_t kind = 0;
  int32_t fifth = 100; // written as 100, not interpreted
};

struct ImageFile {
  ImageFileHeader header;
  std::vector<ImageComponent> descriptors;
  std::vector<BYTE*> linePointers; // per plane row of a unit (layout 3: per component)
  std::vector<BYTE> page;          // the row units held, rowsPerPage x rowBytes
  std::vector<BYTE> snapshot;      // the page as read (paged images made here)
  std::vector<BYTE> userData;
  std::vector<uint32_t> tags;
  std::string fileName; // the system path of the file behind a paged image
  bool temporary = false;
  bool fileOpen = false;
  HANDLE file = nullptr;
  bool bigEndian = false; // came from a big-endian file
  int32_t firstUnit = 0;
  int32_t rowsPerPage = 0;
  int32_t maxXResolution = 0;
  int32_t maxYResolution = 0;
  int32_t verticalRatio = 1;
  int32_t rowUnits = 0;
  int32_t rowBytes = 0;
  int32_t pixelBits = 0; // layout 3
  std::vector<int32_t> linesPerUnit;
  std::vector<int32_t> bitsPerSample;
  std::vector<int32_t> planesPerLine;
  std::vector<int32_t> planeRowBytes;
  std::vector<int32_t> shift; // layout 3
  std::vector<uint32_t> mask; // layout 3
};

// Bits of one sample of a component with this many levels: 1 for 2 levels
// or fewer, else the smallest n with 2^n >= levels.
int32_t ImageBitsPerSample(int32_t levels);

// A new image, or NULL (bad arguments, no memory, or the temporary file could
// not be made and filled). Types 1 to 5 set their component count; other
// types take `components`. Without descriptors each component is 2 levels,
// 300 x 300 dpi, the type's default kind. rowsPerPage <= 0 or >= the row
// units keeps the image in memory; otherwise it pages over a temporary file.
ImageFile* ImageFileCreate(int32_t width, int32_t height, int32_t layout, int32_t type, int32_t components,
                           const ImageComponent* descriptors, int32_t userDataLength, const BYTE* userData,
                           int32_t rowsPerPage, int32_t tagCount, const uint32_t* tags);
// Opens a file read-only with the given rows per page (<= 0: all). NULL when
// the file is missing, malformed, truncated or asks for more than the limits.
ImageFile* ImageFileOpen(const char* fileName, int32_t rowsPerPage);
// 1 saved, 0 failed. A paged image is copied whole; an image in memory is
// written, big-endian when it came from a big-endian file.
int32_t ImageFileSaveAs(ImageFile* image, const char* fileName);
// Closes the file, deletes a temporary one, frees everything. NULL is ignored.
void ImageFileFree(ImageFile* image);

// The plane row of row unit `unit`, or NULL when the unit, component, line
// or plane is outside the image (or the page could not be read). Pages the
// unit in (writing a changed page of a temporary file back first).
BYTE* ImageFileRowPointer(ImageFile* image, int32_t unit, int32_t component, int32_t line, int32_t plane);
// The plane row of a component for row `row` at the highest vertical resolution.
BYTE* ImageFilePixelRow(ImageFile* image, int32_t row, int32_t component, int32_t plane);

// Creates a file "~IPP<nnnn>.<extension>" that did not exist, exclusively, in
// `directory` (NULL: the private temporary folder). The name goes to *name,
// the open read-write handle to *file. FALSE when all 10000 names are taken.
BOOL MakeTempFileName(const char* directory, const char* extension, std::string* name, HANDLE* file);
// directory + "\" when needed + name + "." + extension (unless it starts with
// a point).
std::string JoinPath(const std::string& directory, const std::string& name, const std::string& extension);
// Copies in 32767-byte pieces. TRUE when the whole file was copied.
BOOL CopyFileByName(const char* source, const char* destination);
BOOL DeleteFileByName(const char* name);

// The object form of the functions (wide names are converted to UTF-8).
class ImageFileHandle {
public:
  ImageFileHandle() = default;
  ~ImageFileHandle() { Close(); }
  ImageFileHandle(const ImageFileHandle&) = delete;
  ImageFileHandle& operator=(const ImageFileHandle&) = delete;

  // 1 when an image is held afterwards.
  int32_t Create(int32_t width, int32_t height, int32_t layout, int32_t type, int32_t components,
                 const ImageComponent* descriptors, int32_t userDataLength, const BYTE* userData,
                 int32_t rowsPerPage, int32_t tagCount, const uint32_t* tags);
  int32_t Open(const WCHAR* fileName, int32_t rowsPerPage);
  int32_t SaveAs(const WCHAR* fileName);
  void Close();
  // Takes over an image made elsewhere (freeing the one held).
  void Adopt(ImageFile* image) {
    Close();
    m_image = image;
  }

  ImageFile* Image() const { return m_image; }
  bool Held() const { return m_image != nullptr; }
  int32_t Width() const { return m_image->header.width; }
  int32_t Height() const { return m_image->header.height; }
  int32_t Type() const { return m_image->header.type; }
  int32_t Layout() const { return m_image->header.layout; }
  int32_t Components() const { return m_image->header.components; }
  int32_t RowUnits() const { return m_image->rowUnits; }
  int32_t VerticalRatio() const { return m_image->verticalRatio; }
  int32_t MaxXResolution() const { return m_image->maxXResolution; }
  int32_t MaxYResolution() const { return m_image->maxYResolution; }
  const ImageComponent& Component(int32_t c) const { return m_image->descriptors[size_t(c)]; }
  int32_t LinesPerUnit(int32_t c) const { return m_image->linesPerUnit[size_t(c)]; }
  int32_t PlanesPerLine(int32_t c) const { return m_image->planesPerLine[size_t(c)]; }
  int32_t PlaneRowBytes(int32_t c) const { return m_image->planeRowBytes[size_t(c)]; }
  int32_t TagCount() const { return m_image->header.tagCount; }
  uint32_t Tag(int32_t i) const { return m_image->tags[size_t(i)]; }
  BYTE* RowPointer(int32_t unit, int32_t component, int32_t line, int32_t plane) {
    return ImageFileRowPointer(m_image, unit, component, line, plane);
  }
  BYTE* PixelRow(int32_t row, int32_t component, int32_t plane) {
    return ImageFilePixelRow(m_image, row, component, plane);
  }

private:
  ImageFile* m_image = nullptr;
};
