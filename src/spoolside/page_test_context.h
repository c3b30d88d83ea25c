// A job's device context for the page tests: cleared, valid, with its
// DriverBlock and the record, render-list and page pools.
#pragma once

#include "base/mem_block.h"
#include "core/device_context.h"
#include "driver_block.h"

#include <cstring>

namespace vel::spool {

struct PageTestContext {
  PageTestContext() {
    std::memset(&dc, 0, sizeof dc);
    dc.Size = kDeviceContextSize;
    dc.Creator = 1; // velraster takes the context for a device
    dc.DriverBlock = &block;
    dc.Pool1 = &record;
    dc.Pool2 = &renderList;
    dc.Pool4 = &pages;
    dc.OSMajor = 4;
  }
  DeviceContext dc;
  DriverBlock block;
  CSMemCollection record{1000000};
  CSMemCollection renderList{1000000};
  CSMemCollection pages;
};

} // namespace vel::spool
