// The document: page registration, rendering order, copies and blank sides.
#include "core/document.h"

#include "core/internal_error.h"
#include "printer_settings/internal_error.h"
#include "core/virtual_printer.h"
#include "core/vp_capabilities.h"
#include "platform/message_box.h"

#include <new>

namespace {

constexpr int32_t kBadContext = -4;
constexpr int32_t kBadPresentation = -302;
constexpr int32_t kBadOptions = -303;
constexpr int32_t kZeroCopies = -14;
constexpr int32_t kManualDuplexCancelled = -6;
// Positive codes are warnings and negative ones failures. DocCreate turns a warning from
// checkOptions into 0, while DocSetOutputOptions hands it back to the caller.
constexpr int32_t kWarnRenderWithOptions = 300;
constexpr int32_t kWarnDuplexWithoutManual = 301;

int32_t logged(int32_t code, int line) {
  CoreLogInternalError(code, line);
  return code;
}

// Validates output options; drops 0x02 without 0x08 (warning 301).
int32_t checkOptions(WORD* options) {
  if ((*options & ~WORD(0x3F)) != 0) {
    return logged(kBadOptions, __LINE__);
  }
  if ((*options & kDocOptDuplexB) != 0 && (*options & kDocOptManualDuplex) == 0) {
    *options = static_cast<WORD>(*options & ~kDocOptDuplexB);
    return logged(kWarnDuplexWithoutManual, __LINE__);
  }
  return 0;
}

} // namespace

// Maps the k-th side to print, counted from 1, to the number of a registered page among n. A
// result above n is a blank side, not an error; a negative one is the error.
int32_t DocPageIndex(WORD options, int32_t k, int32_t n) {
  int32_t g = n % 2;
  WORD key = static_cast<WORD>(options & ~(kDocOpt04 | kDocOptCollate));
  // The A and B bits count only with manual duplex: 0x21 becomes 0x20 here.
  if ((key & kDocOptManualDuplex) == 0) {
    key = static_cast<WORD>(key & ~(kDocOptDuplexA | kDocOptDuplexB));
  }
  switch (key) {
  case 0x00: return k;
  case 0x20: return n - k + 1;
  case 0x08:
  case 0x09:
  case 0x29: return 2 * k - 1;
  // g rounds an odd n up to a full sheet: n = 5 gives 6, 4, 2, where 6 is the blank back of page
  // 5, and n = 4 gives 4, 2.
  case 0x0A: return n - 2 * k + 2 + g;
  case 0x0B:
  case 0x2B: return n - 2 * k + 2;
  case 0x28: return n - 2 * k + 1 + g;
  case 0x2A: return 2 * k;
  default: return kBadOptions;
  }
}

bool Document::Immediate() const {
  return (presentation & kDocReversePresentation) == 0 &&
         (outputOptions & (kDocOptManualDuplex | kDocOptCollate | kDocOptLastPageFirst)) == 0;
}

int32_t Document::RenderLoop(DeviceContext* dc) {
  bool collate = (outputOptions & kDocOptCollate) != 0;
  // Collated copies repeat the whole sequence here. Otherwise one pass is made, and copies is used
  // below only for blank sides.
  WORD collatedCopies = collate ? copies : 1;
  int32_t n = pending;
  // One side of each sheet per pass: 5 pages give (5 + 1) / 2 = 3 sides.
  int32_t sides = (outputOptions & kDocOptManualDuplex) != 0 ? (n + 1) / 2 : n;
  for (WORD copy = 1; copy <= collatedCopies; ++copy) {
    for (int32_t k = 1; k <= sides; ++k) {
      int32_t index = DocPageIndex(outputOptions, k, n);
      if (index < 0) {
        return index;
      }
      Page* page = nullptr;
      if (index >= 1 && index <= n) {
        page = static_cast<Page*>(pages.Peek(static_cast<WORD>(index - 1)));
        if (page == nullptr) {
          return logged(kBadContext, __LINE__);
        }
      }
      // The first pass ended with DestroyPage, so a page has to be set up again before each
      // further copy.
      if (page != nullptr && copy > 1) {
        page->InitPage(dc, static_cast<WORD>(index), nullptr);
      }
      dc->CurrentPage = page;
      // A blank side has no page to render, so its uncollated copies are made by hand: 3 copies
      // take two calls here and the third in the else branch below.
      if (!collate && page == nullptr) {
        for (WORD extra = 1; extra < copies; ++extra) {
          printer->PickAndKick(dc);
        }
      }
      if (page != nullptr) {
        // In immediate mode each page is alone in the list and has index 1, so the running counter
        // supplies its number instead.
        int32_t rc = page->Render(dc, pageCounter != 0 ? pageCounter : static_cast<WORD>(index), 1);
        if (rc < 0) {
          return rc;
        }
        // 0 leaves the page registered for a later copy; DestroyRegistered passes 1 just before
        // deleting it.
        page->DestroyPage(dc, 0);
      } else {
        printer->PickAndKick(dc);
      }
    }
  }
  return 0;
}

