// The stand-in's spooler: ports and print jobs.
#include "platform/folders.h"
#include "platform/handle_table.h"
#include "platform/port_device.h"
#include "platform/registry.h"
#include "platform/spooler_internal.h"
#include "platform/strings.h"
#include "platform/win_error.h"
#include "settings_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vel::platform::spool {
namespace {

// Print jobs run from a printer handle to a port through interchangeable output sinks.
// StartDocPrinterW classifies the printer's first port, opens the matching sink and attaches the
// job to the handle; WritePrinter feeds that sink, and EndDocPrinter commits it or AbortPrinter
// discards it. A handle carries one job at a time, so a start must be ended or aborted before the
// next. Progress is noted in the registry under the printer's key, where printerQueue reads it
// back. Cancelling goes through a mark file named after printer and job, which the writing side
// looks for on its next call.
std::string upperAscii(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(c < 0x80 ? static_cast<char>(c >= u'a' && c <= u'z' ? c - 32 : c) : '?');
  }
  return out;
}

enum class PortKind { File, Null, Device, FilePath, Invalid };

// The order of tests matters: the fixed names come first, then the device table, and a path is the
// last resort. "nul" gives Null, a name ending in a colon that the table does not know gives
// Invalid, and other text must resolve inside the ports folder. `device` is filled in only after
// the FILE: and NUL: tests have failed.
PortKind kindOf(std::u16string_view port, std::string& device) {
  const std::string up = upperAscii(port);
  if (up == "FILE:") {
    return PortKind::File;
  }
  if (up == "NUL:" || up == "NUL") {
    return PortKind::Null;
  }
  device = canonicalPortName(up);
  if (!device.empty() && device != "FILE") {
    return PortKind::Device;
  }
  if (!up.empty() && up.back() == ':') {
    return PortKind::Invalid;  // a device name that is not in the table
  }
  // The path is resolved from the original spelling, because `up` has lost its case and holds '?'
  // for each non-ASCII unit.
  return resolveInside(narrowUtf8(port), stateFolder() / "ports") ? PortKind::FilePath
                                                              : PortKind::Invalid;
}

// A job prints to the first entry only: "LPT1:,FILE:" gives "LPT1:". Without a comma, find returns
// npos and substr takes the whole text.
std::u16string firstPort(std::u16string_view ports) {
  return std::u16string(ports.substr(0, ports.find(u',')));
}

// Removes the output temporaries ("<target>.part-<pid>-<job>") in `folder`
// whose writers are gone (killed during a job); `only` limits it to those
// of one target (in a folder that is not the spooler's own).
void removeDeadTemporaries(const fs::path& folder, const std::string& only) {
  std::error_code ec;
  // A folder that cannot be read sets ec and ends the loop, so the sweep is best effort and
  // reports nothing to its caller.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The last ".part-" is the one that counts, since a target's own name may contain that text.
    // For "out.prn.part-4121-7" part is 7, the compared target is "out.prn" and the pid is 4121.
    const size_t part = name.rfind(".part-");
    if (part == std::string::npos || part == 0 || (!only.empty() && name.compare(0, part, only) != 0)) {
      continue;
    }
    const char* digits = name.c_str() + part + 6;
    char* rest = nullptr;
    const long pid = std::strtol(digits, &rest, 10);
    // A name is a candidate only when digits, a dash and another digit follow; a user's file that
    // merely contains ".part-" is left alone.
    if (rest == digits || *rest != '-' || rest[1] < '0' || rest[1] > '9') {
      continue;
    }
    // This process counts as alive too, so temporaries of its other running jobs survive the
    // sweep.
    if (!vel::platform::detail::processAlive(pid) && it->is_regular_file(ec)) {
      ::unlink(it->path().c_str());
    }
  }
}

std::string errnoText(const fs::path& target, int error) {
  return target.string() + ": " + std::strerror(error);
}

// Writes all of data to fd (written: how much went); 0 or the errno.
int writeFully(int fd, const BYTE* data, DWORD size, DWORD& written) {
  written = 0;
  while (written < size) {
    // write may accept less than it was offered, so each round continues at data + written: if 60
    // of 100 bytes go, the next round offers 40. After an error, written still tells how much went
    // out before it.
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    written += static_cast<DWORD>(n);
  }
  return 0;
}

