// The device context's core parts: creation, binding to a virtual printer,
// reset and release.
#include "core/data_path.h"
#include "core/document.h"
#include "core/internal_error.h"
#include "core/store_wrappers.h"
#include "core/virtual_printer.h"
#include "core/vp_capabilities.h"
#include "platform/module.h"
#include "platform/system_info.h"

#include "printer_settings/per_printer.h"

#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr DWORD kPoolBudget = 1000000;

void copyWide(WCHAR* out, const WCHAR* in, size_t count) {
  size_t i = 0;
  for (; in != nullptr && in[i] != 0 && i + 1 < count; ++i) {
    out[i] = in[i];
  }
  out[i] = 0;
}

bool equalNoCase(const WCHAR* a, const WCHAR* b) {
  auto up = [](WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; };
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (up(*a) != up(*b)) {
      return false;
    }
  }
  return *a == *b;
}

// The registry's model key of a context: the printer's model name, or its
// name cut to 31 characters when the model cannot be found.
void modelKey(const DeviceContext* dc, WCHAR* out) {
  copyWide(out, dc->PrinterName, 32);
  WCHAR model[32] = {};
  if (ConvertFriendlyToReal(dc->PrinterName, model, sizeof model) == 0 && model[0] != 0) {
    copyWide(out, model, 32);
  }
}

int32_t releaseBinding(DeviceContext* dc) {
  int32_t rc = 0;
  if (dc->Printer != nullptr) {
    dc->Printer->DCDeInitialize(dc);
    rc = VPDestroy(dc->Printer);
    dc->Printer = nullptr;
  } else if (dc->Capabilities != nullptr) {
    rc = VPCapFreePtr(dc->Capabilities);
  }
  dc->Capabilities = nullptr;
  return rc;
}

bool poolEmpty(CSMemCollection* pool) {
  return pool == nullptr || pool->GetAmountAllocated() == 0;
}

