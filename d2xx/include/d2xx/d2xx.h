// The driver layer: the D2XX-shaped calls the link thread speaks, over two backends that are
// always compiled in (real FTDI chips through libftdi1, and virtual devices on a local socket
// bus). The count and the open see both. No Qt here.
//
// Contract, for every call: status FT_OK (0) is success, anything else a failure; a call never
// throws and never blocks longer than the timeouts it is given (or 500 ms for an open).
// Every call may be made from any thread, but one handle is used by one thread at a time
// (the link thread that opened it). Two handles are independent.
#pragma once

#include <cstdint>

using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;
using DWORD = std::uint32_t;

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

// Our extension, not a D2XX call: waits up to dwMilliseconds until at least one byte is
// waiting in the receive queue or the device is gone; returns FT_OK either way (the caller
// asks FT_GetQueueStatus next). Lets the link thread's empty-queue pause end early when a
// reply arrives instead of sleeping blindly.
FT_STATUS FT_WaitRx(FT_HANDLE ftHandle, DWORD dwMilliseconds);
