// System description and OS helpers: three describers that put the processor, the system and the
// user into one line each, the hypervisor flag, the account name in domain form, and the wrappers
// of functions that only Windows has, each with the answer it gives on Linux.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/strings.h"

// A window handle; Linux programs of this system have no windows, so every call taking one
// treats it as an opaque value.
using WindowHandle = void*;

// --- Describers ---
// Each writes its line to out (with a line feed) or, without out, to the text log, and copies it
// into buffer when buffer is given and size is not 0 (cut to size - 1 characters).

// "CPU: <name>" or "CPU: <count> x <name>", " (virtualized)" appended under a hypervisor, within
// 63 characters. The names are the machine's "HARDWARE\DESCRIPTION\System\CentralProcessor\<n>"
// "ProcessorNameString" values, read for n = 0 up to 63 until one is missing, trimmed with inner
// runs of blanks collapsed; the name shown is the last one read. 64 or more processors show as
// 64. No entry 0: nothing at all. Logged as the line.
void DescribeCpu(std::FILE* out, char* buffer, int size);

// The machine's "SOFTWARE\Microsoft\Windows NT\CurrentVersion" "ProductName" (the system's name
// from os-release), with " (<CSDVersion>)" when that value exists. Logged as "running on <line>".
// Without "ProductName": nothing at all.
void DescribeOs(std::FILE* out, char* buffer, int size);

// "<computer>\<user>": the host name's first label (15 characters at most) and the effective
// user's account name. Logged as "logged in as <computer>\<user>", copied as "User: <...>".
void DescribeUser(std::FILE* out, char* buffer, int size);

// --- System services ---

// 1 when the processor reports a hypervisor (bit 31 of ECX of CPUID leaf 1); 0 off x86.
int IsHypervisorPresent();

// Linux gives a program no console to make or free: 0 for either value of on, standard output
// unchanged.
int SetConsoleWindow(int on);

// "<computer>\<user>" (as DescribeUser) into buffer. 0 for NULL buffer or size 0 or less (buffer
// untouched) and when the name does not fit (buffer empty); 1 otherwise.
int GetUserNameSam(char* buffer, int size);
int GetUserNameSamW(WChar* buffer, int size);

// Linux has no shutdown-block reasons: 0, as when the system lacks the functions.
int SetShutdownBlockReason(WindowHandle window, const char* text);

// 0: no Windows version. Callers that branch on a version must take 0 as "not Windows"; no version
// test of this system acts on it.
uint16_t GetWindowsVersion();

// The machine's processor architecture code: 0 x86, 5 ARM, 6 IA-64, 9 x64, 12 ARM64, 0xFFFF other.
uint16_t GetNativeArchitecture();

// No desktop composition on Linux: 0, as when the function is missing.
int IsDwmCompositionEnabled();

// No window themes on Linux: 0x80070005 (E_ACCESSDENIED), as when the function is missing.
inline constexpr uint32_t kErrorAccessDeniedHresult = 0x80070005u;
uint32_t SetWindowThemeDyn(WindowHandle window, const WChar* subAppName, const WChar* subIdList);

// The low 32 bits of the size of the memory file (memfd) or regular file behind descriptor
// section; 0 when it is neither or the size cannot be had.
uint32_t GetSectionSize(int section);
