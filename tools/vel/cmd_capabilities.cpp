// vel capabilities PRINTER [CAPABILITY]: what the printer's driver answers an
// application's DeviceCapabilities request, through the driver user
// interface's DrvDeviceCapabilities (loaded by name as GDI loads it).
#include "command.h"

#include "platform/devmode.h"
#include "platform/module.h"
#include "platform/strings.h"
#include "platform/win_types.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using DeviceCapabilitiesFunction = DWORD (*)(HANDLE, LPWSTR, WORD, void*, DEVMODEW*);

// Ties the number passed to the driver to the word used for it. The same name is the label in the
// output and what the user may type, so renaming one changes both.
struct Capability {
  WORD index;
  const char* name;
};

// The order here is the order of a full listing. Entries are found by their index field and not by
// position, and show picks the buffer layout by that index, so a new entry that returns a list
// needs its own case there.
constexpr Capability kCapabilities[] = {
    {1, "fields"},      {2, "papers"},       {3, "papersize"},       {4, "minextent"},
    {5, "maxextent"},   {6, "bins"},         {7, "duplex"},          {8, "size"},
    {9, "extra"},       {10, "version"},     {11, "driver"},         {12, "binnames"},
    {13, "enumresolutions"}, {14, "filedependencies"}, {15, "truetype"}, {16, "papernames"},
    {17, "orientation"}, {18, "copies"},     {19, "binadjust"},      {20, "emf_compliant"},
};

// Stops at a zero or at max characters, because a name that fills its whole field has no
// terminator.
std::string narrow(const WCHAR* text, size_t max) {
  std::u16string s;
  for (size_t i = 0; i < max && text[i] != 0; ++i) {
    s.push_back(text[i]);
  }
  return vel::platform::narrowUtf8(s);
}

// Asks twice for lists: first without a buffer to learn the count, then with one sized from it.
// The element size in each case must match what the driver writes for that capability, as the
// driver is given no buffer length.
void show(DeviceCapabilitiesFunction ask, std::u16string& printer, const Capability& c) {
  const DWORD count = ask(nullptr, printer.data(), c.index, nullptr, nullptr);
  std::printf("%-17s", c.name);
  // For index 19 the value -1 is printed like a number through the default case. For the others it
  // means there is no answer, and it has to be caught before count is used as a size.
  if (count == DWORD(-1) && c.index != 19) {
    std::printf(" not answered\n");
    return;
  }
  switch (c.index) {
  case 2:
  case 6: {
    std::vector<WORD> v(count);
    ask(nullptr, printer.data(), c.index, v.data(), nullptr);
    std::printf(" %u:", count);
    for (WORD w : v) std::printf(" %u", w);
    std::printf("\n");
    return;
  }
  case 3: {
    // Each paper is a pair of 32-bit numbers, width then height, so three papers take six entries
    // and paper i starts at 2 * i.
    std::vector<int32_t> v(size_t(count) * 2);
    ask(nullptr, printer.data(), c.index, v.data(), nullptr);
    std::printf(" %u:", count);
    for (DWORD i = 0; i < count; ++i) std::printf(" %dx%d", v[2 * i], v[2 * i + 1]);
    std::printf(" (0.1 mm)\n");
    return;
  }
  case 4:
  case 5:
  case 13: {
    // These answers are read as one pair, and the count from the first call is not used.
    int32_t p[2] = {};
    ask(nullptr, printer.data(), c.index, p, nullptr);
    std::printf(" %d x %d%s\n", p[0], p[1], c.index == 13 ? " dpi" : " (0.1 mm)");
    return;
  }
  case 12:
  case 16: {
    // Names come in fixed fields of 24 characters for bins and 64 for papers, one after the other,
    // so paper name 2 starts at character 128.
    const size_t chars = c.index == 12 ? 24 : 64;
    std::vector<WCHAR> v(size_t(count) * chars);
    ask(nullptr, printer.data(), c.index, v.data(), nullptr);
    std::printf(" %u:", count);
    for (DWORD i = 0; i < count; ++i) std::printf("%s \"%s\"", i == 0 ? "" : ",", narrow(&v[i * chars], chars).c_str());
    std::printf("\n");
    return;
  }
  case 1:
    std::printf(" 0x%08X\n", count);
    return;
  default:
    // Printed as signed, so a DWORD of 0xFFFFFFFF shows as -1.
    std::printf(" %d\n", int32_t(count));
    return;
  }
}

// Checks the arguments before loading the driver, so a misspelt capability is reported even when
// the driver cannot be loaded. Returns 2 for a wrong command line, 1 when the driver or printer
// fails and 0 otherwise.
int run(const std::vector<std::string_view>& args) {
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: vel capabilities PRINTER [CAPABILITY]\n");
    return 2;
  }
  const Capability* only = nullptr;
  if (args.size() == 2) {
    std::string wanted(args[1]);
    // Strips the prefix and then lowers the case, so DC_COPIES becomes copies. A number works too:
    // 18 selects the same entry.
    if (wanted.rfind("DC_", 0) == 0 || wanted.rfind("dc_", 0) == 0) wanted = wanted.substr(3);
    for (char& ch : wanted) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (const Capability& c : kCapabilities) {
      // Points into the constant table, which lets the loop at the end compare addresses.
      if (wanted == c.name || wanted == std::to_string(c.index)) only = &c;
    }
    if (only == nullptr) {
      std::fprintf(stderr, "vel capabilities: unknown capability '%s' (accepted:", vel::platform::quotableText(args[1]).c_str());
      for (const Capability& c : kCapabilities) std::fprintf(stderr, " %s", c.name);
      std::fprintf(stderr, ")\n");
      return 2;
    }
  }
  HMODULE ui = LoadLibraryW(u"velsheets.DLL");
  auto ask = ui != nullptr ? reinterpret_cast<DeviceCapabilitiesFunction>(GetProcAddress(ui, "DrvDeviceCapabilities"))
                           : nullptr;
  if (ask == nullptr) {
    std::fprintf(stderr, "vel capabilities: the driver user interface (velsheets) cannot be loaded\n");
    return 1;
  }
  std::u16string printer = vel::platform::widenUtf8(args[0]);
  // A printer the driver cannot find answers from defaults; say so first.
  if (ask(nullptr, printer.data(), 2, nullptr, nullptr) == 0) {
    std::fprintf(stderr, "vel capabilities: no printer named '%s' (or its model has no papers)\n",
                 vel::platform::quotableText(args[0]).c_str());
    FreeLibrary(ui);
    return 1;
  }
  for (const Capability& c : kCapabilities) {
    if (only == nullptr || only == &c) show(ask, printer, c);
  }
  // ask points into the library, so it can only be released after the last show.
  FreeLibrary(ui);
  return 0;
}

const VelCommandRegistration kRegistration{
    {"capabilities", "PRINTER [CAPABILITY]", "what the printer's driver answers DeviceCapabilities", run}};

} // namespace