// Empties the list, which owns its pages. Each page is the current one during its DestroyPage, and
// CurrentPage is cleared at the end so that it does not point to a deleted page.
void Document::DestroyRegistered(DeviceContext* dc) {
  while (Page* page = static_cast<Page*>(pages.GetHead())) {
    dc->CurrentPage = page;
    page->DestroyPage(dc, 1);
    delete page;
  }
  dc->CurrentPage = nullptr;
  pending = 0;
}

// The caller gets a document only if the result is not negative. The printer's job is then open
// and has to be ended with DocDocumentComplete or DocAbortDocument before DocDestroy.
int32_t DocCreate(Document** out, DeviceContext* dc, WORD presentation, WORD options) {
  if (out == nullptr) {
    return logged(kBadContext, __LINE__);
  }
  *out = nullptr;
  auto* doc = new (std::nothrow) Document;
  if (doc == nullptr) {
    return -3;
  }
  int32_t rc = 0;
  if (!isValidContext(dc)) {
    rc = logged(kBadContext, __LINE__);
  } else if (presentation >= 2) {
    rc = logged(kBadPresentation, __LINE__);
  } else {
    rc = checkOptions(&options);
    rc = rc > 0 ? 0 : rc;
  }
  if (rc == 0) {
    doc->presentation = presentation & kDocReversePresentation;
    doc->outputOptions = options & 0x3F;
    if (doc->Immediate()) {
      doc->pageCounter = 1;
    }
    doc->printer = dc->Printer;
    rc = dc->Printer != nullptr ? dc->Printer->OpenJob(dc, &dc->JobHandle)
                                : logged(kBadContext, __LINE__);
  }
  if (rc < 0) {
    delete doc;
    return rc;
  }
  *out = doc;
  return rc;
}

// Frees pages left over without calling their DestroyPage, as there is no device context here, and
// does not touch the printer's job.
int32_t DocDestroy(Document* doc) {
  if (doc == nullptr) {
    return 0;
  }
  while (Page* page = static_cast<Page*>(doc->pages.GetHead())) {
    delete page;
  }
  delete doc;
  return 0;
}

int32_t DocSetCopyCount(Document* doc, WORD copies) {
  if (doc == nullptr) {
    return kBadContext;
  }
  if (copies == 0) {
    doc->copies = 1;
    return logged(kZeroCopies, __LINE__);
  }
  doc->copies = copies;
  return 0;
}

int32_t DocSetOutputOptions(Document* doc, WORD options) {
  if (doc == nullptr) {
    return kBadContext;
  }
  int32_t rc = checkOptions(&options);
  // Warning 301 passes too: checkOptions has already removed the bit, and the cleaned value is
  // stored.
  if (rc >= 0) {
    doc->outputOptions = options;
  }
  return rc;
}

WORD DocGetOutputOptions(Document* doc) {
  return doc != nullptr ? doc->outputOptions : 0;
}

int32_t DocSetPresentationOptions(Document* doc, WORD options) {
  if (doc == nullptr) {
    return kBadContext;
  }
  if (options >= 2) {
    return logged(kBadPresentation, __LINE__);
  }
  doc->presentation = options;
  return 0;
}

