// What vel shows of a printer on a parallel port through the multi-channel
// link: the port's index and the management agent's state, pens and levels.
#pragma once

#include <string>

namespace vel::tool {

// The printer's port ("LPT1:" -> 0), or -1 when it is not one of the link's.
int linkPortOf(const std::string& port);

// Prints the printer's state (when `withState`), pens, ink levels and page
// count, read from its management agent, each line after `indent`. The
// port's link must be running (a channel of the caller's open).
void showManagement(int index, const char* indent, bool withState);

// Opens a channel of the port's link for as long as the management agent is
// asked, then shows its pens and levels; prints nothing when the link cannot
// be started (no printer on the port).
void showPensThroughTheLink(int index, const char* indent);

}  // namespace vel::tool
