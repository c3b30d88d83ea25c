// Image-profile viewer: turns an image file of the core (the recordings of
// the image profile, or any other) into a picture a person can look at.
// Components are drawn by their kind: red, green and blue as light, black,
// cyan, magenta and yellow as ink on white (two components of one ink add
// up), palette indexes through the image's tags (COLORREF 0x00BBGGRR), other
// kinds as grey ink. Every component is sampled at the image's highest
// resolution.
#pragma once

#include "core/image_file.h"
#include "platform/gdi.h"

#include <filesystem>
#include <string>

namespace vel::ippview {

// "type 4, layout 1, 4800 x 6300, 4 components: K 2 levels 600x600 dpi, ..."
std::string describe(const ImageFile& image);

// The picture of the image; empty when it has more than kMaxPixels pixels.
inline constexpr uint64_t kMaxPixels = 200ull * 1000 * 1000;
vel::platform::Image render(ImageFile& image);

// Opens `file`, renders it and writes it as PNG to `png`; the error for
// people, or empty.
std::string convert(const std::filesystem::path& file, const std::filesystem::path& png);

} // namespace vel::ippview
