// The core's tests drive jobs with stand-in bands; they run with the frame
// renderer unless a test installs the raster renderer itself.
#include "core/virtual_printer.h"

#include <gtest/gtest.h>

namespace {

class FrameRendererEnvironment : public testing::Environment {
public:
  void SetUp() override { vel::core::setRendererFactory(vel::core::makeFrameRenderer); }
};

[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new FrameRendererEnvironment);

} // namespace
