// Tests of the I/O stack's debug log and security helpers.
#include "iostack/cm_debug.h"
#include "iostack/secuhlpr.h"

#include "platform/debug_output.h"
#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vel::iostack {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the byte count exact, which the length check on the log relies on. A file that
// can't be opened reads as an empty string, the same as an empty file.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes one key of the log's settings section. A null value removes the key. The log picks the
// change up at the next DBMSG_INIT, so the tests call that after changing settings.
void setting(const char* key, const char* value) {
  WritePrivateProfileStringA("DebugMsg", key, value, "velprofile.INI");
}

TEST(DebugLog, NumberListsAreSummed) {
  struct Row {
    const char* text;
    // Numbers are added, not or-ed, so "1,1" gives 2. The sum wraps at 16 bits: 65535+1 gives 0
    // and 99999 gives 99999 - 65536 = 34463. A piece counts by its leading digits, so "3abc+4" is
    // 3 + 4, and empty pieces add nothing.
    uint16_t mask;
  } rows[] = {{"", 0},       {"7", 7},        {"1+2+4", 7},  {"1 2,4", 7}, {"1,1", 2},
              {"abc", 0},    {"3abc+4", 7},   {"65535+1", 0}, {"+,  +", 0}, {"99999", 34463}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(sumNumberList(r.text), r.mask);
  }
  EXPECT_EQ(fstrtou("65536"), 0);
  EXPECT_EQ(fstrtou("12x"), 12);
  EXPECT_EQ(fstrtou(nullptr), 0);
}

TEST(DebugLog, ByteTraceLinesHaveTheirFixedFields) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) {
    // Each byte holds its own index, so a value found in the line tells which position was
    // printed.
    data[i] = static_cast<uint8_t>(i);
  }
  std::string line = byteTraceLine(0x1234, 0xABCD, 65432, "<READ", 0xFFFFFFFF, data.data(), 100);
  // The tick is in milliseconds and prints as seconds, 65432 as 65.432. The count field keeps the
  // full 100 although fewer bytes follow.
  EXPECT_EQ(line.substr(0, 55), "00001234/0000ABCD     65.432 <READ      FFFFFFFF   100:");
  EXPECT_NE(line.find(" 1F"), std::string::npos);  // byte 31 is the last shown
  EXPECT_EQ(line.find(" 20"), std::string::npos);
  // The fixed fields take 55 characters and each shown byte takes 3, a space and two hex digits,
  // so 32 bytes make 151.
  EXPECT_EQ(line.size(), 55u + 32 * 3);
  // Null data with count 0 leaves the fixed fields alone, ending at the colon.
  EXPECT_EQ(byteTraceLine(1, 2, 3, ">OPEN", 0, nullptr, 0), "00000001/00000002      0.003 >OPEN             0     0:");
}

TEST(DebugLog, MessagesFollowTheSettings) {
  // No key for the module: mask 0.
  DBMSG_INIT("QMVCOM00");
  EXPECT_EQ(debugMask(), 0);
  EXPECT_EQ(byteTraceMask(), 0);

  vel::platform::clearDebugOutput();
  setting("QMVCOM00", "1+2");
  DBMSG_INIT("QMVCOM00");
  EXPECT_EQ(debugMask(), 3);
  DBGMSG(DBG_INFO, "progress %d\n", 5);
  // DBG_ENTRY is 4 and the mask is 3, so the macro's test gives 0 and DebugMsg isn't called.
  DBGMSG(DBG_ENTRY, "not shown\n");
  auto out = vel::platform::debugOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "QMVCOM00: progress 5\n");

  // 64 + 128: ids and time, no module key.
  vel::platform::clearDebugOutput();
  setting("QMVCOM00", "64+128+1");
  DBMSG_INIT("QMVCOM00");
  DBGMSG(DBG_ERROR, "failed\n");
  out = vel::platform::debugOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].find("QMVCOM00"), std::string::npos);
  // The process id takes eight hex digits, which puts the slash before the thread id at index 8.
  EXPECT_EQ(out[0].substr(8, 1), "/");
  EXPECT_EQ(out[0].substr(out[0].size() - 7), "failed\n");

  // A long message is cut to the line buffer.
  setting("QMVCOM00", "1");
  setting("LogFile", "C:\\logs\\velport.log");
  // The folder has to exist before DBMSG_INIT, because a log path in a missing folder drops every
  // message.
  fs::create_directories(vel::platform::stateFolder() / "logs");
  DBMSG_INIT("QMVCOM00");
  std::string longText(2000, 'x');
  DebugMsg("%s", longText.c_str());
  std::string logged = readAll(vel::platform::stateFolder() / "logs" / "velport.log");
  // The whole file is measured, so anything put before the text counts towards the limit too: 512
  // less one gives 511 bytes.
  EXPECT_EQ(logged.size(), kDebugLineSize - 1);
}

