// The cable test against the printer simulator on LPT1, speaking the link
// with a companion on a thread: a good cable, a broken line, a printer that
// does not answer or stops taking data, a link lost half-way; and the device
// ID's parsing, the port names and the pattern.
#include "cabletest/velwiring.h"

#include "link_fixture.h"

#include "base/settings_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The progress callback is a plain function pointer with no context argument, so what it records
// and the hook it runs have to live at file scope.
std::vector<std::pair<unsigned, unsigned>> g_progress;
std::function<void(unsigned)> g_atPass;

// The call is recorded before the hook runs, so a pass whose hook breaks the link is still
// counted. The exact counts in the tests below rest on this order.
void recordProgress(unsigned current, unsigned total) {
  g_progress.emplace_back(current, total);
  if (g_atPass) {
    g_atPass(current);
  }
}

class CableTestOnLpt1 : public vel::chx::testing::Link {
protected:
  // The two globals outlive each fixture object, so they are emptied here; otherwise one test's
  // calls would add to the next test's count.
  void SetUp() override {
    Link::SetUp();
    g_progress.clear();
    g_atPass = nullptr;
  }
  // The hooks capture the fixture's this pointer, so the hook is dropped before the base class
  // takes the link down.
  void TearDown() override {
    g_atPass = nullptr;
    Link::TearDown();
  }
  int32_t run() { return CableTest(u"LPT1:", u"Desk", 0, recordProgress, 0); }
};

} // namespace

TEST_F(CableTestOnLpt1, AGoodCablePassesWithTenProgressCalls) {
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(g_progress.size(), 10u);
  // The 250 transfers are reported as ten passes of 25, numbered from 1, with the total the same
  // in each call.
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_EQ(g_progress[i], std::make_pair(i + 1, 10u));
  }
  char model[100] = {};
  EXPECT_EQ(GetDeviceModel(u"LPT1:", 0, model, sizeof model), 0);
  EXPECT_EQ(std::string(model), "V11.1-RV310/320/330 SERIES");
  // A buffer that is too small is not an error: five bytes take four characters and the
  // terminator, and the result is still 0.
  char shortModel[5] = {};
  EXPECT_EQ(GetDeviceModel(u"LPT1:", 0, shortModel, sizeof shortModel), 0);
  EXPECT_EQ(std::string(shortModel), "V11.");
  EXPECT_EQ(CableTest(u"LPT1:", nullptr, 0, nullptr, 0), 0) << "no progress callback is needed";
  EXPECT_EQ(DeviceOnNetwork(u"LPT1:"), 0);
}

TEST_F(CableTestOnLpt1, ABrokenLineIsFoundByTheOneByteThatDiffers) {
  // Pass 4, transfer 3, byte 17: the byte sum would not notice a pair of
  // changed bits that cancel; one changed bit it does, but the echo is
  // compared byte for byte anyway.
  link->corruptLoopBackByte(64 * (3 * 25 + 2) + 17);
  EXPECT_EQ(run(), CT_ECHO_DIFFERS);
  // Four calls, not three: a pass is announced before its transfers, so the failing one has
  // already been reported.
  EXPECT_EQ(g_progress.size(), 4u);
}

TEST_F(CableTestOnLpt1, APrinterThatStopsTakingData) {
  // Without the shorter wait the stalled transfer could hold the test for the default 6000 ms.
  vel::cabletest::setEchoWaitMs(200);
  g_atPass = [this](unsigned pass) {
    if (pass == 3) {
      link->setGrantCredit(false);
    }
  };
  const int32_t stalled = run();
  // Which end notices the missing credit first depends on timing, so a short write, a short read
  // and a lost channel are all accepted.
  EXPECT_TRUE(stalled == CT_WRITE_LENGTH || stalled == CT_READ_LENGTH || stalled == CT_NO_CHANNEL) << stalled;
  EXPECT_LE(g_progress.size(), 4u);
  // The hook acts inside the third call, so there are at least three; one more pass may be
  // announced before the stall shows.
  EXPECT_GE(g_progress.size(), 3u);
}

TEST_F(CableTestOnLpt1, ALinkLostHalfWayEndsTheTest) {
  g_atPass = [this](unsigned pass) {
    if (pass == 5) {
      printer->setCablePulled(true);
    }
  };
  const int32_t lost = run();
  EXPECT_TRUE(lost == CT_NO_CHANNEL || lost == CT_WRITE_LENGTH || lost == CT_READ_LENGTH) << lost;
  // The cable goes during the fifth call, and no further pass may be announced after that.
  EXPECT_EQ(g_progress.size(), 5u);
}

