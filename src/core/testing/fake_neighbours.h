// Test doubles of the core's neighbours, built beside the package's
// libraries and programs (never installed) so that the core loads and starts
// them from the package folders as it does the real ones:
//   velcore_fake_encap    an encapsulator plug-in that records every slot
//                         call and writes a small stream through its path;
//   velcore_fake_harness  the test-hook library's THDRImageHeader, recorded;
//   velcore_fake_panel    a status program that writes its command line and
//                         show value to "fake_panel.txt" in the state folder.
// Tests reach a library's log through these C entries (GetProcAddress).
#pragma once

#include <cstdint>

inline constexpr const char16_t* kFakeEncapName = u"velcore_fake_encap.DLL";
inline constexpr const char16_t* kFakeHarnessName = u"velcore_fake_harness.DLL";
inline constexpr const char16_t* kFakePanelName = u"velcore_fake_panel.EXE";

extern "C" {
// The calls recorded since the last reset, one per line ("OpenJob", ...).
using FakeLogFunction = const char* (*)();
using FakeResetFunction = void (*)();
// Sets the result a slot answers ("OpenJob", "CloseJob", "StatusLevel",
// "LoadEncapsulator", "THDRImageHeader"), or a count of answers for the
// harness ("THDRImageHeader.times": how many calls get the result).
using FakeSetFunction = void (*)(const char* slot, int32_t value);
// Adds a line to the encapsulator's log (pages of the tests use it).
using FakeNoteFunction = void (*)(const char* line);
}
