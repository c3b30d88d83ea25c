// vel print-raster: prints a PNG or PPM image as one page through the core
// and writes the printer's stream to the printer's port.
#include "command.h"
#include "print_raster.h"
#include "profile_switch.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Turns the command line into one PrintSettings, opens the image, hands both to printImage and
// reports what came back. Argument mistakes end with exit code 2 before the image is opened, while
// an unreadable image or a failed print ends with 1. When a recording is asked for, its switch
// object has to live across the printImage call, so it is made just before and destroyed just
// after.
constexpr const char* kUsage =
    "IMAGE [--printer NAME] [--paper letter|a4|...] [--quality draft|normal|best] "
    "[--media plain|...] [--mono] [--tricolour] [--profile] [-o OUT]";

void printHelp() {
  std::printf(
      "usage: vel print-raster %s\n"
      "\n"
      "Prints IMAGE (PNG, or binary PPM with 8-bit samples) as one page. The image is scaled to\n"
      "fit the page's printable area, keeping its aspect ratio, and centred on it; it is printed\n"
      "at the colour resolution of the chosen quality.\n"
      "\n"
      "  --printer NAME   the printer to use (default: the first one; with none installed, a\n"
      "                   printer of the first model is installed on a FILE: port)\n"
      "  --paper NAME     paper size (default: the model's default paper)\n"
      "  --quality Q      draft, normal (default) or best\n"
      "  --media NAME     media type (default: plain)\n"
      "  --mono           print in black only\n"
      "  --tricolour      print with the tricolour cartridge alone (black made of C, M, Y)\n"
      "  --profile        record the page at the four stages of the renderer (bands as they\n"
      "                   arrive, before halftoning, after it, and as they go to the\n"
      "                   encapsulator) as image files in the state folder's profile folder;\n"
      "                   ipp-view turns them into PNG files\n"
      "  -o OUT           the file the printer stream goes to (FILE: ports; default: the port's\n"
      "                   output file in the state folder)\n"
      "\n"
      "An unknown paper, quality or media name is refused with the names the printer accepts.\n",
      kUsage);
}

// Hands back the code it was given, so a caller can report and leave in one return statement. The
// default 1 is for failures of the work itself; the argument checks pass 2.
int fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "vel print-raster: %s\n", message.c_str());
  return code;
}

int runPrintRaster(const std::vector<std::string_view>& args) {
  vel::printraster::PrintSettings settings;
  std::string image;
  bool profile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the word after the option and moves i onto it, so the loop does not meet it again as
    // an argument. With --paper at index 0 and a4 at 1, i is 1 on return and the loop goes on at
    // 2. It gives false when the option is the last word.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        return false;
      }
      into = args[++i];
      return true;
    };
    // Made afresh for each argument; the value of -o lands here and reaches settings.output only
    // after it has passed the check for emptiness.
    std::string out;
    if (a == "--help" || a == "-h") {
      printHelp();
      return 0;
    } else if (a == "--mono") {
      settings.mono = true;
    } else if (a == "--tricolour") {
      settings.tricolour = true;
    } else if (a == "--profile") {
      profile = true;
    } else if (a == "--printer" || a == "--paper" || a == "--quality" || a == "--media" ||
               a == "-o") {
      // The last arm can only mean -o, because the condition above lets just these five names in.
      // A new option with a value must be added in both places.
      std::string& into = a == "--printer" ? settings.printer
                          : a == "--paper" ? settings.paper
                          : a == "--quality" ? settings.quality
                          : a == "--media" ? settings.media
                                           : out;
      // An empty word counts as a missing value. An option given twice keeps its last value.
      if (!value(into) || into.empty()) {
        return fail("option " + std::string(a) + " needs a value", 2);
      }
      if (a == "-o") {
        settings.output = out;
      }
    } else if (!a.empty() && a[0] != '-' && image.empty()) {
      // The first plain word is the image. A second one, an empty word or an unknown option falls
      // through to the error below.
      image = a;
    } else {
      return fail("unexpected argument '" + std::string(a) + "' (see vel print-raster --help)", 2);
    }
  }
  if (image.empty()) {
    std::fprintf(stderr, "usage: vel print-raster %s\n", kUsage);
    return 2;
  }
  // Only the header is read here; the rows are read as the page is rendered.
  const vel::printraster::OpenedImage opened = vel::printraster::openImage(image);
  if (!opened.source) {
    return fail(opened.error);
  }
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  vel::printraster::ProgressFunction progress;
  // Left empty when the output is redirected, so files and pipes get no carriage returns.
  if (terminal) {
    progress = [](int page, int band, int bands) {
      std::printf("\rpage %d: band %d/%d", page, band, bands);
      // The line has no newline, so without the flush a line-buffered terminal would not show it
      // until later.
      std::fflush(stdout);
    };
  }
  std::unique_ptr<vel::printraster::ImageProfileSwitch> recording;
  if (profile) {
    recording = std::make_unique<vel::printraster::ImageProfileSwitch>();
  }
  const vel::printraster::PrintResult r =
      vel::printraster::printImage(*opened.source, settings, progress);
  recording.reset();
  if (terminal) {
    std::printf("\n");
  }
  // This and the notes come before the check of r.ok, so they are shown for a failed print too.
  if (r.installedPrinter) {
    std::printf("installed printer '%s' on FILE:\n", r.printer.c_str());
  }
  for (const std::string& note : r.notes) {
    std::printf("note: %s\n", note.c_str());
  }
  if (!r.ok) {
    return fail(r.error);
  }
  // Only file output has a byte count to show. The line ends like "printed 1 page (5120 bytes) on
  // 'P' to out.prn" for a file and "printed 2 pages on 'P' to port LPT1:" for a port.
  const std::string size =
      r.toFile ? " (" + std::to_string(r.bytes) + " bytes)" : std::string();
  std::printf("printed %d page%s%s on '%s' to %s%s\n", r.pages, r.pages == 1 ? "" : "s",
              size.c_str(), r.printer.c_str(), r.toFile ? "" : "port ", r.output.c_str());
  if (profile) {
    for (const auto& file : vel::printraster::ImageProfileSwitch::recordings(r.pages)) {
      std::printf("recorded %s\n", file.string().c_str());
    }
  }
  return 0;
}

VelCommandRegistration g_printRaster({"print-raster", "IMAGE [options] (see --help)",
                                      "print a PNG or PPM image as one page", runPrintRaster});

} // namespace
