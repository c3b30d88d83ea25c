// vel print: prints an SVG document through a printer device context: the
// GDI's calls go through the graphics engine to the printer's graphics
// driver, which writes the job's packet blocks.
#include "command.h"
#include "print_raster.h"

#include "engine/engine.h"
#include "kernel/packet_blocks.h"
#include "platform/byte_order.h"
#include "printer_settings/ntdevmode.h"
#include "svg/svg_document.h"
#include "svg/svg_draw.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

constexpr const char* kUsage =
    "FILE.svg [--printer NAME] [--paper letter|a4|...] [--quality draft|normal|best] [--media plain|...] "
    "[--mono] [--blocks FILE] [-o OUT]";

void printHelp() {
  std::printf(
      "usage: vel print %s\n"
      "\n"
      "Prints an SVG document (one page, or one page per top-level <g class=\"page\">) through the\n"
      "printer's graphics driver and reports the packet blocks the driver wrote for the job.\n"
      "\n"
      "  --printer NAME   the printer (default: the first installed, else \"vel\")\n"
      "  --paper NAME     paper size (default: A4 in a metric country, else Letter)\n"
      "  --quality Q      draft, normal (default) or best\n"
      "  --media NAME     media type (default: plain)\n"
      "  --mono           print in black only\n"
      "  --blocks FILE    save the job's writes: each a 4-byte little-endian length and its bytes\n"
      "  -o OUT           the printer stream's file (not written yet: the spooler side of the\n"
      "                   driver is still to come)\n"
      "\n"
      "A file that is not well-formed SVG, has no or a huge page size or names an image that\n"
      "cannot be read is refused and no job is made. Unsupported elements are skipped with a\n"
      "warning each.\n",
      kUsage);
}

int fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "vel print: %s\n", message.c_str());
  return code;
}

const char* blockName(DWORD id) {
  switch (id) {
  case vel::packet::kBitBlt: return "BitBlt";
  case vel::packet::kStrokeAndFillPath: return "StrokeAndFillPath";
  case vel::packet::kStrokePath: return "StrokePath";
  case vel::packet::kFillPath: return "FillPath";
  case vel::packet::kClip: return "clip";
  case vel::packet::kPath: return "path";
  case vel::packet::kSurface: return "surface";
  case vel::packet::kLineAttributes: return "line attributes";
  case vel::packet::kRealizeBrush: return "RealizeBrush";
  case vel::packet::kStretchBlt: return "StretchBlt";
  case vel::packet::kPaint: return "Paint";
  case vel::packet::kLineTo: return "LineTo";
  case vel::packet::kCopyBits: return "CopyBits";
  case vel::packet::kStartDoc: return "StartDoc";
  case vel::packet::kStartPage: return "StartPage";
  case vel::packet::kStartBanding: return "StartBanding";
  case vel::packet::kNextBand: return "NextBand";
  case vel::packet::kKernelError: return "kernel error";
  case vel::packet::kTextOut: return "TextOut";
  case vel::packet::kAbortCall & vel::packet::kIdMask: return "abort";
  case vel::packet::kFontQuery & vel::packet::kIdMask: return "font query";
  default: return "unknown";
  }
}

// Counts the blocks of the recorded writes (surface bits are not blocks).
std::map<std::string, int> countBlocks(const std::vector<std::vector<BYTE>>& writes, bool& sound) {
  std::map<std::string, int> counts;
  sound = true;
  DWORD chunks = 0;
  for (const auto& w : writes) {
    if (chunks > 0 && !(w.size() == 12 && (vel::loadLE32(w.data()) & vel::packet::kIdMask) == vel::packet::kKernelError)) {
      --chunks;
      continue;
    }
    size_t off = 0;
    while (off < w.size()) {
      const size_t n = vel::packet::blockLength(std::span(w).subspan(off));
      if (n == 0) {
        sound = false;
        return counts;
      }
      const DWORD id = vel::loadLE32(w.data() + off) & vel::packet::kIdMask;
      ++counts[blockName(id)];
      if (id == vel::packet::kSurface) {
        chunks = vel::loadLE32(w.data() + off + 36);
      }
      off += n;
    }
  }
  return counts;
}

