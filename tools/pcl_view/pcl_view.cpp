// PCL inspector: command parser, raster decoder and page images.
#include "pcl_view.h"

#include "platform/gdi.h"

#include <algorithm>
#include <cstdio>

namespace vel::pcl {

namespace {

// Turns the bytes of a PCL stream into commands, replays them to build raster pages and draws
// those pages as pixels. parsePcl splits the stream; Decoder walks the commands in order, keeping
// layout, compression method and seed rows as state, and collects rows in a PageBuilder until
// endPage packs them into a RasterPage. planeImage and compositeImage work only from such a
// finished page, and writePagePngs saves what they draw. Problems are recorded as text in the
// result instead of thrown, and what was decoded before them is kept.
constexpr uint8_t kEscape = 0x1B;
// Limits that keep a damaged stream from asking for unbounded memory.
constexpr size_t kMaxPlanes = 18;
constexpr size_t kMaxPlaneRowBytes = 65535;
// Memory a page's composite may take in pixels (a Letter sheet at 600 dpi
// is 34 M pixels); the page's own limits are DecodeLimits.
constexpr size_t kMaxCompositePixels = size_t{200} << 20;

bool isParameterCharacter(uint8_t c) { return c >= 0x21 && c <= 0x2F; }
bool isGroupCharacter(uint8_t c) { return c >= 0x60 && c <= 0x7E; }
bool isUpperTerminator(uint8_t c) { return c >= 0x40 && c <= 0x5E; }
bool isLowerTerminator(uint8_t c) { return c >= 0x60 && c <= 0x7E; }

// Expects the terminator already in upper case, so the data commands are found inside combined
// sequences too. For these commands the value is a byte count, and parsePcl must step over that
// many bytes or it would read raster data as commands.
bool carriesData(char parameter, char group, char terminator) {
  if (parameter != '*')
    return false;
  return (group == 'b' && (terminator == 'V' || terminator == 'W')) ||
         (group == 'g' && terminator == 'W') || (group == 'o' && terminator == 'W');
}

enum class Ink { Black, Cyan, Magenta, Yellow, LightCyan, LightMagenta };

// The two vectors run in parallel: inks[i] is the ink of components[i].
struct Layout {
  std::vector<RasterComponent> components;
  std::vector<Ink> inks;
};

// Negative counts give the same inks in the same order as positive ones, and any count other than
// 3 or 4 falls back to black alone.
Layout simpleLayout(int planes) {
  Layout layout;
  const RasterComponent plain{300, 300, 2, 1, 1};
  if (planes == 3 || planes == -3) {
    layout.inks = {Ink::Cyan, Ink::Magenta, Ink::Yellow};
  } else if (planes == 4 || planes == -4) {
    layout.inks = {Ink::Black, Ink::Cyan, Ink::Magenta, Ink::Yellow};
  } else {
    layout.inks = {Ink::Black};
  }
  layout.components.assign(layout.inks.size(), plain);
  return layout;
}

// These letters form the page's ink string, which compositeImage reads back; lower case marks the
// light inks.
char inkLetter(Ink ink) {
  switch (ink) {
  case Ink::Black: return 'K';
  case Ink::Cyan: return 'C';
  case Ink::Magenta: return 'M';
  case Ink::Yellow: return 'Y';
  case Ink::LightCyan: return 'c';
  case Ink::LightMagenta: return 'm';
  }
  return 'K';
}

// Planes needed to hold the levels 0 to levels - 1: 2 levels take 1, 3 or 4 take 2, and 5 to 8
// take 3. Callers limit levels to 8.
int bitPlanesFor(int levels) {
  if (levels <= 2)
    return 1;
  if (levels <= 4)
    return 2;
  return 3;
}

// Extension of methods 3 and 9: bytes of 255 continue, a smaller byte ends.
bool readExtension(std::span<const uint8_t> data, size_t& at, size_t& value) {
  // The value comes in holding the field's maximum and is added to: 31 followed by the bytes 255
  // and 10 gives 296. An exact 31 therefore still needs a byte of 0 after it. Running out of data
  // is an error.
  while (true) {
    if (at >= data.size())
      return false;
    const uint8_t b = data[at++];
    value += b;
    if (b != 255)
      return true;
  }
}

// Gives the decoding methods one place to grow a row within the size limit. It holds a reference,
// so the row must outlive it.
class RowBuffer {
public:
  explicit RowBuffer(std::vector<uint8_t>& row) : m_row(row) {}
  // Grows with zeros and never shrinks, so a seed longer than the new data keeps its tail.
  bool ensure(size_t size) {
    if (size > kMaxPlaneRowBytes)
      return false;
    if (m_row.size() < size)
      m_row.resize(size, 0);
    return true;
  }
  std::vector<uint8_t>& row() { return m_row; }

private:
  std::vector<uint8_t>& m_row;
};

// Methods 3 and 9: `count` bytes of the data at `at` replace the row's bytes
// `offset` past `position`; both advance.
bool replaceBytes(std::span<const uint8_t> data, size_t& at, RowBuffer& buffer, size_t& position,
                  size_t offset, size_t count) {
  // The offset counts from the end of the previous replacement, not from the start of the row.
  position += offset;
  // Both ends are checked before copying: the source must hold count bytes and the row must be
  // allowed to reach position + count.
  if (at + count > data.size() || !buffer.ensure(position + count))
    return false;
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), count,
              buffer.row().begin() + static_cast<std::ptrdiff_t>(position));
  at += count;
  position += count;
  return true;
}

