// The spooler of the stand-in: printers with their port, driver and printer
// data, kept in the registry so every process of the session sees them;
// print jobs written with WritePrinter to the printer's port; the loader of
// a printer's user-mode driver.
//
// Ports: "FILE:" (the job's output file, from the document information or
// the printer data value "OutputFile"), "LPT1:" to "LPT3:" (the port device
// layer: a configured parallel or USB device, else the printer simulator),
// "NUL:" (bytes are counted and dropped), and a plain file name, which is
// always resolved inside the state folder's "ports" folder. A port name
// never turns into a path outside its target.
//
// Stored devmodes are handed out only when they hold their own dmSize +
// dmDriverExtra bytes (cut to that length); a shorter one reads as none.
//
// Security: the user who adds a printer owns it. A printer whose printer
// data "Security" is 1 lets others only print: opening it with
// PRINTER_ACCESS_ADMINISTER (or PRINTER_ALL_ACCESS) fails with
// ERROR_ACCESS_DENIED for anyone but its owner.
//
// Output files are written under a temporary name and renamed into place at
// EndDocPrinter, so a cancelled or aborted job never leaves a file that
// looks complete. An output that is not a regular file (a device, a FIFO)
// is written in place. A caller's output file is never given folders that
// do not exist.
//
// A printer is added and removed in one step of the registry, and listings
// read every printer from one read of it: other processes see a printer
// complete or not at all. WIN.INI's [devices] and [PrinterPorts] lines
// follow it; what a process killed between the two steps left is put right
// when the spooler next starts in a process.
//
// Functions return BOOL (or a handle) with the last error set, except
// GetPrinterDataW/SetPrinterDataW, which return the Win32 error code.
#pragma once

#include "platform/devmode.h"
#include "platform/win_types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Access rights.
#define PRINTER_ACCESS_ADMINISTER 0x00000004u
#define PRINTER_ACCESS_USE 0x00000008u
#define SERVER_ACCESS_ENUMERATE 0x00000002u
#define READ_CONTROL 0x00020000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define PRINTER_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | PRINTER_ACCESS_ADMINISTER | PRINTER_ACCESS_USE)

// EnumPrinters flags.
#define PRINTER_ENUM_DEFAULT 0x00000001u
#define PRINTER_ENUM_LOCAL 0x00000002u
#define PRINTER_ENUM_CONNECTIONS 0x00000004u
#define PRINTER_ENUM_NAME 0x00000008u

// Printer attributes.
#define PRINTER_ATTRIBUTE_QUEUED 0x00000001u
#define PRINTER_ATTRIBUTE_DIRECT 0x00000002u
#define PRINTER_ATTRIBUTE_DEFAULT 0x00000004u
#define PRINTER_ATTRIBUTE_SHARED 0x00000008u
#define PRINTER_ATTRIBUTE_NETWORK 0x00000010u
#define PRINTER_ATTRIBUTE_LOCAL 0x00000040u

// Job control.
#define JOB_CONTROL_PAUSE 1u
#define JOB_CONTROL_RESUME 2u
#define JOB_CONTROL_CANCEL 3u

// Registry value types used by printer data (also in platform/registry.h).
#ifndef REG_NONE
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#endif

struct PRINTER_INFO_1W {
  DWORD Flags;
  LPWSTR pDescription;
  LPWSTR pName;
  LPWSTR pComment;
};

struct PRINTER_INFO_2W {
  LPWSTR pServerName;
  LPWSTR pPrinterName;
  LPWSTR pShareName;
  LPWSTR pPortName;
  LPWSTR pDriverName;
  LPWSTR pComment;
  LPWSTR pLocation;
  DEVMODEW* pDevMode;
  LPWSTR pSepFile;
  LPWSTR pPrintProcessor;
  LPWSTR pDatatype;
  LPWSTR pParameters;
  void* pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
};

struct PRINTER_INFO_4W {
  LPWSTR pPrinterName;
  LPWSTR pServerName;
  DWORD Attributes;
};

