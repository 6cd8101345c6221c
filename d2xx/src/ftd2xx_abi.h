// The vendor driver's functions as the loader calls them from FTD2XX.DLL (Windows only):
// our own declarations of the public signatures, all __stdcall, found by their undecorated
// names. The vendor-DLL backend takes them with GetProcAddress; the test-only stand-in DLL
// exports them.
#pragma once

#include <windows.h>

#include <cstddef>

namespace qel::d2xx::abi {

using Status = ULONG;
using Handle = PVOID;

inline constexpr Status kOk = 0;
inline constexpr Status kInvalidHandle = 1;
inline constexpr Status kDeviceNotFound = 2;
inline constexpr Status kDeviceNotOpened = 3;
inline constexpr Status kIoError = 4;
inline constexpr Status kInvalidParameter = 6;

inline constexpr DWORD kListNumberOnly = 0x80000000u;
inline constexpr DWORD kOpenBySerialNumber = 1;
inline constexpr DWORD kOpenByDescription = 2;
// FT_SetEventNotification's mask bit: signal the event when a character arrives.
inline constexpr DWORD kEventRxChar = 1;
// FT_GetDeviceInfoDetail: the flag of a device that is open (by this or another program), the
// FT232R's type number, and the sizes of the serial and description buffers it fills.
inline constexpr DWORD kFlagsOpened = 1;
inline constexpr DWORD kDeviceType232R = 5;
inline constexpr std::size_t kSerialSize = 16;
inline constexpr std::size_t kDescriptionSize = 64;

using ListDevicesFn = Status(__stdcall*)(PVOID pArg1, PVOID pArg2, DWORD Flags);
using OpenExFn = Status(__stdcall*)(PVOID pArg1, DWORD Flags, Handle* pHandle);
using SetTimeoutsFn = Status(__stdcall*)(Handle ftHandle, ULONG ReadTimeout, ULONG WriteTimeout);
using ResetDeviceFn = Status(__stdcall*)(Handle ftHandle);
using GetQueueStatusFn = Status(__stdcall*)(Handle ftHandle, DWORD* dwRxBytes);
using ReadFn = Status(__stdcall*)(Handle ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead,
                                  LPDWORD lpBytesReturned);
using WriteFn = Status(__stdcall*)(Handle ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                                   LPDWORD lpBytesWritten);
using CloseFn = Status(__stdcall*)(Handle ftHandle);
using SetEventNotificationFn = Status(__stdcall*)(Handle ftHandle, DWORD Mask, PVOID Param);
using CreateDeviceInfoListFn = Status(__stdcall*)(LPDWORD lpdwNumDevs);
using GetDeviceInfoDetailFn = Status(__stdcall*)(DWORD dwIndex, LPDWORD lpdwFlags, LPDWORD lpdwType,
                                                 LPDWORD lpdwID, LPDWORD lpdwLocId,
                                                 LPVOID lpSerialNumber, LPVOID lpDescription,
                                                 Handle* pftHandle);
using GetLibraryVersionFn = Status(__stdcall*)(DWORD* lpdwVersion);

}  // namespace qel::d2xx::abi