// Decodes one plane transfer into `row`, which holds the plane's seed on
// entry. Returns false on malformed data.
bool decodePlane(int method, std::span<const uint8_t> data, std::vector<uint8_t>& row) {
  RowBuffer buffer(row);
  // Methods 0, 1 and 2 build the row anew, while 3 and 9 edit the seed in place. Empty data thus
  // gives an empty row in the first group and repeats the previous row in the second.
  switch (method) {
  case 0:
    if (data.size() > kMaxPlaneRowBytes)
      return false;
    row.assign(data.begin(), data.end());
    return true;
  case 1: {
    row.clear();
    if (data.size() % 2 != 0)
      return false;
    // Pairs of repeat count and value, where the count is stored less one: 2, 0xFF appends three
    // bytes of 0xFF.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      if (!buffer.ensure(row.size() + data[i] + 1u))
        return false;
      // The growth made by ensure is undone so that insert appends at the old end. With 5 bytes in
      // the row and a run of 3, the size goes 5, 8, 5, 8.
      row.resize(row.size() - (data[i] + 1u));
      row.insert(row.end(), data[i] + 1u, data[i + 1]);
    }
    return true;
  }
  case 2: {
    row.clear();
    size_t i = 0;
    while (i < data.size()) {
      // Read as signed: 2 means three literal bytes follow, -3 means the next byte is repeated
      // four times, and -128 does nothing.
      const int8_t control = static_cast<int8_t>(data[i++]);
      if (control >= 0) {
        const size_t count = static_cast<size_t>(control) + 1;
        if (i + count > data.size() || row.size() + count > kMaxPlaneRowBytes)
          return false;
        row.insert(row.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(i + count));
        i += count;
      } else if (control != -128) {
        const size_t count = static_cast<size_t>(1 - control);
        if (i >= data.size() || row.size() + count > kMaxPlaneRowBytes)
          return false;
        row.insert(row.end(), count, data[i++]);
      }
    }
    return true;
  }
  case 3: {
    size_t i = 0, position = 0;
    while (i < data.size()) {
      const uint8_t command = data[i++];
      // The top three bits are the count less one and the low five the offset: 0x45 skips 5 bytes
      // and replaces 3.
      const size_t count = (command >> 5) + 1u;
      size_t offset = command & 31u;
      if (offset == 31 && !readExtension(data, i, offset))
        return false;
      if (!replaceBytes(data, i, buffer, position, offset, count))
        return false;
    }
    return true;
  }
  case 9: {
    size_t i = 0, position = 0;
    while (i < data.size()) {
      const uint8_t command = data[i++];
      // The high bit chooses between literal bytes (clear) and one repeated byte (set), each with
      // its own field widths.
      if ((command & 0x80) == 0) {
        // For example, 0x0A skips 1 byte and replaces 3. The count is compared after its 1 is
        // added, so 8 stands for a full field of 7.
        size_t offset = (command >> 3) & 15u;
        size_t count = (command & 7u) + 1;
        if (offset == 15 && !readExtension(data, i, offset))
          return false;
        if (count == 8 && !readExtension(data, i, count))
          return false;
        if (!replaceBytes(data, i, buffer, position, offset, count))
          return false;
      } else {
        // For example, 0xA3 skips 1 byte and writes 5 copies of the next one. A full count field
        // of 31 becomes 33 here, which is what asks for extension bytes.
        size_t offset = (command >> 5) & 3u;
        size_t count = (command & 31u) + 2;
        if (offset == 3 && !readExtension(data, i, offset))
          return false;
        if (count == 33 && !readExtension(data, i, count))
          return false;
        position += offset;
        if (i >= data.size() || !buffer.ensure(position + count))
          return false;
        // row is the vector that buffer refers to, so the growth made by ensure just above is
        // already in it.
        std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(position), count, data[i++]);
        position += count;
      }
    }
    return true;
  }
  default:
    // An unknown method is reported for each transfer that uses it, not when it is selected.
    return false;
  }
}

