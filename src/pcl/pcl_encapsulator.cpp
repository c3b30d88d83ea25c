// The PCL encapsulator plug-in: job life and the page slots.
#include "pcl/pcl_encapsulator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/page_scan_info.h"

namespace vel::pcl {

// The path takes a 16-bit length, so longer data goes out in pieces of at most 65535 bytes: 70000
// bytes become 65535 and then 4465. A failing piece ends the loop with its code, and the pieces
// before it have already been handed over. A length of 0 writes nothing, yet still fails when no
// path is open.
int32_t PCLDataEncapsulator::PathOutput::write(const void* bytes, size_t length) {
  // The owner's path is looked up at each call, not stored, so this object can be handed to a
  // RasterStream before OpenJob has opened a path.
  DataCommPath* path = m_owner.m_path;
  if (path == nullptr)
    return kPathErrNotOpen;
  const auto* p = static_cast<const BYTE*>(bytes);
  while (length > 0) {
    const WORD piece = static_cast<WORD>(std::min<size_t>(length, 0xFFFF));
    const int32_t rc = path->WritePath(m_owner.m_dc, p, piece, nullptr);
    if (rc < 0)
      return rc;
    p += piece;
    length -= piece;
  }
  return 0;
}

int32_t PCLDataEncapsulator::PathOutput::flush() {
  DataCommPath* path = m_owner.m_path;
  return path == nullptr ? kPathErrNotOpen : path->FlushPath(m_owner.m_dc);
}

// Errors leave through *rc: each step runs when the one before it gave no negative code. The
// object exists even after a failure, so the caller still has to delete it. The port flags are set
// before the capabilities are checked.
PCLDataEncapsulator::PCLDataEncapsulator(VPCapabilities* capabilities, const WCHAR* port,
                                         const WCHAR* printer, int32_t* rc)
    : VPDataEncapsulator(capabilities, port, printer, rc), m_capabilities(capabilities) {
  if (*rc < 0)
    return;
  keepModelName(printer);
  BOOL spooler = 0, network = 0, file = 0;
  if ((*rc = GetPathAttributes(port, &spooler, &network, &file)) < 0)
    return;
  m_network = network != 0;
  m_localPort = !network && !file;
  if (capabilities == nullptr) {
    *rc = kVPErrNoEncapsulator;
    return;
  }
  if ((*rc = capabilities->GetEncapsulatorData(&m_data)) < 0 ||
      (*rc = capabilities->FillEscapeTable(&m_escapes)) < 0)
    return;
  // The binder is made when bit 0x02 of word 1 asks for one. Elsewhere m_binder stays null, which
  // is why the other methods test it before use. Its result goes through a variable of its own, so
  // just a negative code replaces *rc.
  if (m_data.word[1] & 0x02) {
    int32_t binderRc = 0;
    m_binder = std::make_unique<DSQBinder>(capabilities, m_port, &m_events, &binderRc, m_printer);
    if (binderRc < 0)
      *rc = binderRc;
  }
}

// CloseJob closes the path, deletes it and sets the pointer to null, so after a closed job this
// deletes nothing. It frees the path of a job that was never closed.
PCLDataEncapsulator::~PCLDataEncapsulator() {
  delete m_path;
  m_path = nullptr;
}

// A non-null m_path marks a job in progress, so a second OpenJob is refused until CloseJob has
// run. That holds too when a step after the opening of the path fails: the path stays, and
// CloseJob has to remove it.
int32_t PCLDataEncapsulator::OpenJob(DeviceContext* dc, WORD collate, const WCHAR*, const WCHAR*, DWORD,
                                     const WCHAR*, DWORD) {
  if (m_path != nullptr)
    return kVPErrJobOpen;
  m_dc = dc;
  m_collate = collate;
  m_pagesCounted = 0;
  m_penCheckPending = true;
  m_raster = std::make_unique<RasterStream>(m_output, m_escapes, m_data, m_options);
  m_raster->setDotCounter(&m_dots);
  int32_t rc = 0;
  if (m_binder && (rc = m_binder->OpenJob(m_port)) < 0)
    return rc;
  if ((rc = CreateAndOpenStreamPath(dc, &m_path, m_port, m_capabilities, &m_events, m_printer)) < 0) {
    delete m_path;  // made but not opened
    m_path = nullptr;
    return rc;
  }
  if ((rc = SendReset()) < 0)
    return rc;
  // Entry 1 goes out before entry 0, and both follow the reset. A negative result from either ends
  // the opening.
  if ((m_options & 0x01) && ((rc = entry(1)) < 0 || (rc = entry(0)) < 0))
    return rc;
  if ((m_options & 0x20) && (rc = entry(2)) < 0)
    return rc;
  if (m_localPort && (m_data.word[4] & 0x10) && (m_options & 0x80)) {
    // Entry 76 carries a 16-bit job value in its last two bytes; no query
    // supplies one, so it goes out as 0.
    const uint8_t* slot = m_escapes.bytes + 76 * kEscEntrySize;
    // A table slot starts with its length, low byte first, followed by the bytes to send: 0x0A
    // 0x00 means 10 bytes. The length must be at least 2, because the last two bytes are
    // overwritten, and must fit the local copy. A slot outside these bounds is skipped and the job
    // still opens.
    const uint16_t length = static_cast<uint16_t>(slot[0] | slot[1] << 8);
    if (length >= 2 && length <= kEscEntryMaxBytes) {
      // The zeros go into a copy, so the entry in m_escapes keeps its own bytes for the next job.
      uint8_t copy[kEscEntryMaxBytes];
      std::copy(slot + 2, slot + 2 + length, copy);
      copy[length - 2] = 0;
      copy[length - 1] = 0;
      if ((rc = m_output.write(copy, length)) < 0)
        return rc;
    }
  }
  m_jobOpen = true;
  return 0;
}

// Tears the job down completely even when steps fail: keep() remembers the first error, and the
// work goes on to the release of path, raster stream and test hooks. A path or entry error takes
// precedence over the binder's result in the return value.
int32_t PCLDataEncapsulator::CloseJob(int32_t abort) {
  m_jobOpen = false;
  m_pagePosition = 0;
  int32_t first = 0;
  auto keep = [&](int32_t rc) {
    if (rc < 0 && first == 0)
      first = rc;
    return rc;
  };
  if (!abort && m_path != nullptr) {
    int32_t rc = 0;
    // Paper codes 270 and 271 get entry 37 ahead of entry 3. A failed entry stops the closing
    // entries after it, but not the teardown below.
    if (m_options & 0x40) {
      if (m_paperCode == 270 || m_paperCode == 271)
        rc = keep(entry(37));
      if (rc >= 0)
        rc = keep(entry(3));
    }
    if (rc >= 0 && (m_options & 0x02))
      keep(entry(1));
  }
  if (abort) {
    // An aborted job adds one event 5 for each page still pending. The reset has to go out before
    // AbortPath, while the path still takes data, and its result is ignored because the job is
    // given up anyway.
    for (WORD i = 0; i < m_pendingPages; ++i)
      m_events.AddEvent(static_cast<EVENT_TYPE>(5));
    if (m_path != nullptr) {
      SendReset();
      m_path->AbortPath();
    }
  }
  // StatusLevel is 0 without a binder, so models without one get the notice on local ports as
  // well.
  if (m_network || StatusLevel() == 0)
    statusCloseNotice();
  if (m_path != nullptr) {
    // ClosePath still needs m_dc, so that is cleared further down. A failed close is passed to
    // ProcessGRV before the path object is deleted.
    const int32_t rc = m_path->ClosePath(m_dc);
    if (rc < 0) {
      m_path->ProcessGRV(nullptr, rc);
      keep(rc);
    }
    delete m_path;
    m_path = nullptr;
  }
  // The raster stream was given a pointer to m_dots in OpenJob, so it goes before the counter's
  // buffer is released.
  m_raster.reset();
  m_dots.releaseBuffer();
  m_testHooks.release();
  int32_t binderResult = 0;
  if (m_binder) {
    if (abort)
      m_binder->CancelJob();
    binderResult = m_binder->CloseJob();
  }
  m_dc = nullptr;
  m_collate = 0;
  return first < 0 ? first : binderResult;
}

// Without a path there is nothing to reset and the result is 0, not an error. With option bit 0x10
// a run of 600 zero bytes precedes entry 7.
int32_t PCLDataEncapsulator::SendReset() {
  if (m_path == nullptr)
    return 0;
  if (m_options & 0x10) {
    static const uint8_t zeros[600] = {};
    const int32_t rc = m_output.write(zeros, sizeof zeros);
    if (rc < 0)
      return rc;
  }
  return entry(7);
}

int32_t PCLDataEncapsulator::MoveVertical(int32_t dx, int32_t dy) {
  return m_raster ? m_raster->MoveVertical(dx, dy) : kVPErrNoJob;
}

// Sends the page set-up in a fixed order: pick, media, orientation, resolution, quality, unit,
// custom paper. A negative result returns at once, except that of entry 75, so the raster stream
// gets no startPage for a page whose set-up failed. It also leaves m_unit and m_orientationCode
// for TopOfPage, which must therefore come later.
int32_t PCLDataEncapsulator::SetupPage(WORD xres, WORD yres, WORD rasterRes) {
  if (!m_raster)
    return kVPErrNoJob;
  RasterStream::Page page;
  int32_t rc = rasterVerticalResolution(rasterRes, &page.rasterVerticalDpi);
  if (rc < 0)
    return rc;
  // The largest of the three resolutions becomes the unit, so 600, 600 and 300 give 600 while the
  // raster entry may still be the one for 300.
  page.unit = std::max({xres, yres, rasterRes});
  page.paperCode = m_paperCode;
  page.orientationCode = m_orientationCode;
  fillPrintModeWords(page);
  const WORD quality = m_page != nullptr ? m_page->PrintQuality : 0;
  const WORD paperType = m_page != nullptr ? m_page->PaperType : 0;
  // The pick goes out now unless the model defers it to the end of the page.
  BOOL spooler = 0, network = 0, file = 0;
  if ((rc = GetPathAttributes(m_port, &spooler, &network, &file)) < 0)
    return rc;
  // All three conditions are needed to defer the pick: bit 0x80 of word 4, a port that is not a
  // spooler, and a collate value of 0.
  const bool deferred = (m_data.word[4] & 0x80) && !spooler && m_collate == 0;
  if (!deferred && (rc = EncapsulatePick(m_page, m_dc)) < 0)
    return rc;
  // Pre-pick (its result does not matter).
  const DWORD w4 = m_data.word[4];
  // For example, paper type 4 at quality 0 sends entry 75 when word 4 has bit 0x08, and at quality
  // 1 when it has bit 0x04. A photo pen is enough by itself unless the quality is 2.
  if ((paperType >= 2 && paperType <= 8 &&
       (((w4 & 0x04) && quality == 1) || ((w4 & 0x08) && quality == 0))) ||
      (paperType == 1 && (w4 & 0x100) && quality == 0) ||
      (m_page != nullptr && m_page->PhotoPen != 0 && quality != 2))
    entry(75);
  // Orientation has to be settled here, because the custom paper step below tests the code that
  // sendOrientation puts into the page.
  if ((rc = sendPageMedia(paperType)) < 0 || (rc = sendOrientation(page)) < 0)
    return rc;
  // Four row resolutions have an entry. Another value, such as 200, ends the set-up here, after
  // pick, media and orientation have been sent.
  switch (page.rasterVerticalDpi) {
  case 75: rc = entry(56); break;
  case 150: rc = entry(57); break;
  case 300: rc = entry(58); break;
  case 600: rc = entry(59); break;
  default: return pclError(kPclErrResolution);
  }
  if (rc < 0)
    return rc;
  switch (quality) {
  case 0: rc = entry(66); break;
  case 1:
    if (w4 & 0x01) {
      // Driver configuration (device 7, function 8): its last byte is 1 for
      // a page with the configuration word set, else 2.
      const uint8_t last = m_page != nullptr && m_page->DriverConfig != 0 ? 1 : 2;
      const uint8_t configuration[] = {0x1B, '*', 'o', '5', 'W', 0x07, 0x08, 0x00, 0x00, last};
      if ((rc = m_output.write(configuration, sizeof configuration)) < 0)
        return rc;
    }
    rc = entry(65);
    break;
  case 2: rc = entry(64); break;
  default: return pclError(kPclErrQuality);
  }
  if (rc < 0)
    return rc;
  char unit[24];
  const int n = std::snprintf(unit, sizeof unit, "\x1b&u%uD", unsigned{page.unit});
  if ((rc = m_output.write(unit, static_cast<size_t>(n))) < 0)
    return rc;
  if (page.orientationCode == 3 && m_paperCode == 274 && (rc = sendCustomPaper(page.unit)) < 0)
    return rc;
  if ((rc = m_output.flush()) < 0)
    return rc;
  m_unit = page.unit;
  // The raster stream calls this while rows arrive, so it reads m_page at that moment. Both bounds
  // are preset to kPsiNoLine, which leaves no black-only window when blackAreasOnPage says no.
  page.nextBlackArea = [this](WORD from, WORD* first, WORD* last) {
    *first = *last = kPsiNoLine;
    if (blackAreasOnPage())
      m_page->ScanInfo->GetNextKArea(m_page, from, first, last);
  };
  m_raster->startPage(page);
  return 0;
}

// Without a page or capabilities the angle is 0 and the call succeeds, so callers treat such a
// page as upright.
int32_t PCLDataEncapsulator::rotationAngle(WORD resolution, WORD* angle) {
  *angle = 0;
  if (m_page == nullptr || m_capabilities == nullptr)
    return 0;
  PAPERFORMAT format{};
  const int32_t rc = m_capabilities->GetPaperFormat(&format, m_page->PaperBits[0], m_page->PaperBits[1],
                                                    resolution, resolution, m_page->Orientation,
                                                    m_page->CustomWidth, m_page->CustomLength);
  if (rc < 0)
    return rc;
  *angle = m_page->Orientation == 2 ? format.angleLandscape : format.anglePortrait;
  return 0;
}

// The page's print mode (the page data keeps its copy and, after it, the
// mode's last word).
static PrintMode pagePrintMode(const PUBLICPAGEDATA& page) {
  PrintMode mode{};
  std::memcpy(mode.bytes, page.PrintMode, sizeof page.PrintMode);
  mode.setU16(sizeof page.PrintMode, page.PrintModeWord);
  return mode;
}

int32_t PCLDataEncapsulator::rasterVerticalResolution(WORD rasterRes, WORD* out) {
  *out = rasterRes;
  if (m_page == nullptr || pagePrintMode(*m_page).getDyeInfoCMYBitDepth() != 0)
    return 0;
  // Black only: the rows run at the black resolution, across the paper on a
  // page turned by a quarter.
  WORD angle = 0;
  // With a black pair of 600 and 150, an upright page gets 150 and a page turned by 90 or 270 gets
  // 600.
  const int32_t rc = rotationAngle(rasterRes, &angle);
  if (rc < 0)
    return rc;
  *out = (angle == 90 || angle == 270) ? m_page->Resolution1[0] : m_page->Resolution1[1];
  return 0;
}

void PCLDataEncapsulator::fillPrintModeWords(RasterStream::Page& page) {
  if (m_page == nullptr)
    return;
  const PrintMode mode = pagePrintMode(*m_page);
  page.modeSelector = mode.ModeSelector();
  page.blackOnlyExclusion = mode.BlackFilterMode();
}

bool PCLDataEncapsulator::blackAreasOnPage() const {
  // Every condition has to hold, so a colour page on paper type 2 has no black-only areas even on
  // a model with bit 0x40 in word 4.
  return m_page != nullptr && m_page->ScanInfo != nullptr && m_page->ScanInfo->IsColorOnPage() != 0 &&
         (m_data.word[4] & 0x40) && m_page->PaperType <= 1;
}

// Custom paper on a page turned by 90 degrees: one line per unit, and a top
// margin that moves the paper's right edge to where the printer's widest
// paper has it.
int32_t PCLDataEncapsulator::sendCustomPaper(WORD unit) {
  if (m_page == nullptr || m_capabilities == nullptr)
    return 0;
  char text[48];
  int n = std::snprintf(text, sizeof text, "\x1b&l%uD", unsigned{unit});
  int32_t rc = m_output.write(text, static_cast<size_t>(n));
  if (rc < 0)
    return rc;
  PAPERFORMAT format{};
  PAPERRANGE range{};
  // The format is asked for orientation 1 although the page is turned, because the margin is
  // worked out from the upright paper's width.
  if ((rc = m_capabilities->GetPaperFormat(&format, m_page->PaperBits[0], m_page->PaperBits[1], unit, unit, 1,
                                           m_page->CustomWidth, m_page->CustomLength)) < 0 ||
      (rc = m_capabilities->GetCustomPaperRange(&range, unit, unit)) < 0)
    return rc;
  // For example, a widest paper of 5100, a width of 2000 and a minRight of 150 give a margin of
  // 3250.
  const int32_t margin = int32_t{range.maxWidth} - format.width + format.minRight;
  n = std::snprintf(text, sizeof text, "\x1b&l%dE", int{margin});
  return m_output.write(text, static_cast<size_t>(n));
}

// Paper types fall into three groups: 2, 4, 6, 7 and 8 pick an entry by index, 3 and 5 send no
// entry but may wait for a status answer, and the rest get entry 45.
int32_t PCLDataEncapsulator::sendPageMedia(WORD paperType) {
  switch (paperType) {
  case 2: case 4: case 6: case 7: case 8: {
    // The media index comes from the capability file: it must name one of
    // the media entries (44..48), never an entry beyond them.
    const WORD index = m_page != nullptr ? m_page->PrintModeWord : 0;
    // Index 2 selects entry 46, while 5 is refused before anything is sent, since the last media
    // entry is 48.
    if (index > kLastMediaEntry - kFirstMediaEntry)
      return kPclErrEscapeEntry;
    return entry(kFirstMediaEntry + index);
  }
  case 3: case 5:
    if (m_pagesCounted > 1) {
      // The event has to exist before the wait and is removed after it, whatever the wait brought.
      // The page count keeps the first page of a job from waiting.
      m_events.AddEvent(static_cast<EVENT_TYPE>(49));
      waitForStatusResponse(49);
      m_events.DeleteEvent(static_cast<EVENT_TYPE>(49));
    }
    return 0;
  default:
    return entry(45);
  }
}

// Reads page.unit as the resolution for the paper format, so the unit must be set first. The code
// is stored in the page for the raster stream and in m_orientationCode for TopOfPage. Models
// without bit 0x02 in word 3 are treated as upright.
int32_t PCLDataEncapsulator::sendOrientation(RasterStream::Page& page) {
  if (!(m_data.word[3] & 0x02) || m_page == nullptr || m_capabilities == nullptr) {
    m_orientationCode = page.orientationCode = 0;
    return entry(69);
  }
  WORD angle = 0;
  const int32_t rc = rotationAngle(page.unit, &angle);
  if (rc < 0)
    return rc;
  switch (angle) {
  case 0: m_orientationCode = 0; page.orientationCode = 0; return entry(69);
  case 90: m_orientationCode = 3; page.orientationCode = 3; return entry(72);
  case 270: m_orientationCode = 1; page.orientationCode = 1; return entry(71);
  default: page.orientationCode = m_orientationCode; return 0;  // 180: keeps the code
  }
}

int32_t PCLDataEncapsulator::FinishPage() { return m_raster ? m_raster->FinishPage() : kVPErrNoJob; }

// Moves to the page's start position, counted in the unit that SetupPage stored. The flush comes
// first, so the position command itself may still be buffered when this returns.
int32_t PCLDataEncapsulator::TopOfPage() {
  int32_t rc = m_output.flush();
  if (rc < 0)
    return rc;
  if (!(m_data.word[3] & 0x10))
    return pclError(kPclErrTopOfPage);
  if (m_page == nullptr || m_capabilities == nullptr)
    return kVPErrNoJob;
  PAPERFORMAT format{};
  if ((rc = m_capabilities->GetPaperFormat(&format, m_page->PaperBits[0], m_page->PaperBits[1], m_unit,
                                           m_unit, m_page->Orientation, m_page->CustomWidth,
                                           m_page->CustomLength)) < 0)
    return rc;
  // From the printable origin to the page's own margins, by orientation.
  int32_t x = 0, y = 0;
  // The codes are those of sendOrientation: 0 upright, 1 for 270 degrees, 3 for 90. Upright, a
  // left of 90 and a minLeft of 75 give x = 15.
  switch (m_orientationCode) {
  case 0:
    x = int32_t{format.left} - format.minLeft;
    y = int32_t{format.top} - format.minTop;
    break;
  case 1:
    x = int32_t{format.width} - format.minLeft - format.right;
    y = int32_t{format.top} - format.minTop;
    break;
  case 3:
    x = int32_t{format.left} - format.minLeft;
    y = int32_t{format.length} - format.minTop - 2 * int32_t{format.minBottom} + format.bottom;
    break;
  default: break;
  }
  // These papers get a fixed extra shift: x moves by 108 upright, while a turned page moves x by
  // 354 and y by 108.
  if ((m_data.word[3] & 0x80) && (m_page->PaperBits[0] & 0x4000)) {
    x += m_orientationCode == 0 ? 108 : 354;
    if (m_orientationCode != 0)
      y += 108;
  }
  char text[48];
  const int n = std::snprintf(text, sizeof text, "\x1b*p%dX\x1b*p%dY", int{x}, int{y});
  if ((rc = m_output.write(text, static_cast<size_t>(n))) < 0)
    return rc;
  if (m_raster)
    m_raster->restartPage();
  return 0;
}

int32_t PCLDataEncapsulator::SetGraphicsMode(GraphicsModeInfo* info, int32_t) {
  if (!m_raster)
    return kVPErrNoJob;
  return info == nullptr ? kPclErrRasterMode : m_raster->SetGraphicsMode(*info);
}

int32_t PCLDataEncapsulator::BeginRasterRow(WORD planes, WORD blackPlanes, SHORT* lastPlane, DWORD flags) {
  return m_raster ? m_raster->BeginRasterRow(planes, blackPlanes, lastPlane, flags) : kVPErrNoJob;
}

int32_t PCLDataEncapsulator::SendRasterPlane(const BYTE* row, WORD widthBytes, WORD dirtyBytes, WORD plane) {
  return m_raster ? m_raster->SendRasterPlane(row, widthBytes, dirtyBytes, plane) : kVPErrNoJob;
}

int32_t PCLDataEncapsulator::WriteData(const void* data, DWORD length) { return m_output.write(data, length); }
int32_t PCLDataEncapsulator::ReceiveText(TEXTLISTELM*, SHORT) { return 0; }

int32_t PCLDataEncapsulator::ReceiveRaw(const char* data, DWORD length) { return m_output.write(data, length); }
int32_t PCLDataEncapsulator::SetEventClientHwnd(DWORD window) {
  m_statusWindow = static_cast<HWND>(window);
  return 0;
}

// Hands the counts to the test hook when logging is on and the hook has an entry for them. The
// three flags say whether black and the first colour have a depth other than 1 and whether colour
// has fewer rows per inch than black. The buffer is released in every case.
void PCLDataEncapsulator::reportDotCounts() {
  if (m_dots.logging()) {
    if (THDRPrintDotCountMetricsFunction report = m_testHooks.dotCountEntry(); report != nullptr) {
      const GraphicsModeInfo mode = m_raster ? m_raster->mode() : GraphicsModeInfo{};
      report(m_dots.dotCounts().data(), kDotCountEntries, m_dots.overlapCounts().data(), kOverlapCountEntries,
             mode.entry[0].depth != 1, mode.entry[1].depth != 1, mode.entry[1].y < mode.entry[0].y,
             static_cast<uint32_t>(mode.components));
    }
  }
  m_dots.releaseBuffer();
}

int32_t PCLDataEncapsulator::SetPagePosition(int32_t inches) {
  m_pagePosition = inches;
  return 0;
}

int32_t PCLDataEncapsulator::SuppressEventNotification() {
  m_notify = false;
  return m_events.SuppressEventNotification();
}

int32_t PCLDataEncapsulator::EnableEventNotification() {
  m_notify = true;
  return m_events.EnableEventNotification();
}

// A failed pick returns its own code and leaves the page unfinished.
int32_t PCLDataEncapsulator::PickAndKick(DeviceContext* dc) {
  const int32_t rc = EncapsulatePick(m_page, dc);
  return rc < 0 ? rc : FinishPage();
}

size_t paperSourceEntry(WORD paperCode) {
  switch (paperCode) {
  case 20: case 27: case 31: case 263: case 272: case 273: case 275: case 276: case 277: return 32;
  case 270: case 271: return 36;
  default: return 34;
  }
}

// Some codes share a size: 20 and 275 both give entry 20. Code 270 has no case of its own and
// takes entry 15, though paperSourceEntry treats it like 271.
size_t paperSizeEntry(WORD paperCode) {
  switch (paperCode) {
  case 9: case 271: return 16;
  case 11: return 17;
  case 13: return 18;
  case 5: return 19;
  case 20: case 275: return 20;
  case 263: return 21;
  case 7: return 22;
  case 27: case 276: return 23;
  case 31: case 277: return 24;
  case 266: return 25;
  case 267: return 26;
  case 268: return 27;
  case 269: return 28;
  case 272: return 29;
  case 273: return 30;
  case 274: return 31;
  default: return 15;  // 1, 270 and every other code
  }
}

size_t mediaEntry(WORD paperType) {
  switch (paperType) {
  case 1: return 40;
  case 2: case 3: case 6: case 7: case 8: return 41;
  case 4: case 5: return 42;
  default: return 39;
  }
}

// A null page means the current one, and with no current page the stored paper code and type 0 are
// used. The order is entry 4, source, colour choice, size, entry 38, media. The final flush sends
// the pick on without waiting for the rest of the set-up.
int32_t PCLDataEncapsulator::EncapsulatePick(PUBLICPAGEDATA* page, DeviceContext* dc) {
  if (dc != nullptr)
    m_dc = dc;
  if (page == nullptr)
    page = m_page;
  const WORD paperCode = page != nullptr ? page->PaperSize : m_paperCode;
  const WORD paperType = page != nullptr ? page->PaperType : 0;
  int32_t rc = 0;
  if ((rc = entry(4)) < 0 || (rc = entry(paperSourceEntry(paperCode))) < 0)
    return rc;
  // Entry 78 stands for a scanned page without colour on type 0 or 1; other scanned pages get 77.
  // Without scan data or bit 0x08 of word 0 neither is sent.
  if (page != nullptr && page->ScanInfo != nullptr && (m_data.word[0] & 0x08)) {
    const bool blackOnly = page->ScanInfo->IsColorOnPage() == 0 && paperType <= 1;
    if ((rc = entry(blackOnly ? 78 : 77)) < 0)
      return rc;
  }
  if ((rc = entry(paperSizeEntry(paperCode))) < 0)
    return rc;
  if (paperCode != 270 && paperCode != 271 && (rc = entry(38)) < 0)
    return rc;
  if ((rc = entry(mediaEntry(paperType))) < 0)
    return rc;
  return m_output.flush();
}

int32_t PCLDataEncapsulator::StatusLevel() { return m_binder ? m_binder->StatusLevel() : 0; }

} // namespace vel::pcl

// Returns -4 for a null out pointer and -3 when memory runs out. After a failed constructor *out
// still holds the object, so the caller must delete it whenever *out is not null.
extern "C" VEL_EXPORT int32_t LoadEncapsulator(VPDataEncapsulator** out, VPCapabilities* capabilities,
                                               const WCHAR* port, const WCHAR* printerName) {
  if (out == nullptr)
    return -4;
  *out = nullptr;
  // Memory comes from the class's own operator new, so that a later delete through the base class
  // matches it. Allocating separately lets a null result be turned into -3 before the constructor
  // runs.
  void* memory = VPDataEncapsulator::operator new(sizeof(vel::pcl::PCLDataEncapsulator));
  if (memory == nullptr)
    return -3;
  int32_t rc = 0;
  *out = ::new (memory) vel::pcl::PCLDataEncapsulator(capabilities, port, printerName, &rc);
  return rc;
}
