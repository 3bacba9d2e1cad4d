// What the system says about itself, in the forms the Windows-facing modules ask for: processor
// names, the system's name, host and user, the hypervisor bit, the machine's architecture code,
// and a read-only registry view of the two keys that describe processor and system.
//
// The view: "HARDWARE\DESCRIPTION\System\CentralProcessor\<n>" with the value
// "ProcessorNameString" for each processor of /proc/cpuinfo (its "model name"; where it has none,
// the machine name of uname), and "SOFTWARE\Microsoft\Windows NT\CurrentVersion" with
// "ProductName" (PRETTY_NAME of os-release, else NAME, else the uname system name). The machine
// store keeps precedence: while it holds the key CentralProcessor or CurrentVersion itself
// (planted by an installation or a test), the view of that key is not consulted at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr char kViewProcessorKey[] = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor";
inline constexpr char kViewVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The processor names in processor order (one per logical processor); never empty.
std::vector<std::string> ProcessorNames();

// The system's name from os-release.
std::string SystemProductName();

// The host name's first label, cut to 15 characters (the length of a computer name).
std::string ComputerName();

// The effective user's account name from its passwd entry (never the terminal's login, which a
// CGI program lacks); empty when there is none.
std::string EffectiveUserName();

// Bit 31 of ECX of CPUID leaf 1 (set under a hypervisor); false off x86. A planted bit is
// answered instead while there is one.
bool HypervisorBit();

// Plants the bit HypervisorBit answers with, for tests of what depends on it; nullopt takes the
// processor's own again.
void PlantHypervisorBit(std::optional<bool> bit);

// The Windows processor architecture code of the machine (uname): 0 x86, 5 ARM, 6 IA-64, 9 x64,
// 12 ARM64, 0xFFFF for any other.
uint16_t NativeArchitectureCode();

// The view key that covers path (one of the two above, with A-Z folded), or NULL.
const char* SystemViewRoot(const std::string& path);

// 0 when the view holds the key path (its value name, when not NULL, is looked up too), with its
// type and data; 2 when it does not.
uint32_t SystemViewQuery(const std::string& path, const std::string* name, uint32_t* type,
                         std::string* data);

}  // namespace platform
