// The driver layer: the D2XX-shaped calls the link thread speaks, over the registered
// backends (d2xx/backend.h): on Linux real FTDI chips through libusb, then virtual devices on a
// local socket bus when asked for; on Windows the vendor's FTD2XX.DLL (d2xx/ftd2xx_dll.h). The
// count and the open see all of them. No Qt here.
//
// Contract, for every call: status FT_OK (0) is success, anything else a failure; a call never
// throws and never blocks longer than the timeouts it is given (or 500 ms for an open).
// Every call may be made from any thread, but one handle is used by one thread at a time
// (the link thread that opened it). Two handles are independent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
// The very types <windows.h> declares, so both headers can be included in either order.
typedef unsigned long DWORD;
typedef unsigned long FT_STATUS;
typedef void* FT_HANDLE;
#else
using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;
using DWORD = std::uint32_t;
#endif

inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
inline constexpr FT_STATUS FT_OTHER_ERROR = 18;

inline constexpr DWORD FT_LIST_NUMBER_ONLY = 0x80000000u;
inline constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;

// With FT_LIST_NUMBER_ONLY: *(DWORD*)pArg1 := number of attached devices of both backends.
// pArg2 is unused. Other flags: FT_INVALID_PARAMETER.
FT_STATUS FT_ListDevices(void* pArg1, void* pArg2, DWORD Flags);
// With FT_OPEN_BY_DESCRIPTION: pArg1 is a zero-terminated description, matched exactly.
// FT_OK and *pHandle when a device with that description is present and free; otherwise
// FT_DEVICE_NOT_FOUND (none present) or FT_DEVICE_NOT_OPENED (present but held, or no access).
FT_STATUS FT_OpenEx(const void* pArg1, DWORD Flags, FT_HANDLE* pHandle);
// Bounds of one read and one write, in ms. Until this is called both are 100 ms; 0 means "do
// not wait, take what is there" (never "wait for ever").
FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, DWORD ReadTimeout, DWORD WriteTimeout);
// Purges what was received and not yet read.
FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle);
// *lpdwAmountInRxQueue := bytes received and waiting. Fails once the device is gone.
FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD* lpdwAmountInRxQueue);
// Reads up to dwBytesToRead bytes, waiting at most the read timeout; *lpdwBytesReturned may be 0.
FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToRead,
                  DWORD* lpdwBytesReturned);
// Writes the bytes, waiting at most the write timeout. FT_OK only when all of them went out;
// otherwise FT_IO_ERROR with *lpdwBytesWritten = how many did.
FT_STATUS FT_Write(FT_HANDLE ftHandle, const void* lpBuffer, DWORD dwBytesToWrite,
                   DWORD* lpdwBytesWritten);
// Closes the handle; the handle is invalid afterwards.
FT_STATUS FT_Close(FT_HANDLE ftHandle);

// Our own calls beside the D2XX ones.
namespace qel::d2xx {

struct DeviceInfo;  // d2xx/backend.h

// As FT_OpenEx by description, and among those devices only the one whose serial is `serial`
// (an empty serial: any, as FT_OpenEx).
FT_STATUS OpenBySerial(const char* description, const char* serial, FT_HANDLE* pHandle);

// Every attached device of every backend, in the order the open searches them.
std::vector<DeviceInfo> ListDeviceInfo();

// Waits until bytes wait in the receive queue, the device is gone, WakeRxWait(h) was called, or
// ms pass. FT_OK in each case (the next FT_GetQueueStatus tells which); FT_INVALID_HANDLE.
FT_STATUS WaitForRx(FT_HANDLE h, DWORD ms);

// Any thread: ends the running WaitForRx on h at once; if none is running, the next one returns
// at once (the wake is kept until a wait takes it), so a request placed just before the link
// enters its wait is not missed. Does nothing for an unknown handle.
void WakeRxWait(FT_HANDLE h);

// The thread that uses h, as it takes up the work a wake was for (the link taking a request
// to write it): drops a wake that no WaitForRx has taken yet, so the next wait does not end at
// once for work already done. A wake that comes after this call is kept as before; what the
// waker did before a wake this call dropped (e.g. request a stop) is visible to the caller.
void DropRxWake(FT_HANDLE h);

// Blocks until the set of attached devices may have changed since this thread last counted
// (FT_ListDevices) or opened, WakeDeviceChangeWaits was called since then, or ms pass. No bus
// scan; no CPU while nothing happens, except with a backend that cannot watch (then it looks
// every 10 ms).
void WaitForDeviceChange(DWORD ms);

// Any thread: ends every running WaitForDeviceChange at once, and the next one of each thread
// that has not counted or opened since (so a wake just before a wait is not lost).
void WakeDeviceChangeWaits();

// "FT_OK", "FT_DEVICE_NOT_FOUND", ...; "FT_STATUS_UNKNOWN" for any other value.
const char* StatusName(FT_STATUS st);

// The driver the real chips are reached through and its version, for a bug report:
// "libusb 1.0.26.11724", "FTD2XX.DLL 3.2.15", or what is missing.
std::string DriverVersion();

}  // namespace qel::d2xx
