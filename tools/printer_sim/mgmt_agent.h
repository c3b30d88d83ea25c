// The printer's management agent on peripheral socket 1 of the link: the
// printer's objects (every object of the core's seven object tables, with
// values a printer of this family reports), GET, GET-NEXT and SET requests
// and their replies, trap registrations and traps (unsolicited changes),
// and scripted scenarios (a door opened during a page, a pen running out, a
// paper jam and its clearing, the printer switched off and on).
//
// Packets follow the management protocol: a message code, a status byte in
// replies, then items (a 2-byte head of 6 type bits and 10 length bits, then
// the bytes); integers big-endian in their shortest form.
//
// Runs under the simulator's lock (see printer_sim.h): the peripheral calls
// it for every packet on socket 1 and sends what it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vel::sim {

using ObjectId = std::vector<uint8_t>;

// "1.4.1.2.1" -> 01 04 01 02 01.
ObjectId parseObjectId(std::string_view dotted);
std::string formatObjectId(std::span<const uint8_t> id);

// The printer's objects by role (dotted identifiers of the object table).
namespace objects {
inline constexpr const char* kBusy = "1.1.2.4";             // bits 8 and 16: busy
inline constexpr const char* kContinue = "1.1.2.6";
inline constexpr const char* kStateValue = "1.1.2.21";
inline constexpr const char* kModelText = "1.1.3.2";
inline constexpr const char* kFirmwareText = "1.1.3.6";
inline constexpr const char* kCancel = "1.1.6.1.2";
inline constexpr const char* kStatus = "1.4.1.2.1";         // bits below
inline constexpr const char* kPagesPrinted = "1.4.1.2.5";
inline constexpr const char* kStatus2 = "1.4.1.2.8";
inline constexpr const char* kPagePosition = "1.4.1.2.14";
inline constexpr const char* kPower = "1.4.1.2.20";         // 1 on, 2 about to power down
inline constexpr const char* kMaintenance = "1.4.1.5.1.1";  // 100, 200, 300
inline constexpr const char* kPenState = "1.4.1.5.1.4";     // bit 0 pen 1 aligned, bit 1 pen 2
inline constexpr const char* kPensMissing = "1.4.1.5.2.3";  // bit 0 black, bit 1 colour
inline constexpr const char* kPensEmpty = "1.4.1.5.2.4";    // bit 0 black, bit 1 colour
inline constexpr const char* kPenIds = "1.4.1.5.3.1.1";     // text: the two pen ids
inline constexpr const char* kBlackLevel = "1.4.1.5.3.1.3";
inline constexpr const char* kColourLevel = "1.4.1.5.3.2.3";
inline constexpr const char* kAlignA = "1.4.1.5.3.2.5";
inline constexpr const char* kAlignB = "1.4.1.5.3.2.6";
} // namespace objects

// Bits of the status object.
inline constexpr uint32_t kStatusDoorOpen = 0x1;
inline constexpr uint32_t kStatusPaperOut = 0x400;
inline constexpr uint32_t kStatusPaperJam = 0x1000;
inline constexpr uint32_t kStatusOffline = 0x4000;

enum class Scenario {
  DoorOpensDuringPage2,  // the door opens when the second page starts, closes a while later
  BlackPenRunsOut,       // the black level falls to 0 and the pen reports empty
  PaperJamThenCleared,   // a jam, then (clearStep) cleared and the page count goes on
  PowerOffAndOn,         // the printer goes away (the cable) and comes back
};

class MgmtAgent {
public:
  struct Object {
    uint8_t type = 1;            // value type: 1, 2, 8 integers; 4 text
    bool settable = false;
    uint32_t number = 0;         // integers
    std::vector<uint8_t> bytes;  // texts (with their 2-byte symbol set)
  };

  MgmtAgent();

  // A request packet from the host; the packets to send back (replies).
  std::vector<std::vector<uint8_t>> handle(std::span<const uint8_t> packet);
  // Unsolicited packets waiting to go to the host (traps), taken by the peripheral.
  std::vector<std::vector<uint8_t>> takeOutgoing();

  // The printer's side: values change, and watched objects trap.
  void setNumber(std::string_view dotted, uint32_t value);
  void setText(std::string_view dotted, std::string_view text);
  uint32_t number(std::string_view dotted) const;
  bool has(std::string_view dotted) const;
  // Whether the host has enabled traps on the object.
  bool trapEnabled(std::string_view dotted) const;
  // Several changes go out in one trap packet.
  void beginBatch();
  void endBatch();

  // Pages: a page starts and ends (the page count rises, with a trap).
  void startPage();
  void endPage();
  // Scenarios. step() moves a running scenario on (after the page or the
  // pause it waits for); its end is reported by done().
  void run(Scenario scenario);
  void step();
  bool scenarioDone() const { return m_steps.empty(); }

  // What the printer saw.
  uint32_t requestsSeen(uint8_t code) const;
  uint32_t trapRepliesSeen() const { return m_trapReplies; }
  // No reply to the next n requests (a printer that hangs).
  void dropReplies(uint32_t n) { m_drop = n; }
  // Called when the scenario wants the printer switched off (true) and on.
  void setPowerHook(std::function<void(bool)> hook) { m_powerHook = std::move(hook); }
  // Called after each request is answered, with its code and how many of
  // that code were seen: the printer changes exactly between two questions.
  void setRequestHook(std::function<void(MgmtAgent&, uint8_t code, uint32_t seen)> hook) {
    m_requestHook = std::move(hook);
  }

private:
  std::vector<std::vector<uint8_t>> answer(std::span<const uint8_t> packet);
  std::vector<uint8_t> reply(uint8_t code, uint8_t status, const ObjectId& id, const Object* value) const;
  void changed(const ObjectId& id);
  void flushBatch();

  std::map<ObjectId, Object> m_objects;
  std::set<ObjectId> m_traps;
  std::vector<std::vector<uint8_t>> m_out;
  std::vector<ObjectId> m_batch;
  int m_batching = 0;
  std::map<uint8_t, uint32_t> m_seen;
  uint32_t m_trapReplies = 0;
  uint32_t m_drop = 0;
  uint32_t m_page = 0;
  std::vector<std::function<void()>> m_steps;
  std::function<void(bool)> m_powerHook;
  std::function<void(MgmtAgent&, uint8_t, uint32_t)> m_requestHook;
  Scenario m_scenario{};
};

} // namespace vel::sim