// Page under construction: rows of each plane kept as they came.
struct PageBuilder {
  RasterPage page;
  std::vector<Ink> inks;
  std::vector<std::vector<std::vector<uint8_t>>> rows; // per plane
  bool open = false;
};

// Interpreter for one job. The current layout can change at any time, but plane map, seeds and row
// planes are sized together by startRaster and stay in step until the next call of it.
class Decoder {
public:
  explicit Decoder(const DecodeLimits& limits) : m_limits(limits) {}

  // Call once per Decoder, since the job is moved out at the end. A parse error does not stop
  // decoding: the commands before it are still replayed.
  DecodedJob run(std::span<const uint8_t> stream) {
    m_job.parsed = parsePcl(stream);
    if (!m_job.parsed.error.empty())
      m_job.errors.push_back("parse: " + m_job.parsed.error);
    for (const PclCommand& command : m_job.parsed.commands)
      handle(command);
    // The last page may have no form feed or reset after it.
    endPage();
    return std::move(m_job);
  }

private:
  // A component sends every bit plane for each of its scanlines: 4 levels and 2 scanlines per row
  // make 2 * 2 = 4 planes.
  size_t planeCount() const {
    size_t planes = 0;
    for (const RasterComponent& c : m_layout.components)
      planes += static_cast<size_t>(c.bitPlanes * c.scanlinesPerRow);
    return planes;
  }

  // The component with the lowest vertical resolution sets the row rate, and finer ones send
  // several scanlines in each row. With black at 600 dpi and colours at 300, the rate is 300,
  // black gets 2 scanlines and each colour 1. A raster already running keeps its plane map until
  // startRaster is called again.
  void setLayout(Layout layout) {
    uint16_t rowRate = 0;
    for (const RasterComponent& c : layout.components)
      if (c.verticalDpi != 0 && (rowRate == 0 || c.verticalDpi < rowRate))
        rowRate = c.verticalDpi;
    for (RasterComponent& c : layout.components)
      c.scanlinesPerRow = rowRate == 0 ? 1 : std::max(1, c.verticalDpi / rowRate);
    m_rowRateDpi = rowRate == 0 ? 300 : rowRate;
    m_layout = std::move(layout);
    // Counted only now because the total depends on the scanlines just set.
    if (planeCount() > kMaxPlanes) {
      m_job.errors.push_back("raster layout with more than 18 planes");
      m_layout = simpleLayout(1);
    }
  }

  void configureRasterData(const PclCommand& command) {
    const std::vector<uint8_t>& d = command.data;
    // The size is tested before the first bytes are read, and must match the component count
    // exactly: four components need 2 + 6 * 4 = 26 bytes. The loop below relies on this for its
    // reads.
    if (d.size() < 2 || (d[0] != 1 && d[0] != 2) || d.size() != 2 + 6u * d[1]) {
      m_job.errors.push_back("configure raster data record of bad size or format");
      return;
    }
    const int count = d[1];
    Layout layout;
    for (int i = 0; i < count; ++i) {
      const uint8_t* e = d.data() + 2 + 6 * i;
      RasterComponent c;
      // High byte first: 0x02, 0x58 is 600.
      c.horizontalDpi = static_cast<uint16_t>(e[0] << 8 | e[1]);
      c.verticalDpi = static_cast<uint16_t>(e[2] << 8 | e[3]);
      c.levels = static_cast<uint16_t>(e[4] << 8 | e[5]);
      // Zero resolutions are refused because they are later used as divisors. Any bad component
      // drops the whole record, and the former layout stays in force.
      if (c.levels < 2 || c.levels > 8 || c.horizontalDpi == 0 || c.verticalDpi == 0) {
        m_job.errors.push_back("configure raster data component out of range");
        return;
      }
      c.bitPlanes = bitPlanesFor(c.levels);
      layout.components.push_back(c);
    }
    // The first byte decides the ink order for four components: 1 puts black last, 2 puts it
    // first. The other counts have a single order.
    if (d[0] == 1 && count == 4)
      layout.inks = {Ink::Cyan, Ink::Magenta, Ink::Yellow, Ink::Black};
    else if (count == 1)
      layout.inks = {Ink::Black};
    else if (count == 3)
      layout.inks = {Ink::Cyan, Ink::Magenta, Ink::Yellow};
    else if (count == 4)
      layout.inks = {Ink::Black, Ink::Cyan, Ink::Magenta, Ink::Yellow};
    else if (count == 6)
      layout.inks = {Ink::Black, Ink::Cyan, Ink::Magenta, Ink::Yellow, Ink::LightCyan,
                     Ink::LightMagenta};
    else {
      m_job.errors.push_back("configure raster data with " + std::to_string(count) + " components");
      return;
    }
    setLayout(std::move(layout));
  }