// Callers get one of two codes; the precise errno survives only in the sink's problem text. An
// exceeded quota counts as a full disk.
DWORD writeError(int error) {
  return error == ENOSPC || error == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
}

// A file output. A regular file (or a new one) is written under a
// temporary name beside its target and renamed into place when the job
// completes; anything else (a device, a FIFO) is written in place and never
// replaced.
class FileSink final : public PortSink {
public:
  // `ownFolder`: the target lies in a folder of the spooler's own, which is
  // made when missing; a caller's folder must exist.
  static std::unique_ptr<PortSink> open(const fs::path& target, DWORD tag, bool ownFolder,
                                        DWORD& error) {
    // The constructor is private, so make_unique cannot be used. Returning early is harmless: with
    // m_fd still -1 the destructor's discard does nothing.
    auto sink = std::unique_ptr<FileSink>(new FileSink);
    sink->m_target = target;
    struct stat st {};
    // stat follows links, so a link to a device is treated as the device. A missing target makes
    // stat fail and takes the temporary-file route below.
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) {
        error = ERROR_INVALID_NAME;
        return nullptr;
      }
      // O_NOCTTY keeps a terminal used as output from becoming the process's controlling terminal.
      // Opening a FIFO this way waits until something reads from it.
      const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_OPEN_FAILED;
        return nullptr;
      }
      sink->m_fd = fd;
      sink->m_inPlace = true;
      return sink;
    }
    std::error_code ec;
    if (ownFolder) {
      // The result in ec is not looked at here; if the folder could not be made, opening the
      // temporary fails and reports it.
      fs::create_directories(target.parent_path(), ec);
    } else if (!fs::is_directory(target.parent_path(), ec)) {
      error = ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
    // In the spooler's own folder dead temporaries of every target are swept; in a caller's folder
    // an empty filter would touch files of unrelated targets, so the target's name is passed.
    removeDeadTemporaries(target.parent_path(), ownFolder ? std::string() : target.filename().string());
    // The temporary sits in the target's folder because rename cannot cross file systems. Pid and
    // job id keep concurrent writers apart, as in "report.prn.part-4121-7".
    const fs::path temp = target.string() + ".part-" + std::to_string(::getpid()) + "-" +
                          std::to_string(tag);
    // O_EXCL makes an existing file of that name an error instead of overwriting it. The mode
    // stays with the file through the rename, so finished output is private to its owner as well.
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_OPEN_FAILED;
      return nullptr;
    }
    sink->m_fd = fd;
    sink->m_temp = temp;
    return sink;
  }
  // A sink dropped without commit removes its temporary. After a commit m_fd is -1 and this does
  // nothing.
  ~FileSink() override { discard(); }

  DWORD write(const BYTE* data, DWORD size, DWORD& written) override {
    if (const int error = writeFully(m_fd, data, size, written); error != 0) {
      m_problem = errnoText(m_target, error);
      return writeError(error);
    }
    return 0;
  }
  // The order is flush, close, rename: the target name moves to the new file only once its data
  // has been flushed without error, and until then an earlier file of that name stays intact. The
  // first error is the one reported.
  DWORD commit() override {
    if (m_fd < 0) {
      return ERROR_INVALID_HANDLE;
    }
    int error = ::fsync(m_fd) == 0 ? 0 : errno;
    if (m_inPlace && (error == EINVAL || error == EROFS || error == ENOTSUP)) {
      error = 0;  // a device or FIFO that keeps nothing to flush
    }
    // An interrupted close is not counted as a failure, and a close error does not replace an
    // earlier one from fsync.
    if (::close(m_fd) != 0 && error == 0 && errno != EINTR) {
      error = errno;
    }
    // From here discard has nothing to do, so it cannot close the descriptor twice. That is also
    // why the failure branch below must unlink the temporary itself.
    m_fd = -1;
    if (error == 0 && !m_inPlace && ::rename(m_temp.c_str(), m_target.c_str()) != 0) {
      error = errno;
    }
    if (error != 0) {
      if (!m_inPlace) {
        ::unlink(m_temp.c_str());
      }
      m_problem = errnoText(m_target, error);
      return writeError(error);
    }
    return 0;
  }
  // Can be called repeatedly, since m_fd guards it. Bytes already written in place to a device or
  // FIFO are not taken back.
  void discard() override {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
      if (!m_inPlace) {
        ::unlink(m_temp.c_str());
      }
    }
  }
  std::string target() const override { return m_target.string(); }
  std::string problem() const override { return m_problem; }
  // True means that nothing reaches the target before commit; holdOutputUntilEnd relies on this to
  // decide whether the sink needs a HeldSink around it.
  bool whole() const override { return !m_inPlace; }

