// velbridge <letter><number> <model> [<port>]: the link program behind the
// status program's buttons (H help topics, T troubleshooting, R and X the
// printer's own pages, P procedures). It shows nothing here: it notes each
// request, one line of its arguments separated by tabs, in velbridge.log of
// the state folder, and ends.
#include "platform/folders.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) {
      line += '\t';
    }
    for (const char* p = argv[i]; *p != 0; ++p) {
      // One request is one line, whatever its arguments hold.
      line += (*p == '\n' || *p == '\r' || *p == '\t') ? ' ' : *p;
    }
  }
  line += '\n';
  const std::string path = (vel::platform::stateFolder() / "velbridge.log").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return 1;
  }
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : 1;
}
