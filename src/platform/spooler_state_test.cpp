// The spooler's printer records and state folder under kills, several
// processes and damaged files: printers appear and go whole, listings hold
// while others change them, leftovers are cleared, outputs never collide.
#include "child_process_test_util.h"
#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/spooler_internal.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using vel::platform::testing::Child;
using vel::platform::testing::Pipe;

namespace {

const std::u16string kPrinters = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";

std::vector<BYTE> wideBytes(std::u16string_view s) {
  const auto* p = reinterpret_cast<const BYTE*>(s.data());
  return std::vector<BYTE>(p, p + s.size() * 2);
}

HANDLE addWithData(const std::u16string& name, const std::u16string& port = u"FILE:") {
  PRINTER_INFO_2W pi{};
  std::u16string n = name, p = port, d = u"vel";
  pi.pPrinterName = n.data();
  pi.pPortName = p.data();
  pi.pDriverName = d.data();
  return vel::platform::AddPrinterWithData(pi, {{u"QMCFileName", REG_SZ, wideBytes(u"model.qmc")}});
}

std::vector<std::u16string> listed() {
  std::vector<BYTE> buf;
  DWORD count = 0;
  std::vector<std::u16string> names;
  if (!vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL, 2, buf, count)) {
    names.push_back(u"<listing failed>");
    return names;
  }
  const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i) {
    names.emplace_back(pi[i].pPrinterName);
  }
  return names;
}

bool contains(const std::vector<std::u16string>& names, std::u16string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether the printer opens with its model data (a printer that is there
// only in part fails here).
bool completeInOneRead(const std::u16string& name) {
  HANDLE h = nullptr;
  if (!OpenPrinterW(name.c_str(), &h, nullptr)) {
    return false;
  }
  WCHAR buf[64] = {};
  DWORD type = 0;
  DWORD needed = 0;
  const DWORD rc = GetPrinterDataW(h, u"QMCFileName", &type, reinterpret_cast<BYTE*>(buf),
                                   sizeof buf - 2, &needed);
  ClosePrinter(h);
  return rc == ERROR_SUCCESS && std::u16string(buf) == u"model.qmc";
}

std::u16string winIni(const WCHAR* section, const std::u16string& key) {
  WCHAR buf[256] = {};
  GetProfileStringW(section, key.c_str(), u"", buf, 256);
  return buf;
}

// Runs `body` in a child process that kills itself (SIGKILL, as a kill -9
// would) when the spooler reaches `step`; answers how the child ended.
int killedAt(const char* step, const std::function<void()>& body) {
  static const char* s_step = nullptr;
  s_step = step;
  Child child([&] {
    vel::platform::spool::setSpoolStepHook([](const char* reached) {
      if (std::strcmp(reached, s_step) == 0) {
        ::raise(SIGKILL);
      }
    });
    body();
    return 0;
  });
  return child.wait();
}

// A check run in a fresh process: the spooler starts anew there.
bool inNewProcess(const std::function<bool()>& check) {
  Child child([&] { return check() ? 0 : 1; });
  return child.wait() == 0;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path registryFile() {
  return vel::platform::stateFolder() / "registry" / "HKEY_LOCAL_MACHINE.reg";
}

// A process id that no process has (a child that has ended and was reaped).
pid_t endedChildPid() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

bool print(HANDLE h, const std::string& bytes, const WCHAR* output = nullptr) {
  DOC_INFO_1W doc{const_cast<LPWSTR>(u"test"), const_cast<LPWSTR>(output), nullptr};
  DWORD written = 0;
  return StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc)) != 0 &&
         WritePrinter(h, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()), &written) &&
         EndDocPrinter(h);
}

} // namespace

