/*
 * Exercises the spooler's Win32-style calls end to end: printers are installed, opened, given data
 * and settings, printed to and deleted. The tests check what comes back, the last error, and the
 * files, registry keys and WIN.INI lines behind it. Printers and their jobs are shared between
 * processes, so several tests fork a child that opens the printer by name and reports through its
 * exit code. A job runs from start through writes to end or abort, and its output file appears
 * only at the end. The listing test expects exactly one printer, so it needs a state folder with
 * none in it at the start.
 */
#include "platform/spooler.h"

#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Hands back AddPrinterW's result untouched, so after a nullptr the caller can still read the
// reason from GetLastError. The other fields stay zero. The handle returned can administer the
// printer, which the tests use to set data and delete without opening it again; the caller closes
// it.
HANDLE addPrinter(const WCHAR* name, const WCHAR* port, const WCHAR* driver = u"vel") {
  PRINTER_INFO_2W pi{};
  pi.pPrinterName = const_cast<LPWSTR>(name);
  pi.pPortName = const_cast<LPWSTR>(port);
  pi.pDriverName = const_cast<LPWSTR>(driver);
  return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
}

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string, so
// comparing with non-empty contents also proves that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the job number, or 0 on failure; the cancel test passes that number to SetJobW. With a
// null output the destination comes from the printer itself: its port, or its OutputFile value.
DWORD startJob(HANDLE h, const WCHAR* output = nullptr) {
  DOC_INFO_1W doc{const_cast<LPWSTR>(u"test"), const_cast<LPWSTR>(output), nullptr};
  return StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc));
}

// A short write counts as a failure here, even when WritePrinter returns true. The injected faults
// test therefore calls WritePrinter itself, to see the partial counts.
bool write(HANDLE h, const std::string& s) {
  DWORD written = 0;
  return WritePrinter(h, const_cast<char*>(s.data()), static_cast<DWORD>(s.size()), &written) &&
         written == s.size();
}

} // namespace

TEST(Spooler, PrintersAreSharedByProcessesWithTheirData) {
  HANDLE h = addPrinter(u"Colour Printer", u"FILE:");
  ASSERT_NE(h, nullptr);
  const WCHAR model[] = u"v11.1-RV310 Series";  // stored without its NUL
  // The text has 18 characters, so sizeof model is 38 with the NUL and 36 bytes are stored.
  ASSERT_EQ(SetPrinterDataW(h, u"Printer Model Name", REG_SZ, reinterpret_cast<const BYTE*>(model),
                            sizeof model - 2),
            static_cast<DWORD>(ERROR_SUCCESS));
  ClosePrinter(h);

  // Test assertions made in the child would not reach the parent's results, so the child gathers
  // everything in one flag and turns it into an exit code. It leaves by _exit so that the exit
  // handlers inherited from the parent do not run twice.
  const pid_t child = fork();
  if (child == 0) {
    HANDLE c = nullptr;
    bool ok = OpenPrinterW(u"colour printer", &c, nullptr) != FALSE;  // any case
    WCHAR buf[64] = {};
    DWORD type = 0;
    DWORD needed = 0;
    ok = ok && GetPrinterDataW(c, u"Printer Model Name", &type, reinterpret_cast<BYTE*>(buf),
                               sizeof buf, &needed) == ERROR_SUCCESS;
    // The size must come back as the 36 bytes stored, with no terminator added to the count.
    // Comparing buf as a string works because it was zero-filled, which supplies the missing NUL.
    ok = ok && type == REG_SZ && needed == sizeof model - 2 && std::u16string(buf) == model;
    DWORD v = 7;
    ok = ok && SetPrinterDataW(c, u"Count", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) ==
                   static_cast<DWORD>(ERROR_ACCESS_DENIED);  // opened to print only
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  DWORD needed = 0;
  DWORD count = 0;
  // The usual two-step query: a call without a buffer fails but reports the size needed, and the
  // second call fills a buffer of that size. The strings are reached through pointers in the
  // returned structure, so buf has to outlive pi.
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buf(needed);
  ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buf.data(), needed, &needed, &count));
  ASSERT_EQ(count, 1u);
  const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
  EXPECT_EQ(std::u16string(pi->pPrinterName), u"Colour Printer");
  EXPECT_EQ(std::u16string(pi->pPortName), u"FILE:");
  WCHAR devices[128] = {};
  // Adding the printer also wrote its line in the devices section of WIN.INI, where programs that
  // do not call the spooler look for printers.
  GetProfileStringW(u"devices", u"Colour Printer", u"", devices, 128);
  EXPECT_EQ(std::u16string(devices), u"winspool,FILE:");
}

