// Internals of the stand-in's spooler shared by its files (not for the
// system's code).
#pragma once

#include "platform/spooler.h"
#include "platform/win_types.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vel::platform::spool {

inline constexpr size_t kMaxPrinterName = 220;
// The longest port list a printer's driver takes (its per-printer accessor
// holds 127 characters).
inline constexpr size_t kMaxPortList = 127;
inline constexpr size_t kMaxDevModeBytes = 64 * 1024;

std::u16string lower(std::u16string_view s);
// A name that can be a printer's registry key, its WIN.INI key and part of
// a file name.
bool validPrinterName(std::u16string_view name);
// A port list ("LPT1:" or "LPT1:,LPT2:") of at most kMaxPortList characters
// whose every entry is a known port kind that resolves inside its target.
bool validPortList(std::u16string_view ports);
std::u16string printerKeyPath(std::u16string_view name);

// A registry key closed with its owner.
class RegKey {
public:
  RegKey() = default;
  ~RegKey();
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  LONG open(HKEY parent, const std::u16string& path, bool create);
  HKEY get() const { return m_key; }
  bool getString(const WCHAR* value, std::u16string& out) const;
  bool getDword(const WCHAR* value, DWORD& out) const;
  bool getBinary(const WCHAR* value, std::vector<BYTE>& out) const;
  LONG setString(const WCHAR* value, std::u16string_view s);
  LONG setDword(const WCHAR* value, DWORD v);
  LONG setBinary(const WCHAR* value, const BYTE* data, DWORD size);

private:
  HKEY m_key = nullptr;
};

// Deletes a key with all its subkeys.
void deleteTree(HKEY root, const std::u16string& path);

struct PrinterRecord {
  std::u16string name;
  std::u16string port;
  std::u16string driver;
  std::u16string dataFile;
  std::u16string comment;
  std::u16string location;
  std::u16string shareName;
  DWORD attributes = 0;
  DWORD owner = 0;
  DWORD security = 0;  // printer data "Security"
  std::vector<BYTE> devmode;
};
bool readPrinter(std::u16string_view name, PrinterRecord& rec);
// The printer from one read of the registry: ERROR_SUCCESS,
// ERROR_INVALID_PRINTER_NAME, or why the registry could not be read.
LONG loadPrinter(std::u16string_view name, PrinterRecord& rec);

// Test hook: the steps of adding and removing a printer report their names
// here, so that a test's child process can end itself at one as a kill
// would. Null (the default) does nothing.
using SpoolStepHook = void (*)(const char* step);
void setSpoolStepHook(SpoolStepHook hook);
void spoolStep(const char* step);
// A stored devmode as its readers take it: false (and emptied) when it is
// shorter than its own dmSize + dmDriverExtra; longer ones are cut to that.
bool soundDevModeBlob(std::vector<BYTE>& blob);

// Where a job's bytes go.
class PortSink {
public:
  virtual ~PortSink();
  // Bytes the port took in `written`; 0 or a Win32 error.
  virtual DWORD write(const BYTE* data, DWORD size, DWORD& written) = 0;
  // Completes the output (a file is renamed into place). 0 or an error.
  virtual DWORD commit() = 0;
  // Drops what was written (a file's partial output is removed).
  virtual void discard() = 0;
  virtual std::string target() const { return {}; }
  // What went wrong with the last failed write or commit, in words.
  virtual std::string problem() const { return {}; }
  // True when the target receives the job only once it is committed (a
  // regular file renamed into place), so a discarded job leaves nothing.
  virtual bool whole() const { return false; }
};

struct JobState {
  DWORD id = 0;
  std::unique_ptr<PortSink> sink;
  std::filesystem::path cancelMark;
  uint64_t bytes = 0;
  DWORD failAfter = 0;   // 0: no injected failure
  DWORD shortWrite = 0;  // 0: whole writes
  bool pageOpen = false;
  // A write of the job failed at its port (the job cannot end whole).
  bool writeFailed = false;
  // Set while a hosted user-mode driver runs a write under its lock: the
  // job's port bytes wait here and go to the port after the driver returned.
  std::vector<BYTE>* held = nullptr;
};

struct PrinterHandle {
  std::u16string name;
  DWORD access = 0;
  std::unique_ptr<JobState> job;
  std::string lastOutput;
  uint64_t lastBytes = 0;
  std::string lastProblem;  // of the job's port, since its StartDocPrinter
};

PrinterHandle* fromHandle(HANDLE h);
// Makes the job's port receive its output only when the job ends: a sink
// that would take bytes at once (a device, a FIFO) gets them from a private
// spool file at EndDocPrinter, and an aborted job sends nothing. false when
// the spool file cannot be made.
bool holdOutputUntilEnd(JobState& job);
// Notes the job's state in its printer's queue ("printing", "printed",
// "cancelled", "aborted", "failed"); the last kQueueJobs jobs are kept.
inline constexpr DWORD kQueueJobs = 20;
void noteJob(std::u16string_view printer, DWORD job, const char* status, std::string_view problem = {},
             std::u16string_view document = {}, uint64_t bytes = 0);
void abortJob(PrinterHandle& h);
// Tells top-level windows that [devices] of WIN.INI changed.
void notifyDevicesChanged();

// The database mutex, shared by every process of the session.
class SpoolMutex {
public:
  SpoolMutex();
  ~SpoolMutex();
  SpoolMutex(const SpoolMutex&) = delete;
  SpoolMutex& operator=(const SpoolMutex&) = delete;

private:
  HANDLE m_mutex;
};

} // namespace vel::platform::spool
