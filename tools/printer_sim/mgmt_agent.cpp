// The printer's management agent (see mgmt_agent.h).
#include "mgmt_agent.h"

#include <algorithm>
#include <charconv>

namespace vel::sim {
namespace {

// Keeps a table of printer objects by id and answers the host's get, get-next, set and
// trap-registration requests against it. Requests come in through handle, which returns their
// replies directly. Changes made on the printer's side go through setNumber and setText to
// changed, which builds traps for registered ids and leaves them in m_out until takeOutgoing
// collects them. Pages and scenarios use those same setters, so their events reach the host as
// ordinary traps. Nothing here takes a lock, so the caller has to serialise all calls.
constexpr uint8_t kGet = 0x00;
constexpr uint8_t kGetNext = 0x01;
constexpr uint8_t kSet = 0x04;
constexpr uint8_t kEnable = 0x05;
constexpr uint8_t kDisable = 0x06;
constexpr uint8_t kTrap = 0x07;
constexpr uint8_t kTrapReply = 0x87;
constexpr uint8_t kNoSuchObject = 0x80;
constexpr uint8_t kReadOnly = 0x84;
constexpr uint8_t kBadValue = 0x82;
constexpr uint8_t kText = 4;
// The symbol set that leads every text value.
constexpr uint8_t kSymbolSet[2] = {0x01, 0x15};

// An item is a two-byte header and its bytes: the type sits in the upper six bits, the length in
// the ten bits below. Type 4 with 300 bytes (0x12C) gives the header 11 2C. The length must
// therefore stay under 1024.
void putItem(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> bytes) {
  out.push_back(static_cast<uint8_t>(type << 2 | ((bytes.size() >> 8) & 0x03)));
  out.push_back(static_cast<uint8_t>(bytes.size() & 0xFF));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The shortest big-endian form of an integer of the type.
std::vector<uint8_t> encodeNumber(uint8_t type, uint32_t value) {
  // Type 2 is signed, so a leading byte may go only while the next one still shows the same sign:
  // 200 becomes 00 C8, and 0xFFFFFFFF becomes FF. Other types simply lose their leading zeros, so
  // 200 becomes C8.
  std::vector<uint8_t> be = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                             static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  size_t first = 0;
  if (type == 2) {
    const bool negative = (be[0] & 0x80) != 0;
    const uint8_t fill = negative ? 0xFF : 0x00;
    while (first + 1 < be.size() && be[first] == fill && ((be[first + 1] & 0x80) != 0) == negative) {
      ++first;
    }
    // The loop above keeps at least one byte, so zero needs its own case to come out as an empty
    // value, as it does for the other types.
    if (value == 0) {
      first = be.size();
    }
  } else {
    while (first < be.size() && be[first] == 0) {
      ++first;
    }
  }
  return {be.begin() + static_cast<long>(first), be.end()};
}

// Reverses encodeNumber: no bytes mean 0, and more than four are refused with out left untouched.
bool decodeNumber(uint8_t type, std::span<const uint8_t> bytes, uint32_t& out) {
  if (bytes.size() > 4) {
    return false;
  }
  // Starting from all ones extends the sign of a short negative number: the single byte FE ends as
  // 0xFFFFFFFE for type 2, but as 0xFE for any other type.
  uint32_t v = (type == 2 && !bytes.empty() && (bytes[0] & 0x80) != 0) ? 0xFFFFFFFFu : 0;
  for (uint8_t b : bytes) {
    v = v << 8 | b;
  }
  out = v;
  return true;
}

// The place of an item's value inside a packet; at and length are offsets into the packet, so
// nothing is copied.
struct Item {
  uint8_t type = 0;
  size_t at = 0;
  size_t length = 0;
};

// Returns false when the header or the value would run past the packet's end. In the second case
// out is already filled in, so use it only after true. The next item starts at out.at +
// out.length.
bool readItem(std::span<const uint8_t> p, size_t pos, Item& out) {
  if (pos + 2 > p.size()) {
    return false;
  }
  out.type = static_cast<uint8_t>(p[pos] >> 2);
  out.length = static_cast<size_t>(p[pos] & 0x03) << 8 | p[pos + 1];
  out.at = pos + 2;
  return out.at + out.length <= p.size();
}

std::vector<uint8_t> textValue(std::string_view text) {
  std::vector<uint8_t> v(text.size() + 2);
  v[0] = kSymbolSet[0];
  v[1] = kSymbolSet[1];
  for (size_t i = 0; i < text.size(); ++i) {
    v[i + 2] = static_cast<uint8_t>(text[i]);
  }
  return v;
}

} // namespace

ObjectId parseObjectId(std::string_view dotted) {
  ObjectId id;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const std::string_view part = dotted.substr(0, dot);
    unsigned v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    id.push_back(static_cast<uint8_t>(v));
    if (dot == std::string_view::npos) {
      break;
    }
    dotted.remove_prefix(dot + 1);
  }
  return id;
}

std::string formatObjectId(std::span<const uint8_t> id) {
  std::string s;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i > 0) {
      s += '.';
    }
    s += std::to_string(id[i]);
  }
  return s;
}