struct PRINTER_INFO_5W {
  LPWSTR pPrinterName;
  LPWSTR pPortName;
  DWORD Attributes;
  DWORD DeviceNotSelectedTimeout;
  DWORD TransmissionRetryTimeout;
};

// Level 9: the calling user's own default devmode of the printer (pDevMode
// null when the user has none). Any handle may set it, a print-only one too;
// setting a null pDevMode removes it. The printer's default (level 2) stays.
struct PRINTER_INFO_9W {
  DEVMODEW* pDevMode;
};

struct PRINTER_DEFAULTSW {
  LPWSTR pDatatype;
  DEVMODEW* pDevMode;
  DWORD DesiredAccess;
};

struct DOC_INFO_1W {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
};

BOOL OpenPrinterW(LPCWSTR printerName, LPHANDLE printer, const PRINTER_DEFAULTSW* defaults);
BOOL OpenPrinterA(LPCSTR printerName, LPHANDLE printer, const void* defaults);
BOOL ClosePrinter(HANDLE printer);
BOOL GetPrinterW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
BOOL SetPrinterW(HANDLE printer, DWORD level, LPBYTE info, DWORD command);
BOOL EnumPrintersW(DWORD flags, LPCWSTR name, DWORD level, LPBYTE buffer, DWORD size,
                   LPDWORD needed, LPDWORD returned);
// Win32 error codes: ERROR_SUCCESS, ERROR_MORE_DATA (needed set),
// ERROR_FILE_NOT_FOUND, ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED.
DWORD GetPrinterDataW(HANDLE printer, LPCWSTR valueName, LPDWORD type, LPBYTE data, DWORD size,
                      LPDWORD needed);
DWORD SetPrinterDataW(HANDLE printer, LPCWSTR valueName, DWORD type, const BYTE* data, DWORD size);
DWORD DeletePrinterDataW(HANDLE printer, LPCWSTR valueName);
// Installation: level 2 only (printer name, port name and driver name
// required). The new printer's handle has full access.
HANDLE AddPrinterW(LPCWSTR serverName, DWORD level, LPBYTE info);
BOOL DeletePrinter(HANDLE printer);

// Jobs: level 1 and data type RAW (or none). StartDocPrinterW answers the
// job id, 0 on failure.
DWORD StartDocPrinterW(HANDLE printer, DWORD level, LPBYTE docInfo);
BOOL StartPagePrinter(HANDLE printer);
BOOL EndPagePrinter(HANDLE printer);
// Fails with ERROR_CANCELLED once the job was cancelled (SetJobW), with
// ERROR_SPL_NO_STARTDOC outside a job, and with the port's error otherwise;
// `written` holds what the port took.
BOOL WritePrinter(HANDLE printer, LPVOID data, DWORD size, LPDWORD written);
BOOL EndDocPrinter(HANDLE printer);
BOOL AbortPrinter(HANDLE printer);
// Command JOB_CONTROL_CANCEL cancels a job of the printer, also one running
// in another process. level must be 0 and job info null.
BOOL SetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE jobInfo, DWORD command);