// The renderer pools DCReset kept aside because blocks still live in them
// (band bitmaps made before the reset), by context. A context can be reset
// more than once while such blocks live, so it may keep several; KeptPool
// names the latest. A pool is deleted only once it is empty: deleting it
// earlier would free blocks their holders still use. Each context sweeps
// only its own pools, on its own thread.
class KeptPools {
public:
  void keep(const DeviceContext* owner, CSMemCollection* pool) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pools.emplace_back(owner, pool);
  }

  // Deletes the context's kept pools that are empty now (and clears
  // KeptPool when it was one of them). With `forgetTheRest` the pools
  // still in use are left to their blocks' holders: the context goes.
  void sweep(DeviceContext* dc, bool forgetTheRest) {
    std::vector<CSMemCollection*> empty;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (size_t i = 0; i < m_pools.size();) {
        if (m_pools[i].first != dc) {
          ++i;
          continue;
        }
        if (poolEmpty(m_pools[i].second)) {
          empty.push_back(m_pools[i].second);
        } else if (!forgetTheRest) {
          ++i;
          continue;
        }
        m_pools.erase(m_pools.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    for (CSMemCollection* pool : empty) {
      if (dc->KeptPool == pool) {
        dc->KeptPool = nullptr;
      }
      delete pool;
    }
    if (forgetTheRest) {
      dc->KeptPool = nullptr;
    }
  }

private:
  std::mutex m_lock;
  std::vector<std::pair<const DeviceContext*, CSMemCollection*>> m_pools;
};

KeptPools& keptPools() {
  static auto* pools = new KeptPools;  // never destroyed: contexts may go during exit
  return *pools;
}

DWORD printerClassOf(DWORD index) {
  switch (index) {
  case 0: return 4;
  case 1: return 3;
  case 6: return 1;
  case 7: return 2;
  case 10: return 5;
  case 13: return 6;
  case 14: return 7;
  case 15: return 10;
  case 16: return 9;
  case 17: return 8;
  case 19: return 11;
  case 20: return 12;
  case 21: return 18;
  case 22: return 9;
  case 25: return 17;
  default: return 0;
  }
}

int32_t fillPageData(DeviceContext* dc, const DCCreateInfo* info, PUBLICPAGEDATA* page) {
  VPCapabilities* caps = dc->Capabilities;
  GetPrintModeParams params;
  params.setAvailablePens(PrintModeTypeMapper::pensType(info->pens));
  params.setMediaType(PrintModeTypeMapper::mediaType(info->paperType));
  params.setOutputQuality(PrintModeTypeMapper::qualityType(info->quality));
  params.setPageColorMetric(5);
  PrintMode mode{};
  int32_t rc = caps->GetPrintMode(&mode, params);
  if (rc != 0) {
    return rc;
  }
  DWORD index = 0;
  rc = caps->GetPrinterIndex(&index);
  if (rc != 0) {
    return rc;
  }
  dc->SystemVersion = GetVersion();
  dc->OSWord = 0;
  dc->PrinterClass = printerClassOf(index);
  std::memcpy(page->PrintMode, mode.bytes, sizeof page->PrintMode);
  page->PrintModeWord = mode.u16(124);
  Res_2d r1 = mode.Resolution1();
  Res_2d r2 = mode.Resolution2();
  page->Resolution1[0] = r1.x;
  page->Resolution1[1] = r1.y;
  page->Resolution2[0] = r2.x;
  page->Resolution2[1] = r2.y;
  if ((r2.x == 300 && r2.y == 300) || r2.x == 0 || r2.y == 0) {
    page->Resolution2[0] = page->Resolution3[0];
    page->Resolution2[1] = page->Resolution3[1];
  }
  if (r1.x == 0 || r1.y == 0) {
    page->Resolution1[0] = page->Resolution3[0];
    page->Resolution1[1] = page->Resolution3[1];
  }
  if (info->orientation == 2) {
    std::swap(page->Resolution1[0], page->Resolution1[1]);
    std::swap(page->Resolution2[0], page->Resolution2[1]);
  }
  page->PaperSize = info->paperSize;
  page->Orientation = info->orientation;
  page->ScanInfo = nullptr;
  page->CustomWidth = info->customWidth;
  page->CustomLength = info->customLength;
  rc = PaperSizeIndextoBitfield(static_cast<SHORT>(info->paperSize), page->PaperBits);
  if (rc != 0) {
    return rc;
  }
  PAPERFORMAT* formats[3] = {&page->Format1, &page->Format2, &page->Format3};
  const WORD* resolutions[3] = {page->Resolution1, page->Resolution2, page->Resolution3};
  for (int i = 0; i < 3; ++i) {
    rc = caps->GetPaperFormat(formats[i], page->PaperBits[0], page->PaperBits[1], resolutions[i][0],
                              resolutions[i][1], page->Orientation, page->CustomWidth,
                              page->CustomLength);
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}

} // namespace

int32_t DCCreate(int32_t flags, int32_t flags2, DeviceContext* dc, const WCHAR* printerName,
                 const WCHAR* port, const WCHAR* outputName, const DCCreateInfo* info,
                 PUBLICPAGEDATA* page, WORD creator, DWORD createValue) {
  if ((flags & 0x04) != 0) {
    return kDeviceContextSize;
  }
  if ((flags & 0x13) == 0) {
    CoreLogInternalError(-400, __LINE__);
    return -400;
  }
  if (dc == nullptr || info == nullptr) {
    return -4;
  }
  if ((flags & 0x02) != 0) {
    dc->ResetDone = 0;
  }
  dc->CreateValue = createValue;
  dc->OpenJobValue1 = 0;
  dc->Creator = creator;
  dc->ContextVersion = 258;
  dc->CoreModule = static_cast<DWORD>(reinterpret_cast<uintptr_t>(
      vel::platform::moduleForAddress(reinterpret_cast<const void*>(&DCCreate))));
  dc->Size = kDeviceContextSize;
  dc->JobError = 0;
  copyWide(dc->PrinterName, printerName, 257);
  copyWide(dc->Port, port, 128);
  copyWide(dc->SettingsPort, port, 128);
  copyWide(dc->OutputName, outputName != nullptr ? outputName : port, 128);
  WCHAR key[64];
  modelKey(dc, key);
  int32_t rc = 0;
  if ((flags & 0x10) == 0) {
    dc->Pool1 = new CSMemCollection(kPoolBudget);
    dc->Pool2 = new CSMemCollection(kPoolBudget);
    dc->Pool4 = new CSMemCollection();
    dc->Pool3 = new CSMemCollection();
    if (dc->Pool1 == nullptr || dc->Pool2 == nullptr || dc->Pool3 == nullptr || dc->Pool4 == nullptr) {
      return -3;
    }
    if ((flags & 0x08) != 0) {
      rc = vel::core::createCapabilities(dc->Port, dc->PrinterName, &dc->Capabilities);
      dc->Printer = nullptr;
      dc->RegistryTag = 0;
    } else {
      int32_t tag = 0;
      rc = VPGetPointer(dc->Port, dc->Port, key, dc->PrinterName, &dc->Printer, &tag);
      if (rc == 0) {
        dc->RegistryTag = static_cast<DWORD>(tag);
        dc->Printer->DCInitialize(dc);
        dc->Capabilities = dc->Printer->Capabilities();
      }
    }
    if (rc != 0) {
      return rc;
    }
  }
  dc->ReverseOrder = info->reverseOrder;
  dc->Copies = info->copies;
  dc->Duplex = info->duplex;
  dc->Mirrored = info->mirrored;
  if (page != nullptr) {
    page->PrintQuality = info->quality;
    page->Resolution3[0] = info->resolution[0];
    page->Resolution3[1] = info->resolution[1];
    page->PhotoPen = info->photoPen;
  }
  BOOL spooler = 0, network = 0, file = 0;
  GetPathAttributes(dc->OutputName, &spooler, &network, &file);
  dc->SpoolerPath = (spooler && !network && !file) ? 1 : 0;
  std::memcpy(dc->DeviceOptions, info->deviceOptions, sizeof dc->DeviceOptions);
  if (page != nullptr) {
    page->Huewise = info->huewise;
    page->GrayScale = info->grayScale;
    page->PaperType = info->paperType;
    page->Pens = info->pens;
    page->PensCopy = info->pens;
    page->ColorControl = info->colorControl;
    page->Intensity = info->intensity;
    page->Halftoning = info->halftoning;
    page->reserved12 = 0;
    page->reserved26 = 0;
    page->DriverConfig = 1;
    page->SimplePage = 1;
  }
  dc->reserved26 = 1;
  dc->reserved27 = 0;
  CrossInstanceStore* store = nullptr;
  if (CISGetPtr(&store) != 0) {
    return rc;
  }
  CISFreePtr(store);
  if (dc->Capabilities != nullptr) {
    if (page != nullptr) {
      rc = fillPageData(dc, info, page);
    } else {
      DWORD index = 0;
      rc = dc->Capabilities->GetPrinterIndex(&index);
      dc->SystemVersion = GetVersion();
      dc->OSWord = 0;
      dc->PrinterClass = printerClassOf(index);
    }
    if (rc != 0) {
      return rc;
    }
  }
  if ((flags2 & 0x01) != 0) {
    return rc;
  }
  if ((flags2 & 0x02) != 0) {
    dc->OpenJobValue2 = 0;
    return rc;
  }
  CoreLogInternalError(-401, __LINE__);
  return -401;
}

int32_t DCGetVP(DeviceContext* dc) {
  if (!isValidContext(dc)) {
    return -4;
  }
  WCHAR key[64];
  modelKey(dc, key);
  if (dc->Printer == nullptr && dc->Capabilities != nullptr) {
    int32_t rc = VPCapFreePtr(dc->Capabilities);
    dc->Capabilities = nullptr;
    if (rc != 0) {
      return rc;
    }
  }
  if (dc->Printer != nullptr) {
    if (equalNoCase(dc->Printer->Port(), dc->Port) && equalNoCase(dc->Printer->ModelName(), key)) {
      return 0;
    }
    dc->Printer->DevInstall(dc->PrinterName, dc->Printer->Port(), nullptr);
    int32_t rc = releaseBinding(dc);
    if (rc != 0) {
      return rc;
    }
  }
  int32_t tag = 0;
  int32_t rc = VPGetPointer(dc->Port, dc->SettingsPort, key, dc->PrinterName, &dc->Printer, &tag);
  if (rc != 0) {
    return rc;
  }
  dc->RegistryTag = static_cast<DWORD>(tag);
  dc->Printer->DCInitialize(dc);
  dc->Capabilities = dc->Printer->Capabilities();
  return 0;
}

int32_t DCReset(DeviceContext* dc, DeviceContext* replacement) {
  if (!isValidContext(dc) || !isValidContext(replacement)) {
    return -4;
  }
  WORD copies = dc->Copies;
  CSMemCollection* pools[3] = {dc->Pool1, dc->Pool2, dc->Pool3};
  if (!poolEmpty(dc->Pool4)) {
    keptPools().keep(dc, dc->Pool4);
    dc->KeptPool = dc->Pool4;
  } else {
    delete dc->Pool4;
  }
  dc->Pool4 = nullptr;
  keptPools().sweep(dc, false);
  CSMemCollection* kept = dc->KeptPool;
  int32_t rc = releaseBinding(dc);
  std::memcpy(static_cast<void*>(dc), replacement, sizeof *dc);
  dc->Copies = copies;
  dc->Pool1 = pools[0];
  dc->Pool2 = pools[1];
  dc->Pool3 = pools[2];
  dc->KeptPool = kept;
  replacement->ResetDone = 1;
  return rc;
}

int32_t DCDestroy(DeviceContext* dc, int32_t flags) {
  if ((flags & 0x01) == 0) {
    int32_t rc = (flags & 0x02) != 0 ? -5 : -402;
    CoreLogInternalError(rc, __LINE__);
    return rc;
  }
  if (!isValidContext(dc)) {
    return -4;
  }
  int32_t rc = 0;
  if (dc->ResetDone == 0) {
    rc = releaseBinding(dc);
    if (poolEmpty(dc->Pool4)) {
      delete dc->Pool4;
      dc->Pool4 = nullptr;
    }
  }
  delete dc->Pool1;
  delete dc->Pool2;
  delete dc->Pool3;
  dc->Pool1 = dc->Pool2 = dc->Pool3 = nullptr;
  keptPools().sweep(dc, true);
  return rc;
}