MgmtAgent::MgmtAgent() {
  struct Initial {
    const char* id;
    uint8_t type;
    bool settable;
    uint32_t number;
    const char* text;
  };
  // Every object of the core's tables, idle, both pens in and aligned, paper in.
  static const Initial kInitial[] = {
      {objects::kBusy, 8, false, 0, nullptr},
      {objects::kContinue, 1, true, 0, nullptr},
      {"1.1.2.11", 1, true, 0, nullptr},
      {objects::kStateValue, 2, false, 0, nullptr},
      {objects::kModelText, kText, false, 0, "v11.1-RV310"},
      {objects::kFirmwareText, kText, false, 0, "FW 2.04 1998-03"},
      {objects::kCancel, 2, true, 0, nullptr},
      {"1.1.11.1.2", 2, false, 0, nullptr},
      {"1.3.3.2.4", 2, false, 0, nullptr},
      {objects::kStatus, 8, false, 0, nullptr},
      {objects::kPagesPrinted, 2, false, 0, nullptr},
      {objects::kStatus2, 8, false, 0, nullptr},
      {objects::kPagePosition, 2, false, 0, nullptr},
      {"1.4.1.2.15", 2, false, 0, nullptr},
      {"1.4.1.2.17", 2, false, 0, nullptr},
      {"1.4.1.2.19", 2, false, 0, nullptr},
      {objects::kPower, 1, true, 1, nullptr},
      {"1.4.1.4.3.1.5", 2, false, 0, nullptr},
      {"1.4.1.4.3.1.6", 2, false, 0, nullptr},
      {objects::kMaintenance, 1, true, 0, nullptr},
      {objects::kPenState, 8, true, 3, nullptr},
      {objects::kPensMissing, 8, false, 0, nullptr},
      {objects::kPensEmpty, 8, false, 0, nullptr},
      {"1.4.1.5.2.6", 8, false, 0, nullptr},
      {"1.4.1.5.2.10", 8, false, 0, nullptr},
      {"1.4.1.5.2.11", 8, false, 0, nullptr},
      {objects::kPenIds, kText, false, 0, "\x14\x15"},
      {"1.4.1.5.3.1.7", 2, true, 0, nullptr},
      {"1.4.1.5.3.2.1", kText, false, 0, "\x15"},
      {objects::kAlignA, 2, true, 0, nullptr},
      {objects::kAlignB, 2, true, 0, nullptr},
      {"1.4.1.2.4", 8, false, 0, nullptr},
      {objects::kBlackLevel, 8, false, 80, nullptr},
      {objects::kColourLevel, 8, false, 65, nullptr},
  };
  // Only the text entries get bytes, with the symbol set put in front: "\x14\x15" is stored as 01
  // 15 14 15.
  for (const Initial& i : kInitial) {
    Object o;
    o.type = i.type;
    o.settable = i.settable;
    o.number = i.number;
    if (i.text != nullptr) {
      o.bytes = textValue(i.text);
    }
    m_objects[parseObjectId(i.id)] = o;
  }
}

// Lays out code, status, the id item and a value item. Without an object the value is an empty
// item of type 1 (04 00), so the host still finds two items. A number 80 of type 8 goes out as 20
// 01 50.
std::vector<uint8_t> MgmtAgent::reply(uint8_t code, uint8_t status, const ObjectId& id, const Object* value) const {
  std::vector<uint8_t> out = {code, status};
  putItem(out, 0, id);
  if (value == nullptr) {
    putItem(out, 1, {});
  } else if (value->type == kText) {
    putItem(out, value->type, value->bytes);
  } else {
    putItem(out, value->type, encodeNumber(value->type, value->number));
  }
  return out;
}

