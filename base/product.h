// Product registration: the document types of the product's files with their descriptions and
// icons, the default values of the product key under the machine and the current user, the
// machine's environment value "ZARNPATH" with the program folder, and the installed version. The
// values go into the registry store only; nothing is exported into system files. Writes under the
// machine and the classes root need root (base/registry.h).
#pragma once

#include <cstdint>

// The installed version number that "Version" holds: 3.18.
inline constexpr uint32_t kProductRegVersion = 0x00030012;

// The key of the machine's environment values.
inline constexpr char kMachineEnvironmentKey[] =
    "System\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Performs the whole registration in order: reads the machine's "Version"; sets the nine
// document-type values (".kda" "ZARN.Adapter", "ZARN.Adapter" "ZARN Adapter", its "DefaultIcon"
// "<program path>,0", and alike for ".kdd" "ZARN.Dialog" and ".kdp" "ZARN.Profil"); the product
// key's defaults (machine "QORDEX", user "ZARN Client"); "ZARNPATH" = the program's folder with
// its '/'. No step depends on another; when the program's path cannot be had the icons and
// "ZARNPATH" are left out. Returns 0x00030012 when "Version" held it already; else writes it and
// returns that write's 1/0. The last error is that of the last step.
uint32_t RegisterProduct();

// Sets the two product key default values, machine first.
void SetProductRegDefaults();

// Sets the current user's product key default value "ZARN Client" only.
void SetProductRegUserDefault();