TEST(Spooler, LevelsOneFourAndFiveAnswer) {
  HANDLE h = addPrinter(u"P", u"LPT1:");
  ASSERT_NE(h, nullptr);
  for (DWORD level : {1u, 2u, 4u, 5u}) {
    SCOPED_TRACE(level);
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(h, level, nullptr, 0, &needed));
    std::vector<BYTE> buf(needed);
    ASSERT_TRUE(GetPrinterW(h, level, buf.data(), needed, &needed));
  }
  std::vector<BYTE> buf(512);
  DWORD needed = 0;
  ASSERT_TRUE(GetPrinterW(h, 5, buf.data(), 512, &needed));
  EXPECT_EQ(std::u16string(reinterpret_cast<PRINTER_INFO_5W*>(buf.data())->pPortName), u"LPT1:");
  // The same 512 bytes were enough for level 5, so this refusal is meant to show an unsupported
  // level rather than a small buffer.
  EXPECT_FALSE(GetPrinterW(h, 3, buf.data(), 512, &needed));
  ClosePrinter(h);
}

TEST(Spooler, InstallationErrorsAreClear) {
  // Each row has one thing wrong: a bad name comes with the good port FILE:, and a bad port with
  // the good name "ok". That way the expected error can have only one cause.
  struct Row {
    const WCHAR* name;
    const WCHAR* port;
    DWORD error;
  } rows[] = {
      {u"", u"FILE:", ERROR_INVALID_PRINTER_NAME},
      {u"a\\b", u"FILE:", ERROR_INVALID_PRINTER_NAME},
      {u"x]\r\n[y", u"FILE:", ERROR_INVALID_PRINTER_NAME},
      {u"../../etc", u"FILE:", ERROR_INVALID_PRINTER_NAME},
      {u"ok", u"COM9:", ERROR_UNKNOWN_PORT},
      {u"ok", u"..\\..\\escape.prn", ERROR_UNKNOWN_PORT},
  };
  for (const Row& r : rows) {
    // Copying each UTF-16 unit into a char is enough for the trace because the names in the table
    // are plain ASCII.
    SCOPED_TRACE(std::string(r.name, r.name + std::char_traits<char16_t>::length(r.name)));
    EXPECT_EQ(addPrinter(r.name, r.port), nullptr);
    EXPECT_EQ(GetLastError(), r.error);
  }
  HANDLE h = addPrinter(u"Twice", u"FILE:");
  ASSERT_NE(h, nullptr);
  // The different case must still collide: printer names are compared without regard to case, as
  // they are when opened.
  EXPECT_EQ(addPrinter(u"TWICE", u"FILE:"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRINTER_ALREADY_EXISTS));
  // Deleting the printer does not release the handle, so it is still closed afterwards.
  ASSERT_TRUE(DeletePrinter(h));
  ClosePrinter(h);
  HANDLE gone = nullptr;
  EXPECT_FALSE(OpenPrinterW(u"Twice", &gone, nullptr));
}

