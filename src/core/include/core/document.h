// The device context's core parts (DCCreate, DCGetVP, DCReset, DCDestroy)
// and the Document, the core's job object: the spooler side registers each
// finished page, and the document decides when and in which order pages are
// rendered to the virtual printer, how copies and blank sides are produced,
// and how the job ends.
//
// Results: 0 or negative; -400 no creation flags, -401 flags2 without bit
// 0 or 1, -402 and -5 bad destroy flags, -4 bad context or page, -14 zero
// copies, -302 bad presentation options, -303 bad output options or page
// index, -3 out of memory, -6 manual duplex cancelled; 300 and 301 are
// positive warnings. One job thread at a time.
#pragma once

#include "core/device_context.h"
#include "core/list.h"
#include "platform/win_types.h"

#include <cstdint>

inline constexpr WORD kDocReversePresentation = 0x01;
inline constexpr WORD kDocOptDuplexA = 0x01;
inline constexpr WORD kDocOptDuplexB = 0x02;
inline constexpr WORD kDocOpt04 = 0x04;
inline constexpr WORD kDocOptManualDuplex = 0x08;
inline constexpr WORD kDocOptCollate = 0x10;
inline constexpr WORD kDocOptLastPageFirst = 0x20;

class Document {
public:
  WORD presentation = 0;
  WORD outputOptions = 0;
  WORD pending = 0;
  List pages;
  DWORD reserved = 0;
  WORD copies = 1;
  WORD pageCounter = 0;
  VirtualPrinter* printer = nullptr;

  bool Immediate() const;
  int32_t RenderLoop(DeviceContext* dc);
  void DestroyRegistered(DeviceContext* dc);
};

// The page index of side k of n pending pages for the output options
// (0 for none; -303 for options without an order).
int32_t DocPageIndex(WORD options, int32_t k, int32_t n);

VEL_EXPORT int32_t DCCreate(int32_t flags, int32_t flags2, DeviceContext* dc, const WCHAR* printerName,
                            const WCHAR* port, const WCHAR* outputName, const DCCreateInfo* info,
                            PUBLICPAGEDATA* page, WORD creator, DWORD createValue);
VEL_EXPORT int32_t DCGetVP(DeviceContext* dc);
VEL_EXPORT int32_t DCReset(DeviceContext* dc, DeviceContext* replacement);
VEL_EXPORT int32_t DCDestroy(DeviceContext* dc, int32_t flags);

VEL_EXPORT int32_t DocCreate(Document** out, DeviceContext* dc, WORD presentation, WORD options);
VEL_EXPORT int32_t DocDestroy(Document* doc);
VEL_EXPORT int32_t DocSetCopyCount(Document* doc, WORD copies);
VEL_EXPORT int32_t DocSetOutputOptions(Document* doc, WORD options);
VEL_EXPORT WORD DocGetOutputOptions(Document* doc);
VEL_EXPORT int32_t DocSetPresentationOptions(Document* doc, WORD options);
VEL_EXPORT WORD DocGetPresentationOptions(Document* doc);
VEL_EXPORT int32_t DocRegisterPage(Document* doc, DeviceContext* dc, Page* page);
VEL_EXPORT int32_t DocRenderRegisteredPages(Document* doc, DeviceContext* dc);
VEL_EXPORT int32_t DocDocumentComplete(Document* doc, DeviceContext* dc);
VEL_EXPORT int32_t DocAbortDocument(Document* doc, DeviceContext* dc, DWORD cancelState,
                                    DWORD driverMode);
VEL_EXPORT int32_t DisplayDuplexDlg(void* unused, WORD options);
