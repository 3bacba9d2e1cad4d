// Product registration into the registry store.
#include "base/product.h"

#include <string>

#include "base/files.h"
#include "base/registry.h"
#include "platform/module_path.h"

namespace {

constexpr int kPathSize = 260;

// A value written as the default of key under the classes root; a NULL value takes the icon text
// "<program path>,0" instead and is skipped when the program's path cannot be had.
struct DocumentType {
  const char* key;
  const char* value;  // NULL: the icon text
};

// Three entries per type: the extension names the type, the type names its description, and the
// type's DefaultIcon gets the icon text.
constexpr DocumentType kDocumentTypes[] = {
    {".kda", "ZARN.Adapter"}, {"ZARN.Adapter", "ZARN Adapter"}, {"ZARN.Adapter\\DefaultIcon", nullptr},
    {".kdd", "ZARN.Dialog"},  {"ZARN.Dialog", "ZARN Dialog"},   {"ZARN.Dialog\\DefaultIcon", nullptr},
    {".kdp", "ZARN.Profil"},  {"ZARN.Profil", "ZARN Profil"},   {"ZARN.Profil\\DefaultIcon", nullptr},
};

}  // namespace

void SetProductRegDefaults() {
  RegistrySetDefault(HKEY_LOCAL_MACHINE, kProductRegKey, "QORDEX");
  SetProductRegUserDefault();
}

void SetProductRegUserDefault() { RegistrySetDefault(HKEY_CURRENT_USER, kProductRegKey, "ZARN Client"); }

uint32_t RegisterProduct() {
  uint8_t bytes[4] = {};
  RegistryReadValue(HKEY_LOCAL_MACHINE, kProductRegKey, "Version", bytes, sizeof bytes, nullptr);
  // The four bytes are read little-endian; a value that cannot be read leaves them zero, so
  // version differs from kProductRegVersion and the write below runs.
  const uint32_t version = static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
                           static_cast<uint32_t>(bytes[3]) << 24;
  char path[kPathSize];
  const uint32_t n = platform::ExecutablePath(path, kPathSize);
  // A length of kPathSize or more means a cut path, which leaves out the icons and "ZARNPATH".
  const bool havePath = n > 0 && n < static_cast<uint32_t>(kPathSize);
  const std::string icon = havePath ? std::string(path) + ",0" : std::string();
  for (const DocumentType& type : kDocumentTypes) {
    if (type.value)
      RegistrySetDefault(HKEY_CLASSES_ROOT, type.key, type.value);
    else if (havePath)
      RegistrySetDefault(HKEY_CLASSES_ROOT, type.key, icon.c_str());
  }
  SetProductRegDefaults();
  char folder[kPathSize];
  if (havePath && GetModuleFolder(nullptr, folder, kPathSize))
    RegistryWriteValue(HKEY_LOCAL_MACHINE, kMachineEnvironmentKey, "ZARNPATH", folder, -1, REG_SZ);
  if (version == kProductRegVersion) return version;
  // Stored in the same little-endian order that the read above assembles.
  const uint8_t value[4] = {static_cast<uint8_t>(kProductRegVersion),
                           static_cast<uint8_t>(kProductRegVersion >> 8),
                           static_cast<uint8_t>(kProductRegVersion >> 16),
                           static_cast<uint8_t>(kProductRegVersion >> 24)};
  // Returns the write's result, not the version number.
  return static_cast<uint32_t>(RegistryWriteValue(HKEY_LOCAL_MACHINE, kProductRegKey, "Version",
                                                  value, sizeof value, REG_DWORD));
}