TEST(Spooler, AJobOnAFilePortHoldsExactlyTheBytesWritten) {
  HANDLE h = addPrinter(u"File Printer", u"FILE:");
  ASSERT_NE(h, nullptr);
  const fs::path out = vel::platform::stateFolder() / "job.prn";
  ASSERT_NE(startJob(h, out.u16string().c_str()), 0u);
  ASSERT_TRUE(StartPagePrinter(h));
  std::string expect;
  for (int i = 0; i < 100; ++i) {
    // Chunk i is 1000 + i bytes of value i, so a lost, repeated or swapped chunk changes the
    // result. The values include 0, 10 and 13, which would show up if the data were treated as
    // text or cut at a NUL. The job comes to 104950 bytes in all.
    std::string chunk(1000 + i, static_cast<char>(i));
    ASSERT_TRUE(write(h, chunk));
    expect += chunk;
  }
  EXPECT_FALSE(fs::exists(out)) << "not in place before the job ends";
  ASSERT_TRUE(EndPagePrinter(h));
  ASSERT_TRUE(EndDocPrinter(h));
  EXPECT_EQ(readFile(out), expect);
  EXPECT_EQ(vel::platform::lastJobOutput(h), out.string());
  // Ending the document leaves the handle open but without a job, so a further write is refused
  // until another StartDocPrinterW.
  EXPECT_FALSE(write(h, "x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SPL_NO_STARTDOC));
  ClosePrinter(h);
}

// The printer's queue: a job printed, one aborted, and one whose process
// died during the job (shown killed from another process).
TEST(Spooler, TheQueueShowsEachJobsEnd) {
  // The port is itself a file name, so these jobs can start without naming an output.
  HANDLE h = addPrinter(u"Queue Printer", u"queue.prn");
  ASSERT_NE(h, nullptr);
  ASSERT_NE(startJob(h), 0u);
  ASSERT_TRUE(write(h, "page"));
  ASSERT_TRUE(EndDocPrinter(h));
  ASSERT_NE(startJob(h), 0u);
  ASSERT_TRUE(AbortPrinter(h));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE c = nullptr;
    // A failed set-up exits with 1, so the parent can tell it from the intended end with code 0 in
    // the middle of the job.
    if (!OpenPrinterW(u"Queue Printer", &c, nullptr) || startJob(c) == 0 || !write(c, "half")) {
      _exit(1);
    }
    _exit(0); // ends during the job
  }
  int status = 0;
  // The child must have ended before the queue is read: its job shows as killed because its
  // process is gone, not because of anything the child recorded.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto queue = vel::platform::printerQueue(u"Queue Printer");
  // Jobs are listed in the order they were started, so the indexes below follow the steps above.
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].status, "printed");
  EXPECT_EQ(queue[0].bytes, 4u);
  EXPECT_EQ(queue[0].document, "test");
  EXPECT_EQ(queue[1].status, "aborted");
  EXPECT_EQ(queue[2].status, "killed");
  EXPECT_NE(queue[2].problem, "");
  EXPECT_TRUE(vel::platform::printerQueue(u"Nobody").empty());
  ClosePrinter(h);
}

