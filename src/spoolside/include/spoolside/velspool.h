// velspool: the spooler's user-mode printer driver. The spooler calls these
// entry points for each job of a printer whose printer data
// "SPLUserModePrinterDriver" names this library; every write the kernel-mode
// driver makes with EngWritePrinter reaches DrvSplWritePrinter unchanged.
// The job handle is the job's device context.
#pragma once

#include "platform/win_types.h"

VEL_EXPORT BOOL DllEntryPoint(HINSTANCE module, DWORD reason, LPVOID reserved);
// The job handle, NULL when the job's blocks cannot be allocated.
VEL_EXPORT HANDLE DrvSplStartDoc(HANDLE printer, DWORD jobId);
// TRUE when the write was taken (and, for a call it completed, carried out);
// *written is then `length`, else 0. Once a write of the job failed, every
// later write fails too.
VEL_EXPORT BOOL DrvSplWritePrinter(HANDLE job, LPVOID buffer, DWORD length, LPDWORD written);
VEL_EXPORT BOOL DrvSplStartPage(HANDLE job);
VEL_EXPORT BOOL DrvSplEndPage(HANDLE job);
VEL_EXPORT void DrvSplEndDoc(HANDLE job);
VEL_EXPORT void DrvSplAbort(HANDLE job);
VEL_EXPORT void DrvSplClose(HANDLE job);

// The job's first error (0 none): what the spooler shows for a failed job.
VEL_EXPORT LONG DrvSplJobError(HANDLE job);

using PFN_DrvSplStartDoc = HANDLE (*)(HANDLE, DWORD);
using PFN_DrvSplWritePrinter = BOOL (*)(HANDLE, LPVOID, DWORD, LPDWORD);
using PFN_DrvSplJob = BOOL (*)(HANDLE);
using PFN_DrvSplJobVoid = void (*)(HANDLE);
using PFN_DrvSplJobError = LONG (*)(HANDLE);
