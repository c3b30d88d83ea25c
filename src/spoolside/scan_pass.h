// The scan pass of a page (the PSOutput, PSStretchDIBits and PSNTTextOut
// members of DDIPage): what each drawing call registers with the core's
// page-scan information, and the area queries of the record pass.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"
#include "spoolside/win16_records.h"

struct PSObject;

namespace vel::spool {

// The kind flags of a PSObject, by position.
enum ScanKind : int {
  kScanBlackOrWhite = 0,
  kScanChromatic = 1,
  kScanGrey = 2,
  kScanGraphics = 3,
  kScanBlackText = 4,
  kScanComplexRop = 5,
};

// A pattern brush whose pattern has as many planes as bits per pixel (one
// 1-bit plane): it paints in the draw mode's text and background colours.
bool isMonochromePattern(const GOPBRUSH* brush);

// Registers the object with the page's scan information, or fills an area
// record with what lies under its rectangle. Nothing for a page without
// scan information; the core's result is not needed by any caller.
void RegisterScanObject(DeviceContext* dc, PUBLICPAGEDATA* page, PSObject* object);
void AskScanArea(DeviceContext* dc, PUBLICPAGEDATA* page, PSObject* area);

} // namespace vel::spool