TEST(DebugLog, LogFilesStayInsideTheStateFolder) {
  setting("QMVCOM00", "1");
  struct Row {
    const char* what;
    const char* path;
  } rows[] = {{"missing folder", "C:\\no\\such\\folder\\log.txt"}, {"leaves the folder", "..\\..\\escape.log"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vel::platform::clearDebugOutput();
    setting("LogFile", r.path);
    DBMSG_INIT("QMVCOM00");
    DBGMSG(DBG_ERROR, "dropped\n");
    // Every message is dropped: nothing reaches the debugger output either.
    EXPECT_TRUE(vel::platform::debugOutput().empty());
  }
  // The two parent steps match the two ".." of the second row, which is where the file would land
  // if the path were followed.
  EXPECT_FALSE(fs::exists(vel::platform::stateFolder().parent_path().parent_path() / "escape.log"));
  // A link in the log's place is not followed.
  fs::path target = vel::platform::stateFolder() / "target.txt";
  // The target starts out empty, so a single byte written through the link would show.
  std::ofstream(target) << "";
  fs::create_symlink(target, vel::platform::stateFolder() / "linked.log");
  setting("LogFile", "linked.log");
  DBMSG_INIT("QMVCOM00");
  DBGMSG(DBG_ERROR, "not through the link\n");
  EXPECT_EQ(readAll(target), "");
  // The byte trace needs its file: a mask alone traces nothing.
  setting("LogDataLevel", "4+8");
  // Null deletes the key, leaving the mask 4 + 8 = 12 without a file.
  setting("LogDataFile", nullptr);
  DBMSG_INIT("QMVCOM00");
  EXPECT_EQ(byteTraceMask(), 0);
}

TEST(SecurityHelpers, AttributesGrantTheUserOnly) {
  SECURITY_ATTRIBUTES attributes{};
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(SetSecurityAttributes(&attributes, &descriptor));
  EXPECT_EQ(attributes.nLength, sizeof(SECURITY_ATTRIBUTES));  // the record's own size, 24 on 64 bits
  EXPECT_EQ(attributes.bInheritHandle, TRUE);
  // The record points at the caller's descriptor, so the descriptor must live as long as the
  // attributes are used.
  EXPECT_EQ(attributes.lpSecurityDescriptor, &descriptor);
  EXPECT_EQ(descriptor.Dacl, userOnlyAcl());
  EXPECT_EQ(userOnlyAcl()->entries, 1);
  // The sink is a plain function pointer, so its lambda can't capture a local; a static string is
  // reachable without a capture.
  static std::string captured;
  setErrorSink([](const char* caption, const char* text) { captured = std::string(caption) + "|" + text; });
  EXPECT_FALSE(SetSecurityAttributes(nullptr, &descriptor));
  // Error 87 is set by the helper itself for the null argument.
  EXPECT_EQ(captured, "InitializeSecurityDescriptor() failure| error==87 \n message==The parameter is incorrect.");
  SetLastError(ERROR_ACCESS_DENIED);
  ShowLastError("caption");
  EXPECT_EQ(captured, "caption| error==5 \n message==Access is denied.");
  // The 8 characters taken off are "caption" and the "|" added by the sink, which leaves the text
  // and its limit of 99.
  EXPECT_LE(captured.size() - 8, 99u);
  TOKEN_PRIVILEGES previous{};
  EXPECT_TRUE(TurnPrivilegeOn(SE_DEBUG_NAME, &previous));
  // Hands back the state that TurnPrivilegeOn saved in the same record.
  EXPECT_TRUE(RestorePrivileges(&previous));
  // Detaches the sink, so later error texts no longer land in the captured string.
  setErrorSink(nullptr);
}

} // namespace
} // namespace vel::iostack