private:
  FileSink() = default;
  int m_fd = -1;
  bool m_inPlace = false;
  fs::path m_temp;
  fs::path m_target;
  std::string m_problem;
};

// Claims the full size as written, so a job to this port succeeds and its byte count grows as on a
// real one. It is whole because there is no output to hold back.
class NullSink final : public PortSink {
public:
  DWORD write(const BYTE*, DWORD size, DWORD& written) override {
    written = size;
    return 0;
  }
  DWORD commit() override { return 0; }
  void discard() override {}
  bool whole() const override { return true; }
};

// A job's output kept in an unnamed private file until the job ends, then
// handed to the port's own sink; an aborted job sends the port nothing.
class HeldSink final : public PortSink {
public:
  // Takes the pointer by reference and moves from it only after the spool file is open, so on a
  // null result the caller still owns a usable sink.
  static std::unique_ptr<PortSink> wrap(std::unique_ptr<PortSink>& inner) {
    const fs::path dir = runtimeFolder() / "spool";
    std::error_code ec;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    // An O_TMPFILE file has no name, so the system frees it once its descriptor is closed, even
    // when the process is killed. It is opened for reading too because commit plays it back.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      return nullptr;
    }
    auto sink = std::unique_ptr<HeldSink>(new HeldSink);
    sink->m_fd = fd;
    sink->m_inner = std::move(inner);
    return sink;
  }
  ~HeldSink() override { discard(); }

  DWORD write(const BYTE* data, DWORD size, DWORD& written) override {
    if (const int error = writeFully(m_fd, data, size, written); error != 0) {
      m_problem = std::string("the job's spool file: ") + std::strerror(error);
      return writeError(error);
    }
    return 0;
  }
  // Replays the spool file into the inner sink and then commits that one. If the replay stops
  // halfway, the inner sink stays uncommitted and is dropped by discard or the destructor. A
  // second commit after a complete replay is refused, as m_fd is then -1.
  DWORD commit() override {
    if (m_fd < 0 || !m_inner) {
      return ERROR_INVALID_HANDLE;
    }
    // The writes left the file offset at the end, so without this rewind the first read would
    // return nothing and the job would come out empty.
    if (::lseek(m_fd, 0, SEEK_SET) != 0) {
      return ERROR_READ_FAULT;
    }
    std::vector<BYTE> chunk(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(m_fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        m_problem = std::string("the job's spool file: ") + std::strerror(errno);
        return ERROR_READ_FAULT;
      }
      if (n == 0) {
        break;
      }
      // The inner sink may take part of a chunk: at 4096 bytes a call, a full 65536-byte chunk
      // needs 16 calls. Success with nothing taken is turned into a write fault, since the loop
      // would otherwise not end.
      for (DWORD at = 0; at < static_cast<DWORD>(n);) {
        DWORD took = 0;
        const DWORD rc = m_inner->write(chunk.data() + at, static_cast<DWORD>(n) - at, took);
        if (rc != 0 || took == 0) {
          m_problem = m_inner->problem();
          return rc != 0 ? rc : ERROR_WRITE_FAULT;
        }
        at += took;
      }
    }
    ::close(m_fd);
    m_fd = -1;
    const DWORD rc = m_inner->commit();
    if (rc != 0) {
      m_problem = m_inner->problem();
    }
    return rc;
  }
  void discard() override {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
    if (m_inner) {
      m_inner->discard();
    }
  }
  std::string target() const override { return m_inner ? m_inner->target() : std::string(); }
  std::string problem() const override { return m_problem; }
  // Being whole itself, a held sink is not wrapped again by a second holdOutputUntilEnd.
  bool whole() const override { return true; }

private:
  HeldSink() = default;
  int m_fd = -1;
  std::unique_ptr<PortSink> m_inner;
  std::string m_problem;
};