TEST(SpoolerState, AKilledAddLeavesNoPrinterOrAWholeOne) {
  // Killed before its one registry step: no printer, no WIN.INI lines.
  EXPECT_EQ(killedAt("add: before the registry", [] { addWithData(u"Early"); }), -SIGKILL);
  EXPECT_FALSE(contains(listed(), u"Early"));
  EXPECT_EQ(winIni(u"devices", u"Early"), u"");
  // Killed after it: the printer is whole (its data came with it), and the
  // next start writes the WIN.INI lines the add did not get to.
  EXPECT_EQ(killedAt("add: registry written", [] { addWithData(u"Late"); }), -SIGKILL);
  EXPECT_EQ(winIni(u"devices", u"Late"), u"");
  EXPECT_TRUE(inNewProcess([] {
    return completeInOneRead(u"Late") && contains(listed(), u"Late") &&
           winIni(u"devices", u"Late") == u"winspool,FILE:" &&
           winIni(u"PrinterPorts", u"Late") == u"winspool,FILE:,15,45";
  }));
}

TEST(SpoolerState, AKilledRemoveLeavesAWholePrinterOrNone) {
  HANDLE h = addWithData(u"Doomed");
  ASSERT_NE(h, nullptr);
  ClosePrinter(h);
  EXPECT_EQ(killedAt("remove: WIN.INI written",
                     [] {
                       PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
                       HANDLE c = nullptr;
                       OpenPrinterW(u"Doomed", &c, &admin);
                       DeletePrinter(c);
                     }),
            -SIGKILL);
  // The printer stayed with all its data; its lines come back at the next start.
  EXPECT_TRUE(inNewProcess([] {
    return completeInOneRead(u"Doomed") && winIni(u"devices", u"Doomed") == u"winspool,FILE:";
  }));
  // A remove that completes takes the printer and its lines in full.
  EXPECT_TRUE(inNewProcess([] {
    PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE c = nullptr;
    return OpenPrinterW(u"Doomed", &c, &admin) && DeletePrinter(c) && ClosePrinter(c) &&
           !contains(listed(), u"Doomed") && winIni(u"devices", u"Doomed").empty() &&
           winIni(u"PrinterPorts", u"Doomed").empty();
  }));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrinters + u"\\Doomed").c_str(), 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST(SpoolerState, TheNextStartClearsWhatInterruptedWritersLeft) {
  // A printer key without its name (an add of an older build, stopped
  // midway), WIN.INI lines of the spooler naming no printer, and a line of
  // another program that must stay.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kPrinters + u"\\Half").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string port = u"FILE:";
  RegSetValueExW(key, u"Port", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()), 12);
  RegCloseKey(key);
  ASSERT_TRUE(WriteProfileStringW(u"devices", u"Ghost", u"winspool,FILE:"));
  ASSERT_TRUE(WriteProfileStringW(u"PrinterPorts", u"Ghost", u"winspool,FILE:,15,45"));
  ASSERT_TRUE(WriteProfileStringW(u"devices", u"Fax", u"faxdrv,FAX:"));
  EXPECT_TRUE(inNewProcess([] {
    HKEY k = nullptr;
    return listed().empty() && winIni(u"devices", u"Ghost").empty() &&
           winIni(u"PrinterPorts", u"Ghost").empty() && winIni(u"devices", u"Fax") == u"faxdrv,FAX:" &&
           RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrinters + u"\\Half").c_str(), 0, KEY_READ, &k) ==
               ERROR_FILE_NOT_FOUND;
  }));
}

TEST(SpoolerState, ProcessesAddingOnePrinterAtOnceAgreeAndSeeItWhole) {
  constexpr int kProcesses = 8;
  std::vector<std::unique_ptr<Child>> children;
  Pipe go;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(std::make_unique<Child>([&] {
      go.receive();
      HANDLE h = addWithData(u"Shared");
      const DWORD e = h != nullptr ? 0 : GetLastError();
      if (h != nullptr) {
        ClosePrinter(h);
      }
      // Whoever added it, every process sees the printer with its data.
      if (!completeInOneRead(u"Shared")) {
        return 3;
      }
      return e == 0 ? 0 : e == ERROR_PRINTER_ALREADY_EXISTS ? 1 : 2;
    }));
  }
  for (int i = 0; i < kProcesses; ++i) {
    go.send('g');
  }
  int added = 0;
  for (auto& c : children) {
    const int code = c->wait();
    EXPECT_TRUE(code == 0 || code == 1) << code;
    added += code == 0 ? 1 : 0;
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(listed(), std::vector<std::u16string>{u"Shared"});
}