WORD DocGetPresentationOptions(Document* doc) {
  return doc != nullptr ? doc->presentation : 0;
}

// Once the list has accepted it, the page belongs to the document. In immediate mode it is
// rendered and deleted before the return, even when rendering fails, so the caller must not use it
// afterwards.
int32_t DocRegisterPage(Document* doc, DeviceContext* dc, Page* page) {
  if (doc == nullptr || !isValidContext(dc) || page == nullptr) {
    return logged(kBadContext, __LINE__);
  }
  int32_t rc = (doc->presentation & kDocReversePresentation) != 0 ? doc->pages.AddHead(page)
                                                                  : doc->pages.AddTail(page);
  if (rc != 0) {
    return rc;
  }
  ++doc->pending;
  if (!doc->Immediate()) {
    return 0;
  }
  rc = doc->RenderLoop(dc);
  doc->DestroyRegistered(dc);
  ++doc->pageCounter;
  return rc;
}

int32_t DocRenderRegisteredPages(Document* doc, DeviceContext* dc) {
  if (doc == nullptr || !isValidContext(dc)) {
    return logged(kBadContext, __LINE__);
  }
  if (doc->outputOptions != 0 || doc->presentation != 0) {
    CoreLogInternalError(kWarnRenderWithOptions, __LINE__);
  }
  int32_t rc = doc->RenderLoop(dc);
  if (rc >= 0) {
    doc->DestroyRegistered(dc);
  }
  return rc;
}

int32_t DocDocumentComplete(Document* doc, DeviceContext* dc) {
  if (doc == nullptr || !isValidContext(dc)) {
    return logged(kBadContext, __LINE__);
  }
  int32_t rc = 0;
  if (doc->pending != 0) {
    // Manual duplex pages are not rendered here; DocRenderRegisteredPages has to run before, and
    // on success it leaves pending at 0.
    if ((doc->outputOptions & kDocOptManualDuplex) != 0) {
      BASICINFO info{};
      if (dc->Capabilities != nullptr && dc->Capabilities->GetBasicInfo(&info) == 0 &&
          info.manualDuplexPrompt == 1) {
        TvnHandleError(-5, u"DOCUMENT", -1);
        rc = logged(kManualDuplexCancelled, __LINE__);
      }
    } else {
      rc = doc->RenderLoop(dc);
    }
  }
  doc->DestroyRegistered(dc);
  if (doc->printer == nullptr) {
    return rc;
  }
  // A cancelled manual duplex counts as an orderly end: the job is closed, not aborted, but the
  // caller still gets -6.
  if (rc == 0 || rc == kManualDuplexCancelled) {
    int32_t closed = doc->printer->CloseJob(dc, dc->JobHandle);
    // A failure while finishing the stream is the job's result too.
    if (rc == 0 && closed < 0) {
      rc = closed;
    }
  } else {
    // Ends the printer's job as aborted, so the next job can open.
    doc->printer->AbortJob(dc, 0, 1);
  }
  return rc;
}

// Drops the pages unrendered and aborts the job; the document itself remains and still needs
// DocDestroy. A null document is a success, even with a null context.
int32_t DocAbortDocument(Document* doc, DeviceContext* dc, DWORD cancelState, DWORD driverMode) {
  if (doc == nullptr) {
    return 0;
  }
  if (dc == nullptr) {
    return logged(kBadContext, __LINE__);
  }
  doc->DestroyRegistered(dc);
  if (dc->Printer != nullptr) {
    dc->Printer->AbortJob(dc, cancelState, driverMode);
  }
  return 0;
}

int32_t DisplayDuplexDlg(void*, WORD options) {
  if (options < 64 && (options & kDocOptManualDuplex) != 0) {
    return MessageBoxW(0, u"Turn Paper around", u"Duplex Testing", MB_OKCANCEL | MB_TASKMODAL);
  }
  // Options of 64 and up, or without manual duplex, show no box and return 2, the value of
  // IDCANCEL, as if the user had cancelled.
  CoreLogInternalError(kBadOptions, __LINE__);
  return 2;
}