// Owns the handle and closes it on destruction. Data goes to the device during write, which leaves
// commit and discard nothing to do; an abort does not recall what was sent.
class DeviceSink final : public PortSink {
public:
  explicit DeviceSink(HANDLE device) : m_device(device) {}
  ~DeviceSink() override { CloseHandle(m_device); }
  DWORD write(const BYTE* data, DWORD size, DWORD& written) override {
    written = 0;
    if (!WritePortDevice(m_device, data, size, &written)) {
      // A zero last error must not be passed on, because callers read 0 as success.
      const DWORD e = GetLastError();
      return e != 0 ? e : ERROR_WRITE_FAULT;
    }
    return 0;
  }
  DWORD commit() override { return 0; }
  void discard() override {}

private:
  HANDLE m_device;
};

// Works on UTF-16 units, so a character outside the basic plane becomes two underscores. A leading
// dot gets an underscore in front (".x" gives "_.x"), which also rules out "." and ".." as
// results, and an empty name becomes "_".
std::string sanitizedFileName(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                    c == u'-' || c == u'_' || c == u'.';
    out.push_back(ok ? static_cast<char>(c) : '_');
  }
  if (out.empty() || out[0] == '.') {
    out.insert(out.begin(), '_');
  }
  return out;
}

// FNV-1a of the lower-cased name: a short, file-name-safe id of a printer.
std::string printerId(std::u16string_view name);

// The first part of a printer's output file names: its name where that is
// a safe file name as it stands, else the safe form with the printer's id,
// so that printers such as "a b" and "a_b" never write the same file.
std::string outputStem(std::u16string_view name) {
  std::string safe = sanitizedFileName(name);
  // A name that comes through unchanged is used as it is. "a b" turns into "a_b" and so gets "~"
  // and its id appended; "~" is not among the permitted characters, so no unchanged name can look
  // like such a form.
  if (vel::platform::widenUtf8(safe) == name) {
    return safe;
  }
  if (safe.size() > 64) {
    safe.resize(64);
  }
  return safe + "~" + printerId(name);
}