TEST(SpoolerState, ListingsHoldWhileOtherProcessesAddAndRemovePrinters) {
  HANDLE steady = addWithData(u"Steady");
  ASSERT_NE(steady, nullptr);
  ClosePrinter(steady);
  // Two processes add and remove printers of their own (each name once,
  // so a printer that went never comes back).
  auto churn = [](std::u16string base) {
    return std::make_unique<Child>([base] {
      for (int i = 0; i < 40; ++i) {
        HANDLE h = addWithData(base + vel::platform::widenUtf8(std::to_string(i)));
        if (h == nullptr || !DeletePrinter(h)) {
          return 1;
        }
        ClosePrinter(h);
      }
      return 0;
    });
  };
  auto a = churn(u"Churn A ");
  auto b = churn(u"Churn B ");
  // Two processes list meanwhile: every listing succeeds, holds the
  // printer nobody touches, and every printer in it that is still there
  // when opened has its data.
  auto lister = [] {
    return std::make_unique<Child>([] {
      for (int i = 0; i < 60; ++i) {
        const std::vector<std::u16string> names = listed();
        if (!contains(names, u"Steady")) {
          return 1;
        }
        for (const std::u16string& n : names) {
          HANDLE h = nullptr;
          if (OpenPrinterW(n.c_str(), &h, nullptr)) {
            ClosePrinter(h);
            if (!completeInOneRead(n) && contains(listed(), n)) {
              return 2;
            }
          }
        }
      }
      return 0;
    });
  };
  auto c = lister();
  auto d = lister();
  EXPECT_EQ(a->wait(), 0);
  EXPECT_EQ(b->wait(), 0);
  EXPECT_EQ(c->wait(), 0);
  EXPECT_EQ(d->wait(), 0);
  EXPECT_EQ(listed(), std::vector<std::u16string>{u"Steady"});
}

TEST(SpoolerState, ARegistryWithCrLfLinesKeepsItsPrinters) {
  HANDLE h = addWithData(u"Windows Edited");
  ASSERT_NE(h, nullptr);
  ClosePrinter(h);
  std::string text = readFile(registryFile());
  std::string crlf;
  for (char c : text) {
    if (c == '\n') {
      crlf += '\r';
    }
    crlf += c;
  }
  std::ofstream(registryFile(), std::ios::binary | std::ios::trunc) << crlf;
  EXPECT_EQ(listed(), std::vector<std::u16string>{u"Windows Edited"});
  EXPECT_TRUE(completeInOneRead(u"Windows Edited"));
  // And it can be written again.
  HANDLE more = addWithData(u"After");
  ASSERT_NE(more, nullptr);
  ClosePrinter(more);
  EXPECT_EQ(listed(), (std::vector<std::u16string>{u"After", u"Windows Edited"}));
}

