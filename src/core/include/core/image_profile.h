// The image profile: a diagnostic recorder of the raster renderer. When the
// settings switch it on, it records the bands and output rows of each page at
// up to four points of the pipeline - bands as they reach the renderer
// (stage 1), bands as they go to halftoning (2), rows as the halftoning engine
// returns them (4), rows as they go to the encapsulator (8) - and writes each
// recording as an image file (core/image_file.h) named prefix + page number
// + ".ipp" in the profile folder.
//
// Settings, read once per renderer from section "Common" of velpanel.INI:
// "ImageProfile" (word, nonzero: on), "IPP_Path" (the folder; resolved inside
// the state folder's "profile" subfolder, backslashes as separators: "C:\"
// is that folder itself; a path that leaves it or passes a symbolic link is
// refused with a message to the monitor and nothing is recorded),
// "IPP_FrontEnd", "IPP_PreHalftone", "IPP_PostHalftone", "IPP_PreEncapsulate"
// (words). Without "IPP_Path" (or with an empty one) every stage is off.
//
// Nothing here fails a job: a capture that cannot be made or written is
// dropped silently. One per renderer, on the job's thread.
#pragma once

#include "core/image_file.h"
#include "halftone/ht_types.h"
#include "platform/win_types.h"

#include <filesystem>
#include <memory>
#include <vector>

struct BITMAP_OBJ;

enum ImageProfileStage : WORD {
  kProfileFrontEnd = 1,
  kProfilePreHalftone = 2,
  kProfilePostHalftone = 4,
  kProfilePreEncapsulate = 8,
};

// Bands of BITMAP_OBJ into an image of layout 2, 14 inches high, one row
// per page over a temporary file.
class BandCapture {
public:
  enum State : WORD { kEmpty = 0, kRecording = 2 };
  // 1 bit: type 1 at 600 dpi; one plane of more bits: type 5 with the page
  // palette (256 entries) as tags; three planes: type 2. False when no image
  // could be made.
  bool CreateFromBitmap(BITMAP_OBJ* bitmap, const DWORD* palette);
  // Records every row of the band (inverted bit by bit for type 1 when
  // asked); nothing when the band would reach the image's height.
  void AppendBand(BITMAP_OBJ* bitmap, bool invert);
  // Saves the rows recorded under `fileName` (a host path). 1 when written.
  int32_t Finish(const std::string& fileName);
  WORD State() const { return m_state; }
  int32_t Rows() const { return m_rows; }

private:
  WORD m_state = kEmpty;
  ImageFileHandle m_image;
  int32_t m_rows = 0;
};

// Output rows of THTRaster into an image of layout 1 (bit planes), one
// component per dye, one row unit per page over a temporary file.
class RasterCapture {
public:
  enum State : WORD { kEmpty = 0, kReading = 1, kRecording = 2 };
  bool CreateFromRaster(const THTRaster* raster);
  void AppendRaster(const THTRaster* raster);
  int32_t Finish(const std::string& fileName);
  WORD State() const { return m_state; }
  int32_t Rows() const { return m_rows; }
  // The raster plane indexes of each component's lines and planes.
  const std::vector<std::vector<int32_t>>& PlaneMap() const { return m_planeMap; }
  ImageFile* Image() const { return m_image.Image(); }

  // Reading back a capture file, one row unit per page (state reading).
  // False when it does not open or a component is not an ink.
  bool OpenCapture(const std::string& fileName);
  // A raster of the file's dyes (dye types 1, 3, 5, 7 for black, cyan,
  // magenta, yellow; the lowest resolutions as base) with one plane buffer
  // per component line and plane, owned by the capture. NULL unless reading.
  THTRaster* ReadingRaster() { return m_state == kReading ? &m_reading : nullptr; }
  // Copies the next row unit into `raster`'s planes; false past the last.
  bool ReadRaster(THTRaster* raster);

private:
  WORD m_state = kEmpty;
  ImageFileHandle m_image;
  int32_t m_rows = 0;
  std::vector<std::vector<int32_t>> m_planeMap;
  std::vector<THTDye> m_dyes;
  std::vector<THTPlane> m_planes;
  std::vector<BYTE> m_planeData;
  THTRaster m_reading{};
};

class ImageProfileCapture {
public:
  // Clears everything and reads the settings.
  ImageProfileCapture();
  ~ImageProfileCapture();
  ImageProfileCapture(const ImageProfileCapture&) = delete;
  ImageProfileCapture& operator=(const ImageProfileCapture&) = delete;

  // A new page: page number + 1 and the captures of the enabled stages.
  void SetUp(BITMAP_OBJ* blackBand, BITMAP_OBJ* blackLayer, BITMAP_OBJ* colourBand, const DWORD* palette);
  void CaptureFrontEnd(BITMAP_OBJ* blackBand, BITMAP_OBJ* colourBand);
  void CapturePreHalftone(BITMAP_OBJ* blackBand, BITMAP_OBJ* blackLayer, BITMAP_OBJ* colourBand);
  void CapturePostHalftone(const THTRaster* raster);
  void CapturePreEncapsulate(const THTRaster* raster);
  // Saves every capture of the page in slot order and deletes it.
  void EndPage();
  void Release() {}

  bool Enabled() const { return m_enabled != 0; }
  WORD Stages() const { return m_stages; }
  WORD Page() const { return m_page; }
  const std::filesystem::path& Folder() const { return m_folder; }
  // The file of a slot (1..7) for the current page.
  std::string FileName(int slot) const;

private:
  WORD m_enabled = 0;
  std::filesystem::path m_folder; // resolved IPP_Path
  WORD m_stages = 0;
  WORD m_page = 0;
  std::unique_ptr<BandCapture> m_bands[5];    // slots 1..5
  std::unique_ptr<RasterCapture> m_rasters[2]; // slots 6, 7
};