  void startRaster() {
    // Pages open on the first raster, so a stream with only text or settings yields none. A later
    // raster on an open page carries on below the rows already there.
    if (!m_page.open) {
      m_page = PageBuilder{};
      m_page.open = true;
    }
    // A page keeps one layout; a new layout inside it (a black-only area)
    // maps onto the planes of the inks it names.
    if (m_page.page.components.empty()) {
      m_page.page.components = m_layout.components;
      m_page.inks = m_layout.inks;
      for (Ink ink : m_layout.inks)
        m_page.page.inks += inkLetter(ink);
      m_page.rows.assign(planeCount(), {});
    }
    m_planeMap.clear();
    // Each plane of the current layout goes to the page plane of the same ink,
    // scanline and bit.
    for (size_t c = 0; c < m_layout.components.size(); ++c) {
      const RasterComponent& rc = m_layout.components[c];
      size_t pageBase = 0;
      int pagePlanes = 0; // planes of the page's component of this ink; 0: none
      // Walks the page's inks and adds up the planes before the match. If the page began as C, M,
      // Y, K with one plane each, a black-only layout sends its plane 0 to page plane 3.
      for (size_t pc = 0; pc < m_page.inks.size(); ++pc) {
        const int planes = m_page.page.components[pc].bitPlanes * m_page.page.components[pc].scanlinesPerRow;
        if (m_page.inks[pc] == m_layout.inks[c]) {
          pagePlanes = planes;
          break;
        }
        pageBase += static_cast<size_t>(planes);
      }
      const int planes = rc.bitPlanes * rc.scanlinesPerRow;
      if (pagePlanes != 0 && planes > pagePlanes)
        m_job.errors.push_back("raster layout with more planes for an ink than the page's first layout");
      // Planes the page has no room for are dropped.
      for (int i = 0; i < planes; ++i)
        m_planeMap.push_back(i < pagePlanes ? pageBase + static_cast<size_t>(i) : SIZE_MAX);
    }
    // A raster starts from empty seeds, so its first row cannot depend on rows above it.
    m_seeds.assign(m_planeMap.size(), {});
    m_rowPlanes.assign(m_planeMap.size(), {});
    m_sent.assign(m_planeMap.size(), false);
    m_planeIndex = 0;
    m_inRaster = true;
  }

  void endRaster() {
    m_inRaster = false;
    m_seeds.assign(m_seeds.size(), {});
  }

  // Blank rows are stored as empty vectors, so a long skip costs little memory before endPage.
  // Zero, negative or too large counts add nothing, and without an open page the call is ignored.
  void blankRows(int64_t count) {
    if (!m_page.open || count <= 0)
      return;
    // Compared by subtraction in 64 bits, so a huge count cannot overflow the sum.
    if (count > m_limits.maxPageRows - m_page.page.rows) {
      m_job.errors.push_back("page longer than the inspector's row limit");
      return;
    }
    m_page.page.rows += static_cast<int>(count);
    for (auto& planeRows : m_page.rows)
      planeRows.resize(static_cast<size_t>(m_page.page.rows));
    // Zeroed, not cleared, so the next row is decoded against a blank one of the same length.
    for (auto& seed : m_seeds)
      std::fill(seed.begin(), seed.end(), 0);
  }

