// A program the tests start through CSCreateProcess: it writes the arguments
// it received, one a line (UTF-8), to helper_args.txt in the state folder, so
// a test can see exactly what reached it. Built beside the package's
// programs (CreateProcess finds programs only there) but never installed.
#include "platform/folders.h"

#include <fstream>

int main(int argc, char** argv) {
  auto path = vel::platform::stateFolder() / "helper_args.txt";
  auto partial = vel::platform::stateFolder() / "helper_args.partial";
  {
    std::ofstream out(partial, std::ios::binary);
    for (int i = 1; i < argc; ++i) {
      out << argv[i] << '\n';
    }
  }
  std::filesystem::rename(partial, path); // the test never sees half a file
  return 0;
}