// Hashing the lower-cased name gives spellings that differ in case the same id. The product wraps
// at 64 bits by design of unsigned arithmetic, and the buffer holds 16 hex digits plus the
// terminator.
std::string printerId(std::u16string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : lower(name)) {
    h = (h ^ c) * 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The canceller and the printing process each derive this path from printer name and job id, so
// both must use the same rule. Calling it also creates the folder with owner-only access.
fs::path cancelMarkFor(std::u16string_view printer, DWORD job) {
  const fs::path dir = runtimeFolder() / "spool";
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir / (printerId(printer) + "-" + std::to_string(job) + ".cancel");
}

// A missing value, a wrong type and a failed read all give 0, which WritePrinter treats as the
// setting being off.
DWORD printerDword(HANDLE h, const WCHAR* name) {
  DWORD type = 0;
  DWORD v = 0;
  DWORD needed = 0;
  if (GetPrinterDataW(h, name, &type, reinterpret_cast<BYTE*>(&v), sizeof v, &needed) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return 0;
  }
  return v;
}

std::u16string printerString(HANDLE h, const WCHAR* name) {
  WCHAR buf[MAX_PATH + 1] = {};
  DWORD type = 0;
  DWORD needed = 0;
  // Offering two bytes less than the zeroed buffer holds keeps its last unit 0, so the text is
  // terminated whatever was stored.
  if (GetPrinterDataW(h, name, &type, reinterpret_cast<BYTE*>(buf), sizeof buf - 2, &needed) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  return std::u16string(buf);
}

// Returns 0 on failure, so 0 is not a valid job id. The lock makes reading and storing the counter
// one step; without it two processes could be given the same id.
DWORD nextJobId(std::u16string_view printer) {
  SpoolMutex lock;
  RegKey key;
  DWORD id = 0;
  if (key.open(HKEY_LOCAL_MACHINE, printerKeyPath(printer), false) != ERROR_SUCCESS) {
    return 0;
  }
  key.getDword(u"NextJobId", id);
  // A missing counter starts at 1, and so does the highest value, whose successor would wrap to 0.
  // A stored 7 gives id 7 and leaves 8 behind.
  id = id == 0 || id == 0xFFFFFFFF ? 1 : id;
  // An id whose successor could not be stored would be handed out again.
  return key.setDword(u"NextJobId", id + 1) == ERROR_SUCCESS ? id : 0;
}

} // namespace

PortSink::~PortSink() = default;

// Every entry must be valid, even though a job uses just the first.
bool validPortList(std::u16string_view ports) {
  if (ports.size() > kMaxPortList ||
      std::any_of(ports.begin(), ports.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; })) {
    return false;
  }
  size_t start = 0;
  // The <= gives a trailing comma one more round: in "LPT1:," the last round has start and end
  // both 6, an empty entry, and the list is refused. An empty list fails the same way.
  while (start <= ports.size()) {
    size_t end = ports.find(u',', start);
    if (end == std::u16string_view::npos) {
      end = ports.size();
    }
    std::string device;
    if (end == start || kindOf(ports.substr(start, end - start), device) == PortKind::Invalid) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Subkeys go first, because RegDeleteKeyW does not remove a key that still has some.
void deleteTree(HKEY root, const std::u16string& path) {
  RegKey key;
  if (key.open(root, path, false) == ERROR_SUCCESS) {
    for (;;) {
      WCHAR name[256];
      DWORD len = 255;
      // Index 0 is asked for on each round, as deleting a subkey moves the others down; a rising
      // index would skip some.
      if (RegEnumKeyExW(key.get(), 0, name, &len, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      deleteTree(root, path + u"\\" + std::u16string(name, len));
    }
  }
  RegDeleteKeyW(root, path.c_str());
}

// Returns true when the output is held or needs no holding. On false the job keeps its original
// sink. Bytes written before this call have already gone to the port, so it belongs ahead of the
// first write.
bool holdOutputUntilEnd(JobState& job) {
  if (!job.sink || job.sink->whole()) {
    return true;
  }
  std::unique_ptr<PortSink> held = HeldSink::wrap(job.sink);
  if (!held) {
    return false;
  }
  job.sink = std::move(held);
  return true;
}

namespace {

// printerQueue spells this name out in its own path; the two must stay the same.
constexpr const WCHAR* kJobsKey = u"Jobs";

std::u16string jobKeyName(DWORD id) {
  const std::string digits = std::to_string(id);
  return std::u16string(digits.begin(), digits.end());
}

} // namespace

// Creates or updates the job's entry. Failures are silent, so a job's result does not depend on
// its note being stored.
void noteJob(std::u16string_view printer, DWORD id, const char* status, std::string_view problem,
             std::u16string_view document, uint64_t bytes) {
  SpoolMutex lock;
  // Under the printer's own key only while it exists: a job's note never
  // brings back a printer that was removed.
  RegKey printerKey;
  if (printerKey.open(HKEY_LOCAL_MACHINE, printerKeyPath(printer), false) != ERROR_SUCCESS) {
    return;
  }
  RegKey jobs;
  if (jobs.open(printerKey.get(), kJobsKey, true) != ERROR_SUCCESS) {
    return;
  }
  RegKey job;
  if (job.open(jobs.get(), jobKeyName(id), true) != ERROR_SUCCESS) {
    return;
  }
  // An empty title leaves the stored one in place, so the closing calls can omit it. Problem, in
  // contrast, is rewritten each time and an empty one clears it.
  if (!document.empty()) {
    job.setString(u"Document", document);
  }
  job.setString(u"Status", vel::platform::widenUtf8(status));
  // The pid lets printerQueue recognise a job whose process died while it was still marked as
  // printing.
  if (std::string_view(status) == "printing") {
    job.setDword(u"Process", static_cast<DWORD>(::getpid()));
  }
  job.setString(u"Problem", vel::platform::widenUtf8(problem));
  if (bytes != 0) {
    // The registry value has 32 bits, so larger counts are capped: 5000000000 bytes are stored as
    // 4294967295.
    job.setDword(u"Bytes", static_cast<DWORD>(std::min<uint64_t>(bytes, 0xFFFFFFFFu)));
  }
  // Only the printer's recent jobs are kept.
  std::vector<std::u16string> old;
  // Old entries are collected first and deleted afterwards, because deleting during the
  // enumeration would shift the indexes.
  for (DWORD i = 0;; ++i) {
    WCHAR name[32];
    DWORD len = 31;
    if (RegEnumKeyExW(jobs.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    const std::u16string n(name, len);
    const unsigned long other = std::strtoul(vel::platform::narrowUtf8(n).c_str(), nullptr, 10);
    // Written as a sum because id - kQueueJobs would wrap around for low ids. If kQueueJobs were
    // 50, job 120 would drop entries 70 and below.
    if (other + kQueueJobs <= id) {
      old.push_back(n);
    }
  }
  for (const std::u16string& n : old) {
    RegDeleteKeyW(jobs.get(), n.c_str());
  }
}

// Leaves no note, so callers call noteJob first, while the job id still exists. Without a job it
// does nothing.
void abortJob(PrinterHandle& h) {
  if (h.job == nullptr) {
    return;
  }
  if (h.job->sink != nullptr) {
    h.job->sink->discard();
  }
  std::error_code ec;
  fs::remove(h.job->cancelMark, ec);
  h.job.reset();
}

} // namespace vel::platform::spool

using namespace vel::platform::spool;

// The job is attached to the handle only after the sink is open. On an earlier return the local
// JobState goes away and the handle stays free for another start, though an id already drawn is
// used up.
DWORD StartDocPrinterW(HANDLE printer, DWORD level, LPBYTE docInfo) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (level != 1) {
    SetLastError(ERROR_INVALID_LEVEL);
    return 0;
  }
  if (h->job != nullptr) {
    SetLastError(ERROR_INVALID_PRINTER_STATE);
    return 0;
  }
  // A null docInfo counts as all fields unset. Copying avoids reading the structure through a byte
  // pointer that may not be aligned for it.
  DOC_INFO_1W info{};
  if (docInfo != nullptr) {
    std::memcpy(&info, docInfo, sizeof info);
  }
  if (info.pDatatype != nullptr && info.pDatatype[0] != 0 &&
      lower(info.pDatatype) != u"raw") {
    SetLastError(ERROR_INVALID_DATATYPE);
    return 0;
  }
  PrinterRecord rec;
  if (!readPrinter(h->name, rec)) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return 0;
  }
  auto job = std::make_unique<JobState>();
  job->id = nextJobId(h->name);
  if (job->id == 0) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return 0;
  }
  const std::u16string port = firstPort(rec.port);
  std::string device;
  DWORD error = 0;
  switch (kindOf(port, device)) {
  case PortKind::File: {
    fs::path target;
    bool callerNamed = false;
    if (info.pOutputFile != nullptr && info.pOutputFile[0] != 0) {
      // The caller names its own output file, as a print-to-file dialog
      // would; a relative name lands in the state folder's output folder.
      const std::string name = vel::platform::narrowUtf8(info.pOutputFile);
      if (!name.empty() && name[0] == '/') {
        target = name;
        callerNamed = true;
      } else if (auto p = vel::platform::resolveInside(name, vel::platform::stateFolder() / "output")) {
        target = *p;
      }
    } else if (std::u16string setting = printerString(printer, u"OutputFile"); !setting.empty()) {
      // A setting is only ever resolved inside the state folder.
      if (auto p = vel::platform::resolveInside(vel::platform::narrowUtf8(setting),
                                                vel::platform::stateFolder() / "output")) {
        target = *p;
      }
    } else {
      target = vel::platform::stateFolder() / "output" /
               (outputStem(rec.name) + "-" + std::to_string(job->id) + ".prn");
    }
    // An empty target means resolveInside refused the given name.
    if (target.empty()) {
      SetLastError(ERROR_INVALID_NAME);
      return 0;
    }
    job->sink = FileSink::open(target, job->id, !callerNamed, error);
    break;
  }
  case PortKind::FilePath:
    if (auto p = vel::platform::resolveInside(vel::platform::narrowUtf8(port), vel::platform::stateFolder() / "ports")) {
      job->sink = FileSink::open(*p, job->id, true, error);
    }
    break;
  case PortKind::Null:
    job->sink = std::make_unique<NullSink>();
    break;
  case PortKind::Device: {
    const std::u16string path = u"\\\\.\\" + std::u16string(device.begin(), device.end());
    HANDLE dev = OpenPortDeviceW(path.c_str());
    if (dev == INVALID_HANDLE_VALUE || dev == nullptr) {
      error = GetLastError() != 0 ? GetLastError() : ERROR_NOT_READY;
    } else {
      job->sink = std::make_unique<DeviceSink>(dev);
    }
    break;
  }
  case PortKind::Invalid:
    error = ERROR_UNKNOWN_PORT;
    break;
  }
  // Error may still be 0 here, as when a path port no longer resolves, so a general code stands in
  // for it.
  if (job->sink == nullptr) {
    SetLastError(error != 0 ? error : ERROR_OPEN_FAILED);
    return 0;
  }
  job->cancelMark = cancelMarkFor(h->name, job->id);
  std::error_code ec;
  // SetJobW does not check that a job exists, so a mark for this id may already lie there and
  // would cancel the new job at its first write.
  fs::remove(job->cancelMark, ec);
  job->failAfter = printerDword(printer, u"VelFailAfterBytes");
  job->shortWrite = printerDword(printer, u"VelShortWriteBytes");
  // The id is copied first, since job is null after the move.
  const DWORD id = job->id;
  h->job = std::move(job);
  h->lastProblem.clear();
  noteJob(h->name, id, "printing", {}, info.pDocName != nullptr ? std::u16string_view(info.pDocName) : u"");
  return id;
}

// Page calls just set a flag on the job; WritePrinter accepts data outside a page as well.
BOOL StartPagePrinter(HANDLE printer) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr || h->job == nullptr) {
    SetLastError(h == nullptr ? ERROR_INVALID_HANDLE : ERROR_SPL_NO_STARTDOC);
    return FALSE;
  }
  h->job->pageOpen = true;
  return TRUE;
}