  // Each transfer carries the next plane of the current row: V leaves the row open for more
  // planes, W completes it. A transfer outside a raster starts one by itself.
  void transfer(const PclCommand& command) {
    if (!m_inRaster)
      startRaster();
    m_page.page.compressedBytes += static_cast<int>(command.data.size());
    if (m_planeIndex >= m_seeds.size()) {
      m_job.errors.push_back("row with more planes than the raster layout at offset " +
                             std::to_string(command.offset));
    } else {
      // A reference, so the decoded plane is also the seed for the same plane of the next row.
      std::vector<uint8_t>& row = m_seeds[m_planeIndex];
      if (!decodePlane(m_method, command.data, row)) {
        m_job.errors.push_back("bad method " + std::to_string(m_method) + " data at offset " +
                               std::to_string(command.offset));
        // A failed decode may have written part of the row; clearing leaves a blank plane and a
        // blank seed. The plane still counts as sent, which keeps the following ones in their
        // places.
        row.clear();
      }
      m_rowPlanes[m_planeIndex] = row;
      m_sent[m_planeIndex] = true;
      ++m_planeIndex;
    }
    if (command.terminator == 'W')
      finishRow();
  }

  void finishRow() {
    if (m_page.page.rows + 1 > m_limits.maxPageRows) {
      m_job.errors.push_back("page longer than the inspector's row limit");
      return;
    }
    ++m_page.page.rows;
    // Every page plane grows, including those the current layout does not name, so all of them
    // keep as many entries as the page has rows.
    for (auto& planeRows : m_page.rows)
      planeRows.resize(static_cast<size_t>(m_page.page.rows));
    for (size_t p = 0; p < m_planeMap.size(); ++p) {
      if (!m_sent[p])
        m_seeds[p].clear(); // a plane left out of a row is blank
      else if (m_planeMap[p] != SIZE_MAX)
        m_page.rows[m_planeMap[p]].back() = m_rowPlanes[p];
      m_sent[p] = false;
    }
    m_planeIndex = 0;
  }

  // Packs each plane into one block of rows * width bytes, where width is its longest row. Rows of
  // 10, 0 and 7 bytes become 30 bytes, with the short rows filled with zeros. A page without rows
  // is dropped silently, and without an open page nothing happens.
  void endPage() {
    if (!m_page.open)
      return;
    // The packed size is worked out before anything is allocated, because one long row widens all
    // the rows of its plane.
    size_t bytes = 0;
    for (const auto& planeRows : m_page.rows) {
      size_t width = 0;
      for (const auto& row : planeRows)
        width = std::max(width, row.size());
      bytes += width * static_cast<size_t>(m_page.page.rows);
    }
    if (bytes > m_limits.maxPagePlaneBytes) {
      m_job.errors.push_back("page of " + std::to_string(bytes >> 20) + " MB of planes, beyond the inspector's " +
                             std::to_string(m_limits.maxPagePlaneBytes >> 20) + " MB");
    } else if (m_page.page.rows > 0) {
      RasterPage& page = m_page.page;
      page.planes.clear();
      page.planeBytes.clear();
      for (auto& planeRows : m_page.rows) {
        size_t width = 0;
        for (const auto& row : planeRows)
          width = std::max(width, row.size());
        std::vector<uint8_t> plane(width * static_cast<size_t>(page.rows), 0);
        for (size_t r = 0; r < planeRows.size(); ++r)
          std::copy(planeRows[r].begin(), planeRows[r].end(), plane.begin() + static_cast<std::ptrdiff_t>(r * width));
        page.planes.push_back(std::move(plane));
        page.planeBytes.push_back(width);
      }
      m_job.pages.push_back(std::move(page));
    }
    // Starts from a fresh builder, as the old page may have been moved from; the next raster opens
    // a new page with its own first layout.
    m_page = PageBuilder{};
    m_inRaster = false;
  }

  void handle(const PclCommand& command) {
    switch (command.kind) {
    case PclCommand::Kind::Reset:
      endPage();
      m_method = 0;
      m_layout = simpleLayout(1);
      return;
    case PclCommand::Kind::Text:
      // A form feed anywhere in the text ends the page.
      if (std::find(command.data.begin(), command.data.end(), 0x0C) != command.data.end())
        endPage();
      return;
    case PclCommand::Kind::TwoCharacter:
      return;
    case PclCommand::Kind::Parameterised:
      break;
    }
    // Commands not named in this chain have no effect on the pages.
    if (command.is('*', 'r', 'U'))
      setLayout(simpleLayout(command.value));
    else if (command.is('*', 'g', 'W'))
      configureRasterData(command);
    else if (command.is('*', 'r', 'A'))
      startRaster();
    else if (command.is('*', 'r', 'B') || command.is('*', 'r', 'C'))
      endRaster();
    else if (command.is('*', 'b', 'M'))
      m_method = command.value;
    else if (command.is('*', 'b', 'V') || command.is('*', 'b', 'W'))
      transfer(command);
    else if (command.is('*', 'b', 'Y'))
      blankRows(command.value);
    else if (command.is('&', 'u', 'D') && command.value > 0)
      m_unit = command.value;
    else if (command.is('*', 'p', 'X') && command.explicitSign && m_inRaster)
      blankRows(int64_t{command.value < 0 ? -command.value : command.value} * m_rowRateDpi / m_unit);
    else if (command.is('&', 'l', 'H') && command.value == 0)
      endPage();
  }

