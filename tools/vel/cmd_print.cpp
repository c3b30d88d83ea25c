// vel print: prints an SVG document through a printer device context: the
// GDI's calls go through the graphics engine to the printer's graphics
// driver, whose packet blocks the spooler hands to the driver's spooler side,
// which records, renders and halftones each page and writes the printer's
// stream to its port.
#include "command.h"
#include "print_raster.h"

#include "engine/engine.h"
#include "kernel/packet_blocks.h"
#include "platform/byte_order.h"
#include "platform/spooler.h"
#include "platform/strings.h"
#include "printer_settings/ntdevmode.h"
#include "svg/svg_document.h"
#include "svg/svg_draw.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Turns an SVG file into a print job and reports what the driver wrote. The file is parsed first,
// then a printer and its settings are chosen, a job channel is opened and registered with the
// engine, and the document is drawn on a printer DC. The channel keeps every write, which is what
// the block summary and the saved block file are made from once the job has ended. The order
// matters: the channel has to be registered before the DC is created, and the provider and
// progress observer are process-wide and are reset on the way out.
constexpr const char* kUsage =
    "FILE.svg [--printer NAME] [--paper letter|a4|...] [--quality draft|normal|best] [--media plain|...] "
    "[--mono] [--blocks FILE] [-o OUT]";

void printHelp() {
  std::printf(
      "usage: vel print %s\n"
      "\n"
      "Prints an SVG document (one page, or one page per top-level <g class=\"page\">) through the\n"
      "printer's driver to its port: drawing calls, the graphics driver's packet blocks, the\n"
      "spooler side's display lists, band rendering, halftoning and PCL. On a terminal it shows\n"
      "each page's bands as they go to the printer; it ends with a summary of the job.\n"
      "\n"
      "  --printer NAME   the printer (default: the first one; with none installed, a printer of\n"
      "                   the first model is installed on a FILE: port)\n"
      "  --paper NAME     paper size (default: A4 in a metric country, else Letter)\n"
      "  --quality Q      draft, normal (default) or best\n"
      "  --media NAME     media type (default: plain)\n"
      "  --mono           print in black only\n"
      "  --blocks FILE    save the job's writes: each a 4-byte little-endian length and its bytes\n"
      "  -o OUT           the file the printer stream goes to (FILE: ports; default: the port's\n"
      "                   output file in the state folder)\n"
      "\n"
      "A file that is not well-formed SVG, has no or a huge page size or names an image that\n"
      "cannot be read is refused and no job is made. Unsupported elements are skipped with a\n"
      "warning each.\n",
      kUsage);
}

// Returns the code so that callers can report and leave in one statement. They pass 2 for a wrong
// command line; the default of 1 is for everything else.
int fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "vel print: %s\n", message.c_str());
  return code;
}

// Why the printer's last job did not print, from its queue.
std::string jobProblem(const std::u16string& printer) {
  const auto queue = vel::platform::printerQueue(printer.c_str());
  if (queue.empty()) {
    return "the printer has no job";
  }
  // The newest job is taken to be the last entry of the queue, so this should be asked right after
  // the job failed.
  const vel::platform::QueuedJob& last = queue.back();
  return "job " + std::to_string(last.id) + " " + last.status +
         (last.problem.empty() ? std::string() : ": " + vel::platform::quotableText(last.problem));
}

std::string shownPort(const std::u16string& printer) {
  HANDLE h = nullptr;
  std::string port;
  if (OpenPrinterW(printer.c_str(), &h, nullptr)) {
    DWORD needed = 0;
    // Called without a buffer to learn the size. The second call then fills a vector of that size,
    // and the strings of PRINTER_INFO_2W lie inside it, so the port name is copied out before the
    // vector goes.
    GetPrinterW(h, 2, nullptr, 0, &needed);
    std::vector<BYTE> info(needed);
    if (needed != 0 && GetPrinterW(h, 2, info.data(), needed, &needed)) {
      const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(info.data());
      port = vel::platform::narrowUtf8(pi->pPortName ? std::u16string_view(pi->pPortName) : std::u16string_view());
    }
    ClosePrinter(h);
  }
  // An empty text is the result if the printer cannot be opened or gives no information.
  return vel::platform::quotableText(port);
}