// The hook runs after the answer is built, so what it changes shows up in later replies or traps,
// not in this one. It also runs for trap replies and dropped requests, and the count it gets
// includes this packet.
std::vector<std::vector<uint8_t>> MgmtAgent::handle(std::span<const uint8_t> packet) {
  std::vector<std::vector<uint8_t>> replies = answer(packet);
  if (!packet.empty() && m_requestHook) {
    m_requestHook(*this, packet[0], m_seen[packet[0]]);
  }
  return replies;
}

std::vector<std::vector<uint8_t>> MgmtAgent::answer(std::span<const uint8_t> packet) {
  if (packet.empty()) {
    return {};
  }
  const uint8_t code = packet[0];
  ++m_seen[code];
  // Taken before the drop counter, so a trap reply never uses up a drop meant for a request.
  if (code == kTrapReply) {
    ++m_trapReplies;
    return {};
  }
  // A dropped request is still counted in m_seen, which lets requestsSeen show repeated attempts
  // that got no answer.
  if (m_drop > 0) {
    --m_drop;
    return {};
  }
  const uint8_t answer = static_cast<uint8_t>(code | 0x80);
  Item idItem;
  // The id item must follow the code byte directly. Without a usable id there is nothing to echo,
  // so the reply is just code and status.
  if (!readItem(packet, 1, idItem) || idItem.type != 0 || idItem.length == 0) {
    return {{answer, kBadValue}};
  }
  const ObjectId id(packet.begin() + static_cast<long>(idItem.at),
                    packet.begin() + static_cast<long>(idItem.at + idItem.length));
  if (code == kGetNext) {
    // The id asked for need not exist: the first one after it is returned under its own id, so a
    // host can walk the table by sending back each id it receives until the status says there is
    // no further object.
    auto it = m_objects.upper_bound(id);
    if (it == m_objects.end()) {
      return {reply(answer, kNoSuchObject, id, nullptr)};
    }
    return {reply(answer, 0, it->first, &it->second)};
  }
  auto it = m_objects.find(id);
  if (it == m_objects.end()) {
    return {reply(answer, kNoSuchObject, id, nullptr)};
  }
  Object& o = it->second;
  switch (code) {
  case kGet: return {reply(answer, 0, id, &o)};
  case kEnable:
    // Registration itself queues no trap; the current value goes back in this reply, and later
    // changes are reported by changed.
    m_traps.insert(id);
    return {reply(answer, 0, id, &o)};
  case kDisable:
    m_traps.erase(id);
    return {reply(answer, 0, id, &o)};
  case kSet: {
    Item value;
    // The value item starts where the id item ends. It is checked before the settable flag, so a
    // malformed write to a read-only object reports the bad value.
    if (!readItem(packet, idItem.at + idItem.length, value)) {
      return {reply(answer, kBadValue, id, &o)};
    }
    if (!o.settable) {
      return {reply(answer, kReadOnly, id, &o)};
    }
    const auto bytes = packet.subspan(value.at, value.length);
    // Text is stored as it arrived, symbol set included, whereas setText adds those two bytes
    // itself. A write by the host does not pass through changed, so it queues no trap.
    if (o.type == kText) {
      o.bytes.assign(bytes.begin(), bytes.end());
    } else if (!decodeNumber(value.type, bytes, o.number)) {
      return {reply(answer, kBadValue, id, &o)};
    }
    return {reply(answer, 0, id, &o)};
  }
  default: return {{answer, kBadValue}};
  }
}

// Hands over the queued traps in order and leaves the queue empty, so each trap is collected once.
std::vector<std::vector<uint8_t>> MgmtAgent::takeOutgoing() {
  std::vector<std::vector<uint8_t>> out;
  out.swap(m_out);
  return out;
}

void MgmtAgent::changed(const ObjectId& id) {
  if (!m_traps.contains(id)) {
    return;
  }
  // An id is listed once per batch however often it changes. flushBatch reads the values only when
  // it builds the trap, so the last value set is the one sent.
  if (std::find(m_batch.begin(), m_batch.end(), id) == m_batch.end()) {
    m_batch.push_back(id);
  }
  if (m_batching == 0) {
    flushBatch();
  }
}

// Builds one trap from all collected ids, as pairs of id item and value item after the code byte.
void MgmtAgent::flushBatch() {
  if (m_batch.empty()) {
    return;
  }
  std::vector<uint8_t> trap = {kTrap};
  for (const ObjectId& id : m_batch) {
    const Object& o = m_objects[id];
    putItem(trap, 0, id);
    if (o.type == kText) {
      putItem(trap, o.type, o.bytes);
    } else {
      putItem(trap, o.type, encodeNumber(o.type, o.number));
    }
  }
  m_batch.clear();
  m_out.push_back(std::move(trap));
}