  DecodeLimits m_limits;
  DecodedJob m_job;
  Layout m_layout = simpleLayout(1);
  int m_rowRateDpi = 300;
  int32_t m_unit = 300;
  int m_method = 0;
  bool m_inRaster = false;
  PageBuilder m_page;
  std::vector<size_t> m_planeMap; // current layout plane -> page plane
  std::vector<std::vector<uint8_t>> m_seeds;
  std::vector<std::vector<uint8_t>> m_rowPlanes;
  std::vector<bool> m_sent;
  size_t m_planeIndex = 0;
};

// The leftmost pixel is the high bit of a byte: x = 10 reads byte 1, bit 5. Beyond the plane's
// width a pixel is blank, which lets planes of differing widths share a page; the row must be in
// range.
bool planeBit(const RasterPage& page, size_t plane, int row, int x) {
  const size_t width = page.planeBytes[plane];
  const size_t byte = static_cast<size_t>(x) / 8;
  if (byte >= width)
    return false;
  return (page.planes[plane][static_cast<size_t>(row) * width + byte] >> (7 - x % 8)) & 1;
}

} // namespace

// Rebuilt from the parsed fields, not copied from the stream: a command from a combined sequence
// is written out in full with its own prefix and an upper-case terminator, and a fraction is not
// shown.
std::string PclCommand::describe() const {
  switch (kind) {
  case Kind::Reset:
    return "E E";
  case Kind::TwoCharacter:
    return std::string("E") + parameter;
  case Kind::Text:
    return "text(" + std::to_string(data.size()) + ")";
  case Kind::Parameterised:
    break;
  }
  std::string text = "E";
  text += parameter;
  if (group != 0)
    text += group;
  if (hasValue) {
    if (explicitSign && value >= 0)
      text += '+';
    text += std::to_string(value);
  }
  text += terminator;
  return text;
}