// Expects an id already masked with kIdMask. That is why the abort and font query constants are
// masked in their labels, as they would not match otherwise.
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
  // The number of coming writes that hold surface bits. These have no block header and must be
  // skipped, or their pixels would be read as ids and lengths.
  DWORD chunks = 0;
  for (const auto& w : writes) {
    // A 12-byte write with the kernel error id is still taken as a block while bits are expected,
    // and it does not use up one of the expected chunks.
    if (chunks > 0 && !(w.size() == 12 && (vel::loadLE32(w.data()) & vel::packet::kIdMask) == vel::packet::kKernelError)) {
      --chunks;
      continue;
    }
    size_t off = 0;
    // One write may hold several blocks back to back, so off moves on by each block's length until
    // the write is used up.
    while (off < w.size()) {
      const size_t n = vel::packet::blockLength(std::span(w).subspan(off));
      // A length of 0 means the bytes are not a readable block. Going on would never advance, so
      // counting stops and the counts so far are returned with sound set to false.
      if (n == 0) {
        sound = false;
        return counts;
      }
      const DWORD id = vel::loadLE32(w.data() + off) & vel::packet::kIdMask;
      ++counts[blockName(id)];
      if (id == vel::packet::kSurface) {
        // The number at byte 36 of a surface block tells how many writes of bits follow: with 3
        // there, the next three writes are passed over.
        chunks = vel::loadLE32(w.data() + off + 36);
      }
      off += n;
    }
  }
  return counts;
}