int runPrint(const std::vector<std::string_view>& args) {
  vel::printraster::PrintSettings settings;
  std::string file, blocks, out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      printHelp();
      return 0;
    } else if (a == "--mono") {
      settings.mono = true;
    } else if (a == "--printer" || a == "--paper" || a == "--quality" || a == "--media" || a == "--blocks" ||
               a == "-o") {
      std::string& into = a == "--printer"  ? settings.printer
                          : a == "--paper"  ? settings.paper
                          : a == "--quality" ? settings.quality
                          : a == "--media"  ? settings.media
                          : a == "--blocks" ? blocks
                                            : out;
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return fail("option " + std::string(a) + " needs a value", 2);
      }
      into = args[++i];
    } else if (!a.empty() && a[0] != '-' && file.empty()) {
      file = a;
    } else {
      return fail("unexpected argument '" + std::string(a) + "' (see vel print --help)", 2);
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: vel print %s\n", kUsage);
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return fail("cannot read '" + file + "'");
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::filesystem::path base = std::filesystem::path(file).parent_path();
  const vel::svg::ParseResult parsed = vel::svg::parse(text.str(), base.empty() ? "." : base);
  if (!parsed.document) {
    return fail("'" + file + "' refused: " + parsed.error);
  }
  for (const std::string& w : parsed.document->warnings) {
    std::fprintf(stderr, "vel print: warning: %s\n", w.c_str());
  }

  vel::printraster::JobDevmode job = vel::printraster::jobDevmode(settings);
  if (!job.error.empty()) {
    return fail(job.error);
  }
  auto channel = std::make_shared<vel::engine::RecordingChannel>();
  vel::engine::setJobChannelProvider([channel](std::u16string_view) { return channel; });
  const std::u16string printer(job.devmode.PrinterName);
  HDC dc = CreateDCW(u"WINSPOOL", printer.c_str(), nullptr, &job.devmode.dmPublic);
  if (!dc) {
    return fail("the printer's graphics driver cannot be enabled");
  }
  const std::u16string docName = std::filesystem::path(file).filename().u16string();
  DOCINFOW doc{sizeof(DOCINFOW), docName.c_str(), nullptr, nullptr, 0};
  if (StartDocW(dc, &doc) <= 0) {
    DeleteDC(dc);
    return fail("the job cannot be started");
  }
  const vel::svg::DrawResult drawn = vel::svg::drawDocument(dc, *parsed.document);
  if (!drawn.ok) {
    AbortDoc(dc);
    DeleteDC(dc);
    return fail(drawn.error);
  }
  const bool ended = EndDoc(dc) > 0;
  DeleteDC(dc);
  vel::engine::setJobChannelProvider(nullptr);
  if (!ended) {
    return fail("the job could not be ended");
  }

  bool sound = false;
  const auto counts = countBlocks(channel->writes(), sound);
  std::printf("printed %d page%s of '%s' on '%s': %zu writes, %zu bytes of packet blocks\n", drawn.pages,
              drawn.pages == 1 ? "" : "s", file.c_str(), job.printerName.c_str(), channel->writes().size(),
              channel->bytesWritten());
  for (const auto& [name, n] : counts) {
    std::printf("  %-18s %d\n", name.c_str(), n);
  }
  for (const std::string& note : job.notes) {
    std::printf("note: %s\n", note.c_str());
  }
  if (!sound) {
    return fail("the driver wrote a block this command cannot read");
  }
  if (!blocks.empty()) {
    const std::vector<BYTE> framed = channel->framed();
    std::ofstream o(blocks, std::ios::binary);
    if (!o.write(reinterpret_cast<const char*>(framed.data()), static_cast<std::streamsize>(framed.size()))) {
      return fail("cannot write '" + blocks + "'");
    }
  }
  if (!out.empty()) {
    std::printf("note: no printer stream was written to '%s' (the spooler side is still to come)\n", out.c_str());
  }
  return 0;
}

VelCommandRegistration g_print({"print", "FILE.svg [options] (see --help)",
                                "print an SVG document through the printer's graphics driver", runPrint});

} // namespace
