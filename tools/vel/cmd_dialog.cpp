// vel dialog: draws a dialog template of a resource library to a PNG file,
// so a person can look at it.
#include "command.h"

#include "platform/windows.h"

#include <cstdio>
#include <string>

namespace {

// Loads a library, creates the dialog from the numbered template, saves a picture of its window
// and destroys it again. The dialog procedure only answers WM_INITDIALOG, so the controls look as
// the template describes them. No message loop is run. Every way out after loading frees the
// library, and the window goes before it.
INT_PTR CALLBACK showOnly(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

int runDialog(const std::vector<std::string_view>& args) {
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: vel dialog <library.DLL> <template id> <out.png>\n");
    return 2;
  }
  const std::string library(args[0]);
  HMODULE module = LoadLibraryA(library.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "vel dialog: cannot load %s (error %u)\n", library.c_str(), GetLastError());
    return 1;
  }
  const std::string idText(args[1]);
  char* end = nullptr;
  // Base 0 accepts decimal and hexadecimal, so 131 and 0x83 name the same template.
  const unsigned long id = std::strtoul(idText.c_str(), &end, 0);
  // Trailing characters are refused, and the id must fit in 16 bits because MAKEINTRESOURCEW
  // carries it in the low word of a pointer.
  if (end == idText.c_str() || *end != 0 || id == 0 || id > 0xFFFF) {
    std::fprintf(stderr, "vel dialog: %s is not a template id\n", idText.c_str());
    FreeLibrary(module);
    return 2;
  }
  HWND dlg = CreateDialogParamW(module, MAKEINTRESOURCEW(id), 0, showOnly, 0);
  if (dlg == 0) {
    std::fprintf(stderr, "vel dialog: %s has no dialog template %lu\n", library.c_str(), id);
    FreeLibrary(module);
    return 1;
  }
  const std::string out(args[2]);
  const bool written = vel::platform::snapshotWindow(dlg, out);
  // Done before written is looked at, so success and failure share one cleanup.
  DestroyWindow(dlg);
  FreeLibrary(module);
  if (!written) {
    std::fprintf(stderr, "vel dialog: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

VelCommandRegistration g_dialog({"dialog", "<library.DLL> <template id> <out.png>",
                                 "draw a dialog template of a resource library to a PNG file",
                                 runDialog});

} // namespace