// Stops at the first error and returns the commands found so far with the error's text and offset.
// A combined sequence becomes several commands sharing prefix and group: after the prefix *b, the
// bytes 2m3W give M with value 2 and W with value 3, followed by 3 data bytes.
ParsedStream parsePcl(std::span<const uint8_t> stream) {
  ParsedStream parsed;
  size_t i = 0;
  auto fail = [&](size_t at, std::string what) {
    parsed.error = std::move(what);
    parsed.errorOffset = at;
    return parsed;
  };
  while (i < stream.size()) {
    if (stream[i] != kEscape) {
      PclCommand text;
      text.offset = i;
      while (i < stream.size() && stream[i] != kEscape)
        text.data.push_back(stream[i++]);
      parsed.commands.push_back(std::move(text));
      continue;
    }
    const size_t start = i;
    if (i + 1 >= stream.size())
      return fail(start, "escape at the end of the stream");
    const uint8_t c = stream[i + 1];
    if (c == 'E') {
      PclCommand reset;
      reset.kind = PclCommand::Kind::Reset;
      reset.offset = start;
      parsed.commands.push_back(reset);
      i += 2;
      continue;
    }
    if (!isParameterCharacter(c)) {
      if (c < 0x30 || c > 0x7E)
        return fail(start, "escape followed by a control byte");
      PclCommand two;
      two.kind = PclCommand::Kind::TwoCharacter;
      two.offset = start;
      two.parameter = static_cast<char>(c);
      parsed.commands.push_back(two);
      i += 2;
      continue;
    }
    i += 2;
    char group = 0;
    // The group letter is optional and stays 0 when a digit, a sign or an upper-case terminator
    // comes first.
    if (i < stream.size() && isGroupCharacter(stream[i]))
      group = static_cast<char>(stream[i++]);
    bool first = true;
    while (true) {
      PclCommand command;
      command.kind = PclCommand::Kind::Parameterised;
      // The first command is located at its escape, later ones at their own first byte.
      command.offset = first ? start : i;
      command.parameter = static_cast<char>(c);
      command.group = group;
      command.combined = !first;
      bool negative = false;
      if (i < stream.size() && (stream[i] == '+' || stream[i] == '-')) {
        command.explicitSign = true;
        negative = stream[i] == '-';
        ++i;
      }
      int64_t value = 0;
      while (i < stream.size() && stream[i] >= '0' && stream[i] <= '9') {
        command.hasValue = true;
        // Capped at every digit, so any number of digits fits 64 bits and the result lies within
        // plus or minus INT32_MAX. This also lets a later negation of the value stay in range.
        value = std::min<int64_t>(value * 10 + (stream[i] - '0'), INT32_MAX);
        ++i;
      }
      // Fraction digits are skipped: 12.7 counts as 12.
      if (i < stream.size() && stream[i] == '.') {
        ++i;
        while (i < stream.size() && stream[i] >= '0' && stream[i] <= '9')
          ++i;
      }
      if (command.explicitSign && !command.hasValue)
        return fail(command.offset, "sign without a number");
      command.value = static_cast<int32_t>(negative ? -value : value);
      if (i >= stream.size())
        return fail(command.offset, "command without a terminator");
      const uint8_t t = stream[i++];
      const bool lower = isLowerTerminator(t);
      if (!lower && !isUpperTerminator(t))
        return fail(command.offset, "bad terminator");
      // Lower case only means that more commands follow; storing upper case gives both forms one
      // spelling.
      command.terminator = static_cast<char>(lower ? t - 0x20 : t);
      if (carriesData(command.parameter, group, command.terminator)) {
        // Compared with the bytes that remain instead of adding to i. The negative test must come
        // first, because the cast would turn such a value into a huge one.
        if (command.value < 0 || static_cast<size_t>(command.value) > stream.size() - i)
          return fail(command.offset, "data longer than the stream");
        command.data.assign(stream.begin() + static_cast<std::ptrdiff_t>(i),
                            stream.begin() + static_cast<std::ptrdiff_t>(i) + command.value);
        i += static_cast<size_t>(command.value);
      }
      parsed.commands.push_back(std::move(command));
      first = false;
      // A combined sequence ends at an upper-case terminator; one left open
      // at an escape or at the end of the stream just ends there.
      if (!lower || i >= stream.size() || stream[i] == kEscape)
        break;
    }
  }
  return parsed;
}

std::vector<std::string> listCommands(const ParsedStream& parsed) {
  std::vector<std::string> lines;
  lines.reserve(parsed.commands.size());
  for (const PclCommand& command : parsed.commands)
    lines.push_back(command.describe());
  return lines;
}

DecodedJob decodeJob(std::span<const uint8_t> stream, const DecodeLimits& limits) {
  return Decoder(limits).run(stream);
}

// Draws one plane alone, black for set bits on white, eight pixels for each byte of width. The
// plane number is checked before it is used as an index.
InspectImage planeImage(const RasterPage& page, size_t plane) {
  InspectImage image;
  if (plane >= page.planes.size() ||
      page.planeBytes[plane] * 8 * static_cast<size_t>(page.rows) > kMaxCompositePixels)
    return image; // none, or too large to draw: an empty image
  image.width = static_cast<int>(page.planeBytes[plane] * 8);
  image.height = page.rows;
  image.pixels.assign(static_cast<size_t>(image.width) * static_cast<size_t>(image.height), 0xFFFFFF);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (planeBit(page, plane, y, x))
        image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)] = 0;
  return image;
}