BOOL EndPagePrinter(HANDLE printer) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr || h->job == nullptr) {
    SetLastError(h == nullptr ? ERROR_INVALID_HANDLE : ERROR_SPL_NO_STARTDOC);
    return FALSE;
  }
  h->job->pageOpen = false;
  return TRUE;
}

BOOL WritePrinter(HANDLE printer, LPVOID data, DWORD size, LPDWORD written) {
  if (written != nullptr) {
    *written = 0;
  }
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (h->job == nullptr) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return FALSE;
  }
  if (data == nullptr && size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  JobState& job = *h->job;
  std::error_code ec;
  // Looked up on every write, so a cancel from another process takes effect at the next one. The
  // job stays on the handle until the caller ends or aborts it.
  if (fs::exists(job.cancelMark, ec)) {
    SetLastError(ERROR_CANCELLED);
    return FALSE;
  }
  // While a held buffer is set, data is collected there and reported as written; the sink, the
  // byte count and the two limits below are not involved.
  if (job.held != nullptr) {
    const BYTE* bytes = static_cast<const BYTE*>(data);
    job.held->insert(job.held->end(), bytes, bytes + size);
    if (written != nullptr) {
      *written = size;
    }
    return TRUE;
  }
  DWORD n = size;
  // A capped write still succeeds: with a cap of 4096, a 10000-byte call returns TRUE with 4096
  // written, and the caller has to send the rest.
  if (job.shortWrite != 0 && n > job.shortWrite) {
    n = job.shortWrite;
  }
  bool inject = false;
  // With a limit of 1000 and 900 bytes already out, a 300-byte write sends 100 and then fails. The
  // next call sends 0 and fails again; min keeps the subtraction from going below zero. Reaching
  // the limit exactly is no failure.
  if (job.failAfter != 0 && job.bytes + n > job.failAfter) {
    n = static_cast<DWORD>(job.failAfter - std::min<uint64_t>(job.bytes, job.failAfter));
    inject = true;
  }
  DWORD took = 0;
  const DWORD rc = n != 0 ? job.sink->write(static_cast<const BYTE*>(data), n, took) : 0;
  job.bytes += took;
  // The first problem is kept, since later ones tend to follow from it; StartDocPrinterW clears it
  // for the next job.
  if (rc != 0 && h->lastProblem.empty()) {
    h->lastProblem = job.sink->problem();
  }
  if (written != nullptr) {
    *written = took;
  }
  if (rc != 0 || inject) {
    job.writeFailed = true;
    SetLastError(rc != 0 ? rc : ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

BOOL EndDocPrinter(HANDLE printer) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (h->job == nullptr) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return FALSE;
  }
  std::error_code ec;
  // The last point at which a cancel counts. A mark made after this check does not stop the commit
  // and is removed below.
  if (fs::exists(h->job->cancelMark, ec)) {
    noteJob(h->name, h->job->id, "cancelled");
    abortJob(*h);
    SetLastError(ERROR_CANCELLED);
    return FALSE;
  }
  const DWORD rc = h->job->sink->commit();
  if (rc != 0) {
    noteJob(h->name, h->job->id, "failed", h->job->sink->problem());
  } else {
    noteJob(h->name, h->job->id, "printed", {}, {}, h->job->bytes);
  }
  // Copied out before the job is reset, because the sink that knows the target goes with it.
  h->lastOutput = rc == 0 ? h->job->sink->target() : std::string();
  h->lastBytes = rc == 0 ? h->job->bytes : 0;
  if (rc != 0 && h->lastProblem.empty()) {
    h->lastProblem = h->job->sink->problem();
  }
  fs::remove(h->job->cancelMark, ec);
  h->job.reset();
  if (rc != 0) {
    // Set last, so that the registry and file calls above cannot overwrite the code.
    SetLastError(rc);
    return FALSE;
  }
  return TRUE;
}

BOOL AbortPrinter(HANDLE printer) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (h->job == nullptr) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return FALSE;
  }
  // The note comes first because abortJob destroys the job and its id.
  noteJob(h->name, h->job->id, "aborted");
  abortJob(*h);
  return TRUE;
}