namespace vel::platform {

// The user-mode driver of a printer: the library named by its printer data
// "SPLUserModePrinterDriver", loaded from the package library folder. Null
// with the last error when the value is missing or the library cannot load.
HMODULE LoadUserModePrinterDriver(HANDLE printer);

// Fault injection for tests, kept as printer data so that every process of
// a job sees it: "VelFailAfterBytes" (a write that would pass this many
// bytes of the job fails with ERROR_WRITE_FAULT after writing up to it) and
// "VelShortWriteBytes" (each WritePrinter takes at most this many bytes).

// The file a finished job on the printer's FILE: port or file port went to
// (its last one in this process), for tools and tests. Empty when none.
std::string lastJobOutput(HANDLE printer);
// The bytes the printer's last finished job wrote (in this process).
uint64_t lastJobBytes(HANDLE printer);
// Why the printer's last job could not write its output, in words (the
// file and the system's reason: "/dev/full: No space left on device");
// empty when nothing failed.
std::string lastJobProblem(HANDLE printer);

// One job of a printer's queue: its id, document, state ("printing",
// "printed", "cancelled", "aborted", "failed" with the reason in `problem`,
// or "killed" when the process printing it ended during the job) and the
// bytes it sent (once printed).
struct QueuedJob {
  DWORD id = 0;
  std::string document;
  std::string status;
  std::string problem;
  uint64_t bytes = 0;
};
// The printer's recent jobs (the last 20), oldest first; empty for an
// unknown printer.
std::vector<QueuedJob> printerQueue(const WCHAR* printer);

// A printer data value given with a new printer.
struct PrinterDataValue {
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// AddPrinterW with the printer's first printer data: the printer appears in
// one step with all of it, so no other process sees it half installed, and
// a writer killed midway leaves no printer at all.
// With a driver user-interface library ("velsheets.DLL"), the library's
// DrvPrinterEvent(PRINTER_EVENT_INITIALIZE) then prepares the printer (its
// name is kept as the printer's "Configuration File"); a library that is
// missing or answers FALSE takes the printer away again
// (ERROR_UNKNOWN_PRINTER_DRIVER).
HANDLE AddPrinterWithData(const PRINTER_INFO_2W& info, const std::vector<PrinterDataValue>& data,
                          const WCHAR* driverUI = nullptr);

// EnumPrintersW sized and filled as callers do it, asked again while the
// list grows between the two calls. FALSE with the last error on failure.
BOOL EnumPrintersInto(DWORD flags, DWORD level, std::vector<BYTE>& buffer, DWORD& count);

} // namespace vel::platform

namespace vel::platform {

// A job of a printer hosted as NT's spooler hosts it for a printer with a
// user-mode driver (printer data "SPLUserModePrinterDriver"): the job is
// started on the printer (StartDocPrinterW) and on the driver (DrvSplStartDoc
// with the job's printer handle); every write of the kernel-mode driver goes
// to DrvSplWritePrinter unchanged, and what the driver writes to the job's
// printer handle goes to the port, inside that call. A job whose driver side
// failed is aborted: its port output is discarded and the printer's last
// job problem says why.
class UserModeJob {
public:
  // Null with the last error when the printer cannot be opened, has no
  // user-mode driver, or a side of the job cannot be started.
  // output: the job's output file (as DOC_INFO_1W pOutputFile), or null.
  static std::unique_ptr<UserModeJob> start(const WCHAR* printer, const WCHAR* document,
                                            const WCHAR* output = nullptr);
  ~UserModeJob(); // aborts a job that was not ended
  UserModeJob(const UserModeJob&) = delete;
  UserModeJob& operator=(const UserModeJob&) = delete;

  BOOL write(const void* data, DWORD bytes, DWORD* written);
  BOOL startPage();
  BOOL endPage();
  // DrvSplEndDoc and DrvSplClose, then EndDocPrinter, or AbortPrinter when
  // the driver's side failed. true when the job completed.
  bool end();
  // DrvSplAbort, DrvSplClose, AbortPrinter.
  void abort();

  DWORD jobId() const { return m_jobId; }
  HANDLE printer() const { return m_printer; }
  // The port the job's output went to once it ended: its file, else empty
  // (a device port).
  const std::string& output() const { return m_output; }
  uint64_t bytes() const { return m_bytes; }
  // The driver side's first error (0 none).
  LONG driverError() const;

private:
  UserModeJob() = default;
  // true when the job ended whole at its port.
  bool close(bool completed);
  // The job's failure in its printer's queue and last-job problem.
  void noteFailure(DWORD id, LONG error);

  HANDLE m_printer = nullptr;
  HMODULE m_driver = nullptr;
  HANDLE m_job = nullptr;
  DWORD m_jobId = 0;
  bool m_failed = false;
  bool m_open = false;
  std::string m_output;
  uint64_t m_bytes = 0;
};

// Progress of the jobs printed in this process: a printer driver's spooler
// side reports each band it hands to the printer (page and band from 1, the
// page's band count). One observer per process; null stops the reports.
using BandProgressObserver = std::function<void(int page, int band, int bands)>;
void setBandProgressObserver(BandProgressObserver observer);
void reportBandProgress(int page, int band, int bands);

} // namespace vel::platform