// Draws at the highest horizontal resolution and scanline count among the components, repeating
// the pixels of coarser ones. A page without components or planes gives an empty image.
InspectImage compositeImage(const RasterPage& page) {
  InspectImage image;
  if (page.components.empty() || page.planes.empty())
    return image;
  int maxX = 0, maxS = 1;
  for (const RasterComponent& c : page.components) {
    maxX = std::max<int>(maxX, c.horizontalDpi);
    maxS = std::max(maxS, c.scanlinesPerRow);
  }
  std::vector<size_t> base;
  size_t plane = 0;
  size_t width = 0;
  for (const RasterComponent& c : page.components) {
    base.push_back(plane);
    // Widths are scaled to the finest resolution before comparing: 100 bytes at 300 dpi beside a
    // 600 dpi component make 100 * 8 * 600 / 300 = 1600 pixels.
    width = std::max(width, page.planeBytes[plane] * 8 * static_cast<size_t>(maxX) / c.horizontalDpi);
    plane += static_cast<size_t>(c.bitPlanes * c.scanlinesPerRow);
  }
  if (width * static_cast<size_t>(page.rows) * static_cast<size_t>(maxS) > kMaxCompositePixels)
    return image; // too large to draw: an empty image
  image.width = static_cast<int>(width);
  image.height = page.rows * maxS;
  image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  // Each ink takes away red, green or blue (black all three, light dyes a third).
  for (int y = 0; y < image.height; ++y) {
    const int row = y / maxS;
    for (int x = 0; x < image.width; ++x) {
      double keep[3] = {1, 1, 1};
      for (size_t c = 0; c < page.components.size(); ++c) {
        const RasterComponent& rc = page.components[c];
        // Maps the output pixel back to the component's own grid. At 300 dpi under a 600 dpi
        // maximum, x = 5 reads pixel 2; with maxS = 2, y = 3 is scanline 1 of row 1 for a
        // component with two scanlines and scanline 0 for one with a single scanline.
        const int cx = static_cast<int>(int64_t{x} * rc.horizontalDpi / maxX);
        const int scan = (y % maxS) * rc.scanlinesPerRow / maxS;
        int level = 0;
        // Plane b adds 1 << b to the level, so the first plane of a scanline is the low bit.
        for (int b = 0; b < rc.bitPlanes; ++b)
          if (planeBit(page, base[c] + static_cast<size_t>(scan * rc.bitPlanes + b), row, cx))
            level |= 1 << b;
        if (level == 0)
          continue;
        // The cap matters where the planes can hold more than the levels: 3 levels use two planes,
        // so level 3 would give 3 / 2.
        const double amount = std::min(1.0, double(level) / (rc.levels - 1));
        switch (c < page.inks.size() ? page.inks[c] : 'K') {
        // Inks multiply what is left of the light, so their order does not matter and overlaps
        // only get darker.
        case 'C': keep[0] *= 1 - amount; break;
        case 'M': keep[1] *= 1 - amount; break;
        case 'Y': keep[2] *= 1 - amount; break;
        case 'c': keep[0] *= 1 - amount / 3; break;
        case 'm': keep[1] *= 1 - amount / 3; break;
        default:
          for (double& k : keep)
            k *= 1 - amount;
        }
      }
      // Adding 0.5 rounds to the nearest value: half the light gives 128.
      const uint32_t r = static_cast<uint32_t>(keep[0] * 255 + 0.5);
      const uint32_t g = static_cast<uint32_t>(keep[1] * 255 + 0.5);
      const uint32_t b = static_cast<uint32_t>(keep[2] * 255 + 0.5);
      image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)] =
          r << 16 | g << 8 | b;
    }
  }
  return image;
}

// Average over the part of the rectangle inside the image, from 0 for white to 1 for black; the
// right and bottom edges are excluded. Pure cyan counts 1 - 510 / 765, about a third. A rectangle
// with nothing inside gives 0, which also avoids a division by zero.
double meanDarkness(const InspectImage& image, int left, int top, int right, int bottom) {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, image.width);
  bottom = std::min(bottom, image.height);
  if (right <= left || bottom <= top)
    return 0;
  double sum = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      const uint32_t p = image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)];
      sum += 1.0 - ((p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF)) / (3.0 * 255);
    }
  return sum / (double(right - left) * (bottom - top));
}

// Pages are numbered from 1 and planes from 0, so the first files are plane-1-0.png and
// page-1.png. The first failed write ends the work with false, and files already written stay.
bool writePagePngs(const DecodedJob& job, const std::filesystem::path& folder) {
  auto write = [](const InspectImage& image, const std::filesystem::path& path) {
    vel::platform::Image out;
    out.width = image.width;
    out.height = image.height;
    out.pixels = image.pixels;
    // A page too large to draw has an empty image: nothing is written for it.
    return image.width == 0 || image.height == 0 || vel::platform::writePng(out, path);
  };
  for (size_t p = 0; p < job.pages.size(); ++p) {
    const RasterPage& page = job.pages[p];
    for (size_t plane = 0; plane < page.planes.size(); ++plane) {
      // A plane that never got any bytes has no width, and so no file.
      if (page.planeBytes[plane] == 0)
        continue;
      const std::string name = "plane-" + std::to_string(p + 1) + "-" + std::to_string(plane) + ".png";
      if (!write(planeImage(page, plane), folder / name))
        return false;
    }
    if (!write(compositeImage(page), folder / ("page-" + std::to_string(p + 1) + ".png")))
      return false;
  }
  return true;
}

} // namespace vel::pcl
