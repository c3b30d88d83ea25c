// velsheets: the printer driver's user-interface library. The spooler, GDI
// and applications call its entry points: printer installation, document
// settings with and without the property sheets, device-context creation,
// devmode conversion and the device capabilities.
#pragma once

#include "platform/printer_ui.h"
#include "platform/win_types.h"

#include <cstdint>

struct NTDEVMODE;
class PerPrinter;
class VPCapabilities;
struct PAPERRANGE;

extern "C" {
VEL_EXPORT BOOL DrvPrinterEvent(LPWSTR printerName, int event, DWORD flags, LPARAM parameter);
VEL_EXPORT LONG DrvDevicePropertySheets(PROPSHEETUI_INFO* info, LPARAM parameter);
VEL_EXPORT LONG DrvDocumentPropertySheets(PROPSHEETUI_INFO* info, LPARAM parameter);
VEL_EXPORT LONG DrvDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName, DEVMODEW* out,
                                      DEVMODEW* in, DWORD mode);
VEL_EXPORT LONG DrvAdvancedDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName,
                                              DEVMODEW* out, DEVMODEW* in);
VEL_EXPORT BOOL PrinterProperties(HWND window, HANDLE printer);
VEL_EXPORT int DrvDocumentEvent(HANDLE printer, HDC dc, int event, ULONG inputSize, void* input,
                                ULONG outputSize, void* output);
VEL_EXPORT BOOL DrvConvertDevMode(LPWSTR printerName, DEVMODEW* in, DEVMODEW* out, LONG* size,
                                  DWORD mode);
VEL_EXPORT BOOL DevQueryPrintEx(DEVQUERYPRINT_INFO* info);
VEL_EXPORT BOOL DrvUpgradePrinter(DWORD level, BYTE* info);
VEL_EXPORT DWORD DrvDeviceCapabilities(HANDLE printer, LPWSTR deviceName, WORD capability, void* output,
                                       DEVMODEW* devmode);
}

// Device capability indices.
enum : WORD {
  DC_FIELDS = 1,
  DC_PAPERS = 2,
  DC_PAPERSIZE = 3,
  DC_MINEXTENT = 4,
  DC_MAXEXTENT = 5,
  DC_BINS = 6,
  DC_DUPLEX = 7,
  DC_SIZE = 8,
  DC_EXTRA = 9,
  DC_VERSION = 10,
  DC_DRIVER = 11,
  DC_BINNAMES = 12,
  DC_ENUMRESOLUTIONS = 13,
  DC_FILEDEPENDENCIES = 14,
  DC_TRUETYPE = 15,
  DC_PAPERNAMES = 16,
  DC_ORIENTATION = 17,
  DC_COPIES = 18,
  DC_BINADJUST = 19,
  DC_EMF_COMPLIANT = 20,
};
inline constexpr DWORD DCTT_BITMAP = 1;
inline constexpr int kBinNameChars = 24;
inline constexpr int kPaperNameChars = 64;
inline constexpr UINT kBinNameString = 570;

// A point of DC_PAPERSIZE and the extents: two 32-bit values.
struct DCPOINT {
  int32_t x;
  int32_t y;
};

// The records the document sheet's pages edit (all fields 32-bit but the
// custom paper's).
struct SETUPUI {
  int32_t quality;  // 0, 1, 2
  int32_t paper;    // UI paper index
  int32_t media;
  int32_t banner;
};
struct PAPERUI {
  int32_t orientation;  // 0 portrait, 1 landscape
  int32_t copies;
  int32_t collate;
  int32_t duplex;  // 0 none, 1 book, 2 tablet
  int32_t mirrored;
  int32_t modelOption;
};
struct COLORUI {
  int32_t colourMode;  // 0 automatic, 1 manual
  int32_t grayscale;
  int32_t furtherCheck;  // no devmode field
  int32_t colourMatching;
  int32_t colourOption;
  int32_t slider;  // 0..4
};
struct CUSTOMUI {
  WORD width;   // pixels at 300 dpi
  WORD length;
  SHORT units;  // 1 inches, 0 millimetres
};

void NTDMToUIValues(const NTDEVMODE* dm, SETUPUI* setup, PAPERUI* paper, void* reserved1,
                    COLORUI* colour, CUSTOMUI* custom, void* reserved2);
void NTDMFromUIValues(NTDEVMODE* dm, const SETUPUI* setup, const PAPERUI* paper, void* reserved1,
                      const COLORUI* colour, const CUSTOMUI* custom, void* reserved2);
int32_t ConvertDriverPaperSizeToUIPaperSize(int32_t paper);
// The devmode paper of a UI paper index (1 for an index outside the list).
int32_t ConvertUIPaperSizeToDriverPaperSize(int32_t uiPaper);
// The custom size as the text the user edits; out holds at least 16
// characters.
WCHAR* ConvertPixelsToIM(DWORD pixels, WCHAR* out, int units);
// Pixels at 300 dpi of an edited text (0 for text that holds no number).
uint64_t ConvertIMToPixels(const WCHAR* text, int units);
int32_t GetPaperRanges(PAPERRANGE* out, VPCapabilities* capabilities);
int32_t GetDefaultPaperSize();

// The string id of a paper's name in the message library.
WORD ConvertPaperID(WORD paper);

// The module handle kept at process attach.
HINSTANCE velsheetsModule();

namespace vel::ui {

// Page geometry of the devmode (printable size in millimetres and pixels,
// margins, paper size) from the printer's paper format. 0 or the
// capability code.
int32_t SetPrivateDMPageFields(NTDEVMODE* dm, PerPrinter& printer);
// "UserModeText" of the general settings into the devmode. 0.
int32_t SetPrivateDMHackerFields(NTDEVMODE* dm);

} // namespace vel::ui
