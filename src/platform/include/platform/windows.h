// Umbrella header of the stand-in: includes every area that is present.
// Code of the system includes this (or the single area headers it needs).
#pragma once

#include "platform/win_types.h"
#include "platform/win_error.h"

#if __has_include("platform/strings.h")
#include "platform/strings.h"
#endif
#if __has_include("platform/memory.h")
#include "platform/memory.h"
#endif
#if __has_include("platform/files.h")
#include "platform/files.h"
#endif
#if __has_include("platform/folders.h")
#include "platform/folders.h"
#endif
#if __has_include("platform/clock.h")
#include "platform/clock.h"
#endif
#if __has_include("platform/module.h")
#include "platform/module.h"
#endif
#if __has_include("platform/process.h")
#include "platform/process.h"
#endif
#if __has_include("platform/system_info.h")
#include "platform/system_info.h"
#endif
#if __has_include("platform/debug_output.h")
#include "platform/debug_output.h"
#endif
#if __has_include("platform/message_box.h")
#include "platform/message_box.h"
#endif
#if __has_include("platform/kernel_objects.h")
#include "platform/kernel_objects.h"
#endif
#if __has_include("platform/profile.h")
#include "platform/profile.h"
#endif
#if __has_include("platform/registry.h")
#include "platform/registry.h"
#endif
#if __has_include("platform/window.h")
#include "platform/window.h"
#endif
#if __has_include("platform/resources.h")
#include "platform/resources.h"
#endif
#if __has_include("platform/dialogs.h")
#include "platform/dialogs.h"
#endif
#if __has_include("platform/gdi.h")
#include "platform/gdi.h"
#endif
#if __has_include("platform/spooler.h")
#include "platform/spooler.h"
#endif
#if __has_include("platform/port_device.h")
#include "platform/port_device.h"
#endif
#if __has_include("platform/process_memory.h")
#include "platform/process_memory.h"
#endif
#if __has_include("platform/menu.h")
#include "platform/menu.h"
#endif
