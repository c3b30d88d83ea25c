// velport: the virtual communication link of the I/O stack. Opens a printer
// port by name, reads and writes it, queries the IEEE 1284 device ID and
// drives the IEEE 1284 modes, the ECP channel address and the device ping.
// A parallel port's device is opened once and shared by every process that
// opens the port through this library; a small named table per port records
// the processes that hold it.
#pragma once

#include "platform/win_types.h"

enum VcommPortType : DWORD {
  VCOMM_PORT_LPT = 1,
  VCOMM_PORT_COM = 2,
  VCOMM_PORT_OTHER = 4,
};

enum VcommEscapeCode : DWORD {
  ECF_SET_IMODE = 15,
  ECF_SET_OMODE = 16,
  ECF_SET_ECP_ADDRESS = 17,
  ECF_GET_DEVICE_ID = 18,
  ECF_GET_DEVICE_CAPABILITIES = 19,
  ECF_GET_DEFAULT_MODES = 20,
  ECF_GET_CURRENT_MODES = 21,
  ECF_GET_PORT_TYPE = 22,
  ECF_PING_DEVICE = 23,
};

// mode 1: bidirectional (input mode 4, output mode 8); any other value
// (the one-shot helpers pass -1): input mode 4, output mode 2. 0 on failure.
VEL_EXPORT HANDLE VCOMM_OpenCommW(LPCWSTR port, int mode);
VEL_EXPORT HANDLE VCOMM_OpenCommA(LPCSTR port, int mode);
VEL_EXPORT BOOL VCOMM_CloseComm(HANDLE handle);
VEL_EXPORT BOOL VCOMM_ReadComm(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read);
VEL_EXPORT BOOL VCOMM_WriteComm(HANDLE handle, LPCVOID data, DWORD toWrite, LPDWORD written);
VEL_EXPORT DWORD VCOMM_GetLastError(HANDLE handle);
VEL_EXPORT BOOL VCOMM_EscapeCommFunction(HANDLE handle, DWORD code, LPVOID in, LPVOID out);
VEL_EXPORT BOOL VCOMM_GetPrinterDataFromPortW(HANDLE handle, DWORD controlCode, LPVOID in, DWORD inSize, LPVOID out,
                                              DWORD outSize, LPDWORD returned);
VEL_EXPORT BOOL VCOMM_GetPrinterDataFromPortA(HANDLE handle, DWORD controlCode, LPVOID in, DWORD inSize, LPVOID out,
                                              DWORD outSize, LPDWORD returned);
VEL_EXPORT BOOL VCOMM_GetPrinterDataW(LPCWSTR port, DWORD controlCode, LPVOID in, DWORD inSize, LPVOID out,
                                      DWORD outSize, LPDWORD returned);
VEL_EXPORT BOOL VCOMM_GetPrinterDataA(LPCSTR port, DWORD controlCode, LPVOID in, DWORD inSize, LPVOID out,
                                      DWORD outSize, LPDWORD returned);
VEL_EXPORT BOOL VCOMM_ReadCommandCommW(LPCWSTR port, LPVOID buffer, DWORD size, LPDWORD read);
VEL_EXPORT BOOL VCOMM_ReadCommandA(LPCSTR port, LPVOID buffer, DWORD size, LPDWORD read);
VEL_EXPORT BOOL VCOMM_WriteCommandCommW(LPCWSTR port, LPCVOID data, DWORD size, LPDWORD written);
VEL_EXPORT BOOL VCOMM_WriteCommandCommA(LPCSTR port, LPCVOID data, DWORD size, LPDWORD written);
// 1 when the port opened and the device ID was read (NUL-terminated inside
// the buffer), 0 otherwise.
VEL_EXPORT BOOL VCOMM_GetDeviceIdW(LPCWSTR port, LPVOID buffer, DWORD size, LPDWORD returned);
VEL_EXPORT BOOL VCOMM_GetDeviceIdA(LPCSTR port, LPVOID buffer, DWORD size, LPDWORD returned);
VEL_EXPORT BOOL VCOMM_ClearCommError(HANDLE handle, LPVOID unused, LPDWORD errors);
VEL_EXPORT DWORD VCOMM_GetPortTypeW(LPCWSTR port);
VEL_EXPORT DWORD VCOMM_GetPortTypeA(LPCSTR port);
VEL_EXPORT BOOL VCOMM_InitializeRegistryValues(LPCWSTR keyPath);