TEST_F(CableTestOnLpt1, DeviceIdsThatAreNotOurPrintersOrNotThere) {
  vel::sim::DeviceIdentity other;
  other.manufacturer = "OTHER MAKER";
  printer->setIdentity(other);
  EXPECT_EQ(run(), CT_OTHER_MAKER);
  char model[80];
  EXPECT_EQ(GetDeviceModel(u"LPT1:", 0, model, sizeof model), CT_OTHER_MAKER);
  // The default identity is put back first, so that the next failure can come only from the
  // injected fault.
  printer->setIdentity({});
  printer->injectFault(vel::sim::Fault(vel::sim::FaultKind::FailControl, 0));
  EXPECT_EQ(run(), CT_ID_QUERY) << "a printer that does not answer the device-ID query";
  printer->clearFaults();
  EXPECT_EQ(CableTest(u"FILE:", nullptr, 0, nullptr, 0), CT_ID_QUERY);
  // The device ID is checked before the first pass, so neither failed run may have reported
  // progress. The FILE: call passes no callback and adds nothing here.
  EXPECT_TRUE(g_progress.empty());
}

TEST_F(CableTestOnLpt1, OnlyAPassedTestOverTheCoreIsRecordedAndNothingElseWrites) {
  EXPECT_EQ(run(), 0);
  CISErr err = 0;
  CrossInstanceStore store(&err, u"LPT1:", u"Desk", 2, CISTypePanel, u"");
  // The store is opened for the same port and printer name as the run, so a size of 0 means that
  // the passed link test left no value there.
  EXPECT_EQ(store.RetrieveSizeStr(u"CableTest"), 0) << "the status program records the link test's result";
}

// Fields may come in any order, under short or long keys, and unknown keys such as CLS are
// skipped. The same struct is reused, so a later parse has to replace the earlier values.
TEST(DeviceIdFields, ItemsFieldsAndTheirEnds) {
  vel::cabletest::DeviceIdFields f;
  EXPECT_EQ(vel::cabletest::parseDeviceId("MFG:QM;MDL:DJ 1;CMD:PCL,CHX;CLS:PRINTER;", &f), 0);
  EXPECT_EQ(f.manufacturer, "QM");
  EXPECT_EQ(f.model, "DJ 1");
  EXPECT_EQ(f.commandSet, "PCL,CHX");
  EXPECT_EQ(vel::cabletest::parseDeviceId("CLS:PRINTER;MANUFACTURER:QM;COMMAND SET:KBS,XPIPE;MODEL:X;", &f), 0);
  EXPECT_EQ(f.commandSet, "KBS,XPIPE");
  // In turn: no command set, a last field without its ';', an item without a colon, and empty
  // text. Empty text counts as missing fields; only a null pointer gives CT_NO_TEXT.
  const struct {
    const char* text;
    int32_t rc;
  } bad[] = {{"MFG:QM;MDL:X;", CT_ID_FIELD},
             {"MFG:QM;MDL:X;CMD:PCL", CT_ID_FIELD},
             {"XYZ;MFG:QM", CT_ID_FIELD},
             {"", CT_ID_FIELD}};
  for (const auto& b : bad) {
    EXPECT_EQ(vel::cabletest::parseDeviceId(b.text, &f), b.rc) << b.text;
  }
  EXPECT_EQ(vel::cabletest::parseDeviceId(nullptr, &f), CT_NO_TEXT);
  const std::string longModel(200, 'M');
  EXPECT_EQ(vel::cabletest::parseDeviceId(("MFG:QM;CMD:PCL;MDL:" + longModel + ";").c_str(), &f), 0);
  // An overlong value is cut to its field size without an error, here from 200 characters to 80.
  EXPECT_EQ(f.model.size(), 80u);
}

TEST(CableTestNames, PortIndicesAndThePattern) {
  // COMn maps to n + 3, so COM9 gives 12. One trailing ':' or '.' is accepted; lower case, other
  // trailing characters and numbers out of range give 0.
  const struct {
    const char16_t* port;
    int index;
  } ports[] = {{u"LPT1", 1}, {u"LPT3:", 3}, {u"LPT2.", 2}, {u"LPT4:", 0}, {u"LPT1x", 0},
               {u"COM1", 4}, {u"COM9:", 12}, {u"COM0", 0}, {u"FILE:", 0}, {u"lpt1:", 0}};
  for (const auto& p : ports) {
    EXPECT_EQ(vel::cabletest::portIndex(p.port), p.index);
  }
  const std::string pattern = vel::cabletest::loopBackPattern(64);
  ASSERT_EQ(pattern.size(), 64u);
  // The checked bytes fit one rule: byte i is the low byte of (2 * (i / 8) + 1) << (i % 8). Byte 8
  // is 3 << 0 = 3, and byte 63 is 15 << 7 cut to 128.
  EXPECT_EQ(uint8_t(pattern[0]), 1);
  EXPECT_EQ(uint8_t(pattern[7]), 128);
  EXPECT_EQ(uint8_t(pattern[8]), 3);
  EXPECT_EQ(uint8_t(pattern[15]), (3 << 7) & 0xFF);
  EXPECT_EQ(uint8_t(pattern[63]), (15 << 7) & 0xFF);
  EXPECT_EQ(vel::cabletest::loopBackPattern(10), pattern.substr(0, 10));
}
