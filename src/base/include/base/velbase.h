// velbase, the common services: everything a deliverable needs of it.
//
//   base/mem_object.h      memory objects, the flat memory API and utilities
//   base/mem_block.h       blocks, budgeted collections, CSObject, the list
//   base/cs_strings.h      the string families CS, CSi and CSw, converters
//   base/named_objects.h   CSMutex and CSSharedMemBlock
//   base/os_services.h     libraries, resources, processes, system queries
//   base/settings_store.h  CrossInstanceStore and the CIS profile functions
//   base/registry_keys.h   CISReg, RegKey and CISStringList
//   base/profiling.h       CSWatch, CSQMAWatch and CSProfLog
#pragma once

#include "base/cs_strings.h"
#include "base/mem_block.h"
#include "base/mem_object.h"
#include "base/named_objects.h"
#include "base/os_services.h"
#include "base/profiling.h"
#include "base/registry_keys.h"
#include "base/settings_store.h"
