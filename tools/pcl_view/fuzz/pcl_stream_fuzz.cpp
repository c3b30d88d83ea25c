// Fuzz target: any bytes read as a printer stream by the inspector: parsed,
// listed, decoded, and every small decoded page drawn plane by plane and as
// a composite. Inputs and pages are kept small here (a sheet takes seconds
// to decode and draw in this build), so the fuzzer tries thousands of
// streams a second; the seeds in fuzz/corpus/pcl_stream_fuzz reach every
// command the decoder acts on.
#include "pcl_view.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32 * 1024)
    return 0;
  const std::span<const uint8_t> stream(data, size);
  (void)vel::pcl::listCommands(vel::pcl::parsePcl(stream));
  vel::pcl::DecodeLimits limits;
  limits.maxPageRows = 2000;
  limits.maxPagePlaneBytes = 1u << 20;
  const vel::pcl::DecodedJob job = vel::pcl::decodeJob(stream, limits);
  for (const vel::pcl::RasterPage& page : job.pages) {
    size_t bytes = 0;
    for (size_t b : page.planeBytes)
      bytes += b * static_cast<size_t>(page.rows);
    if (bytes > 4 * 1024)
      continue;
    for (size_t plane = 0; plane < page.planes.size(); ++plane)
      (void)vel::pcl::planeImage(page, plane);
    const vel::pcl::InspectImage composite = vel::pcl::compositeImage(page);
    (void)vel::pcl::meanDarkness(composite, 0, 0, composite.width, composite.height);
  }
  return 0;
}