TEST(Spooler, ACancelledJobStopsAndLeavesNoFile) {
  HANDLE h = addPrinter(u"Cancel Printer", u"FILE:");
  ASSERT_NE(h, nullptr);
  const fs::path out = vel::platform::stateFolder() / "cancelled.prn";
  const DWORD job = startJob(h, out.u16string().c_str());
  ASSERT_NE(job, 0u);
  ASSERT_TRUE(write(h, "first"));
  const pid_t child = fork();
  if (child == 0) {
    HANDLE c = nullptr;
    // The child has the job number from its copy of the parent's memory. It opens the printer with
    // print rights only, which is enough to cancel this job.
    _exit(OpenPrinterW(u"Cancel Printer", &c, nullptr) &&
                  SetJobW(c, job, 0, nullptr, JOB_CONTROL_CANCEL)
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The cancel came from another process, and the printing one learns of it at its next write.
  // Ending the document must fail too, or the part already written would be put in place as a
  // finished file.
  EXPECT_FALSE(write(h, "second"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
  EXPECT_FALSE(EndDocPrinter(h));
  EXPECT_FALSE(fs::exists(out));
  // Looks for the output's name inside longer names as well, so a leftover temporary named after
  // it would also be found.
  for (const auto& e : fs::directory_iterator(out.parent_path())) {
    EXPECT_EQ(e.path().string().find("cancelled.prn"), std::string::npos) << e.path();
  }
  ClosePrinter(h);
}

TEST(Spooler, InjectedFaultsShortenAndFailWrites) {
  HANDLE h = addPrinter(u"Faulty", u"NUL:");
  ASSERT_NE(h, nullptr);
  // Each write takes at most 3 bytes, and the job fails once 10 have been written. The four writes
  // of 7 bytes below take 3, 3, 3 and 1: after 9 bytes there is room for one more, so the fourth
  // reports 1 byte written and fails.
  DWORD shortWrite = 3;
  DWORD failAfter = 10;
  SetPrinterDataW(h, u"VelShortWriteBytes", REG_DWORD, reinterpret_cast<BYTE*>(&shortWrite), 4);
  SetPrinterDataW(h, u"VelFailAfterBytes", REG_DWORD, reinterpret_cast<BYTE*>(&failAfter), 4);
  ASSERT_NE(startJob(h), 0u);
  char data[8] = "abcdefg";
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(h, data, 7, &written));
  EXPECT_EQ(written, 3u);
  ASSERT_TRUE(WritePrinter(h, data, 7, &written));
  ASSERT_TRUE(WritePrinter(h, data, 7, &written));
  EXPECT_FALSE(WritePrinter(h, data, 7, &written));
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
  // The failed write leaves the job open, so it still has to be aborted.
  ASSERT_TRUE(AbortPrinter(h));
  ClosePrinter(h);
}

TEST(Spooler, PrintOnlyPrintersRefuseAdministration) {
  HANDLE h = addPrinter(u"Locked", u"FILE:");
  ASSERT_NE(h, nullptr);
  DWORD security = 1;
  ASSERT_EQ(SetPrinterDataW(h, u"Security", REG_DWORD, reinterpret_cast<BYTE*>(&security), 4),
            static_cast<DWORD>(ERROR_SUCCESS));
  ClosePrinter(h);
  PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE mine = nullptr;
  ASSERT_TRUE(OpenPrinterW(u"Locked", &mine, &admin)) << "the owner may administer it";
  ClosePrinter(mine);

  // Another user's printer: printing is allowed, administration is not.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Locked", 0,
                          KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // Any user id other than the test's own will do, and adding one gives that without needing a
  // second account. Writing Owner straight into the registry makes the printer look like someone
  // else's.
  const DWORD other = static_cast<DWORD>(::getuid()) + 1;
  RegSetValueExW(key, u"Owner", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&other), 4);
  RegCloseKey(key);
  HANDLE theirs = nullptr;
  EXPECT_FALSE(OpenPrinterW(u"Locked", &theirs, &admin));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Without PRINTER_DEFAULTSW the handle is opened for printing only, so it succeeds where the
  // admin request just failed. Changing data or deleting through it is still refused.
  ASSERT_TRUE(OpenPrinterW(u"Locked", &theirs, nullptr));
  DWORD v = 1;
  EXPECT_EQ(SetPrinterDataW(theirs, u"Security", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeletePrinter(theirs));
  ClosePrinter(theirs);
}

TEST(Spooler, FileNamesFromSettingsStayInTheStateFolder) {
  HANDLE h = addPrinter(u"Setting Printer", u"FILE:");
  ASSERT_NE(h, nullptr);
  const WCHAR escape[] = u"../../../../tmp/vel-escape.prn";
  SetPrinterDataW(h, u"OutputFile", REG_SZ, reinterpret_cast<const BYTE*>(escape), sizeof escape);
  // The path is refused when a job starts and the setting is used, so the job never gets a number.
  EXPECT_EQ(startJob(h), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  const WCHAR inside[] = u"C:\\jobs\\out.prn";
  SetPrinterDataW(h, u"OutputFile", REG_SZ, reinterpret_cast<const BYTE*>(inside), sizeof inside);
  ASSERT_NE(startJob(h), 0u);
  ASSERT_TRUE(write(h, "data"));
  ASSERT_TRUE(EndDocPrinter(h));
  // The drive letter is dropped and the backslashes become folders below output, so
  // C:\jobs\out.prn ends up as output/jobs/out.prn. The jobs folder is made on the way, unlike a
  // missing folder in a path given by the caller.
  EXPECT_EQ(readFile(vel::platform::stateFolder() / "output" / "jobs" / "out.prn"), "data");
  ClosePrinter(h);
}

// Fixed fault: a stored devmode was handed out whatever length it had, and
// its readers read dmSize + dmDriverExtra bytes of it (a 220-byte blob whose
// header claims 1312: about 1 KB past the buffer).
TEST(Spooler, AStoredDevModeIsHandedOutOnlyAsLongAsItsHeaderSays) {
  HANDLE h = addPrinter(u"Blob Printer", u"FILE:");
  ASSERT_NE(h, nullptr);
  struct Row {
    const char* name;
    size_t stored;
    WORD dmSize;
    WORD dmDriverExtra;
    bool handedOut;
  };
  // The header claims 220 + 1092 = 1312 bytes in three of the rows, stored as 220, 1312 and 2000
  // bytes: too short is withheld, exact is handed out, longer is cut.
  const Row rows[] = {{"shorter than its header", 220, 220, 1092, false},
                      {"header cut off", 40, 220, 0, false},
                      {"as long as its header", 1312, 220, 1092, true},
                      {"longer: cut to its header", 2000, 220, 1092, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<BYTE> blob(row.stored, 0x5A);
    // The 40-byte blob ends inside the device name, before dmSize at offset 68, so there is no
    // place for the two lengths and it keeps only its filler.
    if (row.stored >= offsetof(DEVMODEW, dmFields)) {
      std::memcpy(blob.data() + offsetof(DEVMODEW, dmSize), &row.dmSize, 2);
      std::memcpy(blob.data() + offsetof(DEVMODEW, dmDriverExtra), &row.dmDriverExtra, 2);
    }
    HKEY key = nullptr;
    // The blob goes straight into the registry so that its length and header can disagree. The
    // handle h stays open throughout, so each query has to pick up the value just stored.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Blob Printer", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"Default DevMode", 0, REG_BINARY, blob.data(), DWORD(blob.size()));
    RegCloseKey(key);
    DWORD needed = 0;
    GetPrinterW(h, 2, nullptr, 0, &needed);
    std::vector<BYTE> info(needed);
    ASSERT_TRUE(GetPrinterW(h, 2, info.data(), needed, &needed));
    const auto* p2 = reinterpret_cast<const PRINTER_INFO_2W*>(info.data());
    EXPECT_EQ(p2->pDevMode != nullptr, row.handedOut);
    // The 600 bytes leave room for the strings. An uncut copy of the 2000-byte blob would break
    // the limit, which allows 1912 bytes beyond the structure.
    if (row.handedOut) {
      // Nothing of the blob lies past dmSize + dmDriverExtra in the answer.
      EXPECT_LE(needed, sizeof(PRINTER_INFO_2W) + 1312u + 600u);
    }
  }
  ClosePrinter(h);
}

TEST(Spooler, LevelNineIsTheUsersOwnDefaultAndNeedsOnlyPrintingRights) {
  HANDLE h = addPrinter(u"Own Printer", u"FILE:");
  ASSERT_NE(h, nullptr);
  ClosePrinter(h);
  HANDLE print = nullptr;
  ASSERT_TRUE(OpenPrinterW(u"Own Printer", &print, nullptr));
  DWORD needed = 0;
  BYTE none[sizeof(PRINTER_INFO_9W) + 64] = {};
  ASSERT_TRUE(GetPrinterW(print, 9, none, sizeof none, &needed));
  EXPECT_EQ(reinterpret_cast<PRINTER_INFO_9W*>(none)->pDevMode, nullptr);

  // The 8 bytes after the structure are the driver's private part, so dmSize + dmDriverExtra
  // matches the buffer exactly.
  std::vector<BYTE> dm(sizeof(DEVMODEW) + 8, 0);
  auto* mode = reinterpret_cast<DEVMODEW*>(dm.data());
  mode->dmSize = sizeof(DEVMODEW);
  mode->dmDriverExtra = 8;
  mode->dmOrientation = 2;
  PRINTER_INFO_9W own{mode};
  EXPECT_FALSE(SetPrinterW(print, 2, reinterpret_cast<LPBYTE>(&own), 0));  // not the printer's
  ASSERT_TRUE(SetPrinterW(print, 9, reinterpret_cast<LPBYTE>(&own), 0));
  GetPrinterW(print, 9, nullptr, 0, &needed);
  std::vector<BYTE> back(needed);
  ASSERT_TRUE(GetPrinterW(print, 9, back.data(), needed, &needed));
  const DEVMODEW* got = reinterpret_cast<PRINTER_INFO_9W*>(back.data())->pDevMode;
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->dmOrientation, 2);
  // Level 2 still reports no devmode: the user's own default is kept apart from the printer's, so
  // one user's choice does not change what others get.
  GetPrinterW(print, 2, nullptr, 0, &needed);
  std::vector<BYTE> info(needed);
  ASSERT_TRUE(GetPrinterW(print, 2, info.data(), needed, &needed));
  EXPECT_EQ(reinterpret_cast<PRINTER_INFO_2W*>(info.data())->pDevMode, nullptr);
  // A null pDevMode at level 9 removes the user's default, and the query then answers as it did
  // before one was set.
  PRINTER_INFO_9W clear{nullptr};
  ASSERT_TRUE(SetPrinterW(print, 9, reinterpret_cast<LPBYTE>(&clear), 0));
  ASSERT_TRUE(GetPrinterW(print, 9, none, sizeof none, &needed));
  EXPECT_EQ(reinterpret_cast<PRINTER_INFO_9W*>(none)->pDevMode, nullptr);
  ClosePrinter(print);
}