// Supports cancelling and nothing else. TRUE means that the mark was placed, not that the job has
// stopped or that such a job exists.
BOOL SetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE jobInfo, DWORD command) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (level != 0 || jobInfo != nullptr) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (command != JOB_CONTROL_CANCEL) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const fs::path mark = cancelMarkFor(h->name, jobId);
  // Without O_EXCL, cancelling the same job twice succeeds both times.
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ::close(fd);
  return TRUE;
}

namespace vel::platform {

std::vector<QueuedJob> printerQueue(const WCHAR* printer) {
  std::vector<QueuedJob> out;
  if (printer == nullptr) {
    return out;
  }
  spool::SpoolMutex lock;
  spool::RegKey jobs;
  if (jobs.open(HKEY_LOCAL_MACHINE, spool::printerKeyPath(printer) + u"\\Jobs", false) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[32];
    DWORD len = 31;
    if (RegEnumKeyExW(jobs.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    spool::RegKey job;
    if (job.open(jobs.get(), std::u16string(name, len), false) != ERROR_SUCCESS) {
      continue;
    }
    QueuedJob q;
    q.id = static_cast<DWORD>(std::strtoul(narrowUtf8(std::u16string_view(name, len)).c_str(), nullptr, 10));
    std::u16string text;
    if (job.getString(u"Document", text)) {
      q.document = narrowUtf8(text);
    }
    if (job.getString(u"Status", text)) {
      q.status = narrowUtf8(text);
    }
    if (job.getString(u"Problem", text)) {
      q.problem = narrowUtf8(text);
    }
    DWORD bytes = 0;
    if (job.getDword(u"Bytes", bytes)) {
      q.bytes = bytes;
    }
    // A job still printing whose process is gone was killed with it.
    DWORD process = 0;
    // "killed" is set in the returned copy alone; the registry entry still says "printing".
    if (q.status == "printing" && job.getDword(u"Process", process) && process != 0 &&
        !detail::processAlive(static_cast<long>(process))) {
      q.status = "killed";
      q.problem = "the printing process ended during the job";
    }
    out.push_back(std::move(q));
  }
  // Enumeration need not follow the numbers, since key names are text and "10" sorts before "9".
  std::sort(out.begin(), out.end(), [](const QueuedJob& a, const QueuedJob& b) { return a.id < b.id; });
  return out;
}

// Describes the last job that reached its commit, and is empty if that failed. Starting,
// cancelling or aborting a job leaves the earlier value; lastJobBytes behaves alike.
std::string lastJobOutput(HANDLE printer) {
  PrinterHandle* h = spool::fromHandle(printer);
  return h != nullptr ? h->lastOutput : std::string();
}

uint64_t lastJobBytes(HANDLE printer) {
  PrinterHandle* h = spool::fromHandle(printer);
  return h != nullptr ? h->lastBytes : 0;
}

std::string lastJobProblem(HANDLE printer) {
  PrinterHandle* h = spool::fromHandle(printer);
  return h != nullptr ? h->lastProblem : std::string();
}

} // namespace vel::platform