void MgmtAgent::beginBatch() { ++m_batching; }

void MgmtAgent::endBatch() {
  // Batches nest: only the outermost end sends the trap, and an end without a matching begin is
  // ignored.
  if (m_batching > 0 && --m_batching == 0) {
    flushBatch();
  }
}

void MgmtAgent::setNumber(std::string_view dotted, uint32_t value) {
  const ObjectId id = parseObjectId(dotted);
  Object& o = m_objects[id];
  // Setting a number to the value it already has queues no trap.
  if (o.number == value && o.type != kText) {
    return;
  }
  o.number = value;
  changed(id);
}

// Unlike setNumber this reports even an unchanged text, and it turns the object into a text object
// whatever it was before.
void MgmtAgent::setText(std::string_view dotted, std::string_view text) {
  const ObjectId id = parseObjectId(dotted);
  Object& o = m_objects[id];
  o.type = kText;
  o.bytes = textValue(text);
  changed(id);
}

// Gives 0 for an unknown id too; has tells the two cases apart.
uint32_t MgmtAgent::number(std::string_view dotted) const {
  auto it = m_objects.find(parseObjectId(dotted));
  return it == m_objects.end() ? 0 : it->second.number;
}

bool MgmtAgent::has(std::string_view dotted) const { return m_objects.contains(parseObjectId(dotted)); }

bool MgmtAgent::trapEnabled(std::string_view dotted) const { return m_traps.contains(parseObjectId(dotted)); }

uint32_t MgmtAgent::requestsSeen(uint8_t code) const {
  auto it = m_seen.find(code);
  return it == m_seen.end() ? 0 : it->second;
}

// Busy and page position change in one batch, so a host registered for both gets a single trap.
// The door step runs after that batch is closed and therefore sends its own trap.
void MgmtAgent::startPage() {
  ++m_page;
  beginBatch();
  setNumber(objects::kBusy, 8);
  setNumber(objects::kPagePosition, 0);
  endBatch();
  if (m_scenario == Scenario::DoorOpensDuringPage2 && m_page == 2 && !m_steps.empty()) {
    step();
  }
}

void MgmtAgent::endPage() {
  beginBatch();
  setNumber(objects::kPagesPrinted, number(objects::kPagesPrinted) + 1);
  setNumber(objects::kBusy, 0);
  endBatch();
}

void MgmtAgent::run(Scenario scenario) {
  // Starting a scenario discards any steps left from the previous one. Except for the armed door
  // scenario, the first step runs at once and the rest wait for calls to step.
  m_scenario = scenario;
  m_steps.clear();
  // The steps capture this helper by value because they run after run has returned. Bits in clear
  // win over bits in set.
  auto status = [this](uint32_t set, uint32_t clear) {
    setNumber(objects::kStatus, (number(objects::kStatus) | set) & ~clear);
  };
  switch (scenario) {
  case Scenario::DoorOpensDuringPage2:
    // Pages are counted from the moment of arming, so page 2 is the second startPage after this
    // call.
    m_page = 0;
    m_steps = {[status] { status(kStatusDoorOpen, 0); }, [status] { status(0, kStatusDoorOpen); }};
    return;  // armed: the first step comes with page 2
  case Scenario::BlackPenRunsOut:
    m_steps = {[this] { setNumber(objects::kBlackLevel, 5); },
               [this] {
                 beginBatch();
                 setNumber(objects::kBlackLevel, 0);
                 setNumber(objects::kPensEmpty, number(objects::kPensEmpty) | 0x1);
                 endBatch();
               }};
    break;
  case Scenario::PaperJamThenCleared:
    m_steps = {[status] { status(kStatusPaperJam, 0); }, [status] { status(0, kStatusPaperJam); }};
    break;
  case Scenario::PowerOffAndOn:
    m_steps = {[this] {
                 if (m_powerHook) {
                   m_powerHook(false);
                 }
               },
               [this] {
                 // Switched on again: registrations are gone, the state is fresh.
                 m_traps.clear();
                 // The registrations are cleared before the hook is called, so any made from
                 // within the hook are kept.
                 if (m_powerHook) {
                   m_powerHook(true);
                 }
               }};
    break;
  }
  step();
}

void MgmtAgent::step() {
  if (m_steps.empty()) {
    return;
  }
  // The step is copied and removed before it runs, because it may call a hook that starts another
  // scenario and so replaces m_steps.
  auto next = m_steps.front();
  m_steps.erase(m_steps.begin());
  next();
}

} // namespace vel::sim