TEST(SpoolerState, ARefusedRegistryFileSaysWhatIsWrong) {
  HANDLE h = addWithData(u"Before");
  ASSERT_NE(h, nullptr);
  ClosePrinter(h);
  // A registry file beyond what a settings file may hold.
  ASSERT_EQ(::truncate(registryFile().c_str(), 40 << 20), 0);
  std::vector<BYTE> buf;
  DWORD count = 0;
  EXPECT_FALSE(vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL, 2, buf, count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
  const std::string problem = vel::platform::settingsFileProblem();
  EXPECT_NE(problem.find(registryFile().string() + " is 40.0 MB, more than the 32.0 MB"), std::string::npos)
      << problem;
  EXPECT_NE(problem.find("move it aside"), std::string::npos) << problem;
  HANDLE none = nullptr;
  EXPECT_FALSE(OpenPrinterW(u"Before", &none, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(addWithData(u"Another"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(fs::file_size(registryFile()), 40u << 20) << "a refused file is left as it is";

  // A damaged value says which.
  std::ofstream(registryFile(), std::ios::binary | std::ios::trunc)
      << "[SYSTEM]\n[SYSTEM\\CurrentControlSet]\n[SYSTEM\\CurrentControlSet\\Control]\n"
         "[SYSTEM\\CurrentControlSet\\Control\\Print]\n"
         "[SYSTEM\\CurrentControlSet\\Control\\Print\\Printers]\n"
         "[SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\P]\nName=1:zz\n";
  EXPECT_FALSE(vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL, 2, buf, count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REGISTRY_CORRUPT));
  EXPECT_NE(vel::platform::settingsFileProblem().find("\"Name\" of key"), std::string::npos)
      << vel::platform::settingsFileProblem();
}

TEST(SpoolerState, TemporariesOfKilledWritersAreRemovedByTheNextWriter) {
  HANDLE h = addWithData(u"Writer");
  ASSERT_NE(h, nullptr);
  const fs::path output = vel::platform::stateFolder() / "output";
  // A job killed while it wrote leaves its temporary.
  Pipe written;
  Child job([&] {
    HANDLE c = nullptr;
    OpenPrinterW(u"Writer", &c, nullptr);
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"killed"), nullptr, nullptr};
    StartDocPrinterW(c, 1, reinterpret_cast<LPBYTE>(&doc));
    std::string data(100000, 'x');
    DWORD n = 0;
    WritePrinter(c, data.data(), static_cast<DWORD>(data.size()), &n);
    written.send('w');
    ::pause();
    return 0;
  });
  ASSERT_EQ(written.receive(), 'w');
  job.kill();
  job.wait();
  auto temporaries = [&](const fs::path& folder, const std::string& marker) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      n += e.path().filename().string().find(marker) != std::string::npos ? 1 : 0;
    }
    return n;
  };
  ASSERT_EQ(temporaries(output, ".part-"), 1);
  // A settings writer killed the same way, and a temporary of a live
  // process (this one), which must stay.
  const fs::path registry = registryFile().parent_path();
  const std::string dead = ".HKEY_LOCAL_MACHINE.reg.tmp." + std::to_string(endedChildPid()) + ".7";
  const std::string live = ".HKEY_LOCAL_MACHINE.reg.tmp." + std::to_string(::getpid()) + ".99999";
  std::ofstream(registry / dead) << "half";
  std::ofstream(registry / live) << "busy";
  std::ofstream(output / ("other.prn.part-" + std::to_string(::getpid()) + "-1")) << "busy";

  ASSERT_TRUE(print(h, "next job"));
  EXPECT_EQ(temporaries(output, ".part-"), 1) << "only the live process's temporary stays";
  DWORD v = 1;
  ASSERT_EQ(SetPrinterDataW(h, u"Count", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(fs::exists(registry / dead));
  EXPECT_TRUE(fs::exists(registry / live));
  ClosePrinter(h);
}

TEST(SpoolerState, PrintersWhoseNamesLookAlikeWriteTheirOwnOutputs) {
  HANDLE spaced = addWithData(u"a b");
  HANDLE joined = addWithData(u"a_b");
  ASSERT_NE(spaced, nullptr);
  ASSERT_NE(joined, nullptr);
  ASSERT_TRUE(print(spaced, "first"));
  const std::string first = vel::platform::lastJobOutput(spaced);
  ASSERT_TRUE(print(joined, "second"));
  const std::string second = vel::platform::lastJobOutput(joined);
  EXPECT_NE(first, second);
  EXPECT_EQ(readFile(first), "first");
  EXPECT_EQ(readFile(second), "second");
  // A name that is a safe file name keeps its plain output name.
  EXPECT_EQ(fs::path(second).filename(), "a_b-1.prn");
  ClosePrinter(spaced);
  ClosePrinter(joined);
}

TEST(SpoolerState, NamesAndPortsAreCheckedOnceWhenAdded) {
  struct Row {
    std::u16string name;
    std::u16string port;
    DWORD error;
  } rows[] = {
      // WIN.INI takes no key that begins with ';': neither does the spooler.
      {u";comment", u"FILE:", ERROR_INVALID_PRINTER_NAME},
      {u"tab\tname", u"FILE:", ERROR_INVALID_PRINTER_NAME},
      {u"Long port", std::u16string(128, u'p'), ERROR_UNKNOWN_PORT},
      {u"Control port", u"out\n.prn", ERROR_UNKNOWN_PORT},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(vel::platform::narrowUtf8(r.name));
    EXPECT_EQ(addWithData(r.name, r.port), nullptr);
    EXPECT_EQ(GetLastError(), r.error);
  }
  EXPECT_TRUE(listed().empty());
  HANDLE longest = addWithData(u"Longest port", std::u16string(127, u'p'));
  ASSERT_NE(longest, nullptr);
  // A port that long is refused when changed, too.
  std::u16string tooLong(128, u'q');
  PRINTER_INFO_2W pi{};
  pi.pPortName = tooLong.data();
  EXPECT_FALSE(SetPrinterW(longest, 2, reinterpret_cast<LPBYTE>(&pi), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_PORT));
  ClosePrinter(longest);
}

TEST(SpoolerState, AnAddWhoseWinIniLinesCannotBeWrittenLeavesNoPrinter) {
  // WIN.INI cannot be written (a folder stands in its place).
  fs::create_directories(vel::platform::windowsFolder() / "WIN.INI");
  EXPECT_EQ(addWithData(u"Unlisted"), nullptr);
  EXPECT_NE(GetLastError(), 0u);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrinters + u"\\Unlisted").c_str(), 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(listed().empty());
}

TEST(SpoolerOutput, AnOutputThatIsNotARegularFileIsWrittenInPlace) {
  HANDLE h = addWithData(u"Device Writer");
  ASSERT_NE(h, nullptr);
  // A FIFO: its reader gets the job, and it stays a FIFO.
  const fs::path fifo = vel::platform::stateFolder() / "job.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), {});
  });
  const bool printed = print(h, "through the fifo", fifo.u16string().c_str());
  reader.join();
  EXPECT_TRUE(printed);
  EXPECT_EQ(received, "through the fifo");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(vel::platform::lastJobBytes(h), 16u);
  for (const auto& e : fs::directory_iterator(fifo.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
  }

  // A full device fails the job with the system's reason and stays a device.
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(print(h, "no room", u"/dev/full"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(vel::platform::lastJobProblem(h), "/dev/full: " + std::string(std::strerror(ENOSPC)));
    AbortPrinter(h);
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  ClosePrinter(h);
}

TEST(SpoolerOutput, ARegularFileIsReplacedWholeAndMissingFoldersAreNotMade) {
  HANDLE h = addWithData(u"File Writer");
  ASSERT_NE(h, nullptr);
  const fs::path out = vel::platform::stateFolder() / "kept.prn";
  std::ofstream(out) << "old contents";
  const std::u16string name = out.u16string();
  DOC_INFO_1W doc{const_cast<LPWSTR>(u"test"), const_cast<LPWSTR>(name.c_str()), nullptr};
  ASSERT_NE(StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc)), 0u);
  DWORD written = 0;
  char data[] = "new contents";
  ASSERT_TRUE(WritePrinter(h, data, 12, &written));
  EXPECT_EQ(readFile(out), "old contents") << "the old file stays whole until the job ends";
  ASSERT_TRUE(EndDocPrinter(h));
  EXPECT_EQ(readFile(out), "new contents");

  // A caller's file in a folder that does not exist is refused.
  const fs::path missing = vel::platform::stateFolder() / "no such folder" / "x.prn";
  EXPECT_FALSE(print(h, "lost", missing.u16string().c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  ClosePrinter(h);
}
