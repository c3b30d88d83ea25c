// Drawing an SVG document on a printer device context with the GDI's
// calls: one StartPage/EndPage per page of the document.
#pragma once

#include "svg/svg_document.h"

#include "platform/gdi.h"

#include <string>

namespace vel::svg {

struct DrawResult {
  bool ok = false;
  std::string error;
  int pages = 0;
};

// Draws every page on `dc` (a printer DC inside StartDocW). The document's
// page is mapped at the device's resolution from the printable area's
// top-left corner, shrunk to fit when it is larger.
DrawResult drawDocument(HDC dc, const Document& document);

// The device a page is drawn for: its resolution and printable size in
// device pixels.
struct DeviceArea {
  double dpi = 0;
  double width = 0;
  double height = 0;
};

// Draws one page's items on any device context (a memory DC holding a
// bitmap of the printable area, say), mapped as drawDocument maps them for
// a device of `area`; no StartPage/EndPage.
void drawPage(HDC dc, const Document& document, const Page& page, const DeviceArea& area);

} // namespace vel::svg