// Returns 0 when the job was printed and reported, 2 for a wrong command line and 1 for any other
// failure, including one found after the job has already been printed.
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
      // Picks the string the option fills, so the value check and the assignment are written once
      // for all options. A value may itself begin with a dash, since only a missing or empty one
      // is refused here.
      std::string& into = a == "--printer"  ? settings.printer
                          : a == "--paper"  ? settings.paper
                          : a == "--quality" ? settings.quality
                          : a == "--media"  ? settings.media
                          : a == "--blocks" ? blocks
                                            : out;
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return fail("option " + std::string(a) + " needs a value", 2);
      }
      // Moves i on to the value, so the loop does not take it for the file name.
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
  // Image references are resolved against the folder of the document. A bare file name has no
  // parent path, so the current folder is used. Parsing before a printer is chosen means a refused
  // file neither installs a printer nor starts a job.
  const vel::svg::ParseResult parsed = vel::svg::parse(text.str(), base.empty() ? "." : base);
  if (!parsed.document) {
    return fail("'" + file + "' refused: " + parsed.error);
  }
  for (const std::string& w : parsed.document->warnings) {
    std::fprintf(stderr, "vel print: warning: %s\n", w.c_str());
  }

  const vel::printraster::ChosenPrinter chosen = vel::printraster::choosePrinter(settings);
  if (!chosen.error.empty()) {
    return fail(chosen.error);
  }
  if (chosen.installed) {
    std::printf("installed printer '%s' on FILE:\n", chosen.name.c_str());
  }
  // The settings may have named no printer, and jobDevmode has to work on the one really chosen.
  settings.printer = chosen.name;
  vel::printraster::JobDevmode job = vel::printraster::jobDevmode(settings);
  if (!job.error.empty()) {
    return fail(job.error);
  }
  const std::u16string printer(job.devmode.PrinterName);
  auto channel = vel::engine::HostedJobChannel::open(printer);
  if (!channel) {
    return fail("the printer '" + job.printerName + "' has no spooler-side driver");
  }
  // Must come before any drawing: the summary and --blocks read the stored writes after the job.
  channel->keepWrites();
  // The lambda shares ownership of the channel and returns it whatever name is asked for. This
  // function keeps its own pointer for the report.
  vel::engine::setJobChannelProvider([channel](std::u16string_view) { return channel; });
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  if (terminal) {
    // The carriage return rewrites the same line for each band, and the flush is needed because no
    // newline follows. It is left out when output is not a terminal, which keeps the counter out
    // of files and pipes.
    vel::platform::setBandProgressObserver([](int page, int band, int bands) {
      std::printf("\rpage %d: band %d/%d", page, band, bands);
      std::fflush(stdout);
    });
  }
  // The destructor runs at every return below, so neither global hook outlives the command.
  struct Restore {
    ~Restore() {
      vel::platform::setBandProgressObserver(nullptr);
      vel::engine::setJobChannelProvider(nullptr);
    }
  } restore;
  HDC dc = CreateDCW(u"WINSPOOL", printer.c_str(), nullptr, &job.devmode.dmPublic);
  if (!dc) {
    return fail("the printer's graphics driver cannot be enabled");
  }
  std::u16string output;
  if (!out.empty()) {
    std::error_code ec;
    output = std::filesystem::absolute(out, ec).u16string();
  }
  const std::u16string docName = std::filesystem::path(file).filename().u16string();
  // A null output leaves the choice of file to the port. docName and output must live until
  // StartDocW has read them, as the structure only holds pointers.
  DOCINFOW doc{sizeof(DOCINFOW), docName.c_str(), output.empty() ? nullptr : output.c_str(), nullptr, 0};
  if (StartDocW(dc, &doc) <= 0) {
    DeleteDC(dc);
    return fail("the job cannot be started: " + jobProblem(printer));
  }
  const vel::svg::DrawResult drawn = vel::svg::drawDocument(dc, *parsed.document);
  // Ends the progress line, so that the messages below start on a line of their own.
  if (terminal) {
    std::printf("\n");
  }
  if (!drawn.ok) {
    // A half-drawn job is aborted, not ended, and the queue is asked for the reason after that.
    AbortDoc(dc);
    DeleteDC(dc);
    return fail(drawn.error + " (" + jobProblem(printer) + ")");
  }
  // EndDoc comes before the counts and byte totals are read, so they cover the whole job. The DC
  // is deleted whether it succeeded or not.
  const bool ended = EndDoc(dc) > 0;
  DeleteDC(dc);
  if (!ended) {
    return fail("the job failed: " + jobProblem(printer));
  }

  bool sound = false;
  const auto counts = countBlocks(channel->writes(), sound);
  size_t blockBytes = 0;
  for (const auto& w : channel->writes()) {
    blockBytes += w.size();
  }
  // Names the channel's output file if there is one, otherwise the printer's port.
  const std::string where = channel->output().empty() ? "port " + shownPort(printer) : channel->output();
  // The byte count here is the channel's own figure; blockBytes in the next line adds up the
  // driver's writes, surface bits included.
  std::printf("printed %d page%s of '%s' on '%s' to %s (%llu bytes)\n", drawn.pages, drawn.pages == 1 ? "" : "s",
              file.c_str(), job.printerName.c_str(), where.c_str(), static_cast<unsigned long long>(channel->bytes()));
  std::printf("the driver wrote %zu writes, %zu bytes of packet blocks:\n", channel->writes().size(), blockBytes);
  for (const auto& [name, n] : counts) {
    std::printf("  %-18s %d\n", name.c_str(), n);
  }
  for (const std::string& note : job.notes) {
    std::printf("note: %s\n", note.c_str());
  }
  // Checked after the summary, so the blocks counted so far are still shown. The command then
  // fails and saves no block file.
  if (!sound) {
    return fail("the driver wrote a block this command cannot read");
  }
  if (!blocks.empty()) {
    // Each write gets a 4-byte little-endian length in front, so a write of 12 bytes takes 16 in
    // the file and the borders between writes can be found again.
    const std::vector<BYTE> framed = vel::engine::framedWrites(channel->writes());
    std::ofstream o(blocks, std::ios::binary);
    if (!o.write(reinterpret_cast<const char*>(framed.data()), static_cast<std::streamsize>(framed.size()))) {
      return fail("cannot write '" + blocks + "'");
    }
  }
  return 0;
}

VelCommandRegistration g_print({"print", "FILE.svg [options] (see --help)",
                                "print an SVG document through the printer's graphics driver", runPrint});

} // namespace
