// The speech adapter binding: where the adapter's path comes from, the tests before it is loaded,
// and the exports resolved by name through a constant table.
#include "audio/tts.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "base/files.h"
#include "base/profile.h"
#include "base/strings.h"
#include "platform/library.h"

namespace {

constexpr int kPathSize = 260;
constexpr uint32_t kMinimumProductVersion = 0x30000;  // 3.0

TtsAdapterFunctions g_adapter;

template <auto Slot>
void BindSlot(TtsAdapterFunctions& f, void* address) {
  f.*Slot = reinterpret_cast<std::remove_reference_t<decltype(f.*Slot)>>(address);
}

struct Binding {
  const char* name;
  void (*bind)(TtsAdapterFunctions& f, void* address);
};

constexpr Binding kBindings[] = {
    {"TtsInit", BindSlot<&TtsAdapterFunctions::TtsInit>},
    {"TtsClose", BindSlot<&TtsAdapterFunctions::TtsClose>},
    {"TtsOutput", BindSlot<&TtsAdapterFunctions::TtsOutput>},
    {"TtsAudiotype", BindSlot<&TtsAdapterFunctions::TtsAudiotype>},
};

void ClearSlots() {
  for (const Binding& b : kBindings) b.bind(g_adapter, nullptr);
}

int Fail(const char* text) {
  StrCopyBounded(g_adapter.error, text, sizeof g_adapter.error);
  return 0;
}

// The adapter's path: ProfileGetFilePath, except that a path it would leave relative to the
// current folder (a relative value with no base folder, or one joined to a relative base folder)
// is completed against the program's folder instead (a CGI's current folder can be an upload
// folder). Empty when unset or too long.
void AdapterPath(char (&path)[kPathSize]) {
  path[0] = '\0';
  char raw[4 * kPathSize];
  ProfileGetString("tts", "dll", raw, sizeof raw);
  // The profile's path reader would cut such a value to its buffer and hand out that shorter
  // path, which names another file: a value that does not fit is no path at all.
  if (!raw[0] || std::strlen(raw) >= sizeof path) return;
  std::string relative = raw;
  char base[kPathSize];
  // A value beginning with '\\' is absolute as well: the profile's '\\' separates like '/'.
  if (raw[0] == '/' || raw[0] == '\\' ||
      *ProfileGetString(nullptr, "basedir", base, sizeof base)) {
    ProfileGetFilePath("tts", "dll", path, kPathSize);
    if (!path[0] || path[0] == '/') return;
    relative = path;
    path[0] = '\0';
  }
  char folder[kPathSize];
  if (!GetModuleFolder(nullptr, folder, sizeof folder)) return;
  std::string full = std::string(folder) + relative;
  for (char& c : full)
    if (c == '\\') c = '/';
  if (full.size() < sizeof path) StrCopyBounded(path, full.c_str(), kPathSize);
}

}  // namespace

TtsAdapterFunctions* TtsAdapter() { return &g_adapter; }

int TtsAdapterLoad() {
  if (g_adapter.library) return 1;
  ClearSlots();

  char path[kPathSize];
  AdapterPath(path);
  if (!path[0]) return Fail("TTS error: adapter not specified in config file");
  if (!FileExists(path)) {
    const std::string text = std::string("TTS error: adapter '") + path + "' not found";
    return Fail(text.c_str());  // cut to the field like every text
  }
  uint32_t product = 0;
  if (GetFileVersion(path, nullptr, &product) && product < kMinimumProductVersion)
    return Fail("TTS error: conflicting product and adapter versions");

  // Code that a setting names runs as whoever runs the request: only a file that no account but
  // root and ours can change, in folders nobody else can change either, is loaded.
  g_adapter.library = platform::LoadTrustedLibrary(path);
  if (!g_adapter.library) return Fail("TTS error loading adapter");
  for (const Binding& b : kBindings) {
    void* address = platform::LibrarySymbol(g_adapter.library, b.name);
    if (!address) {
      g_adapter.library = nullptr;  // stays loaded: nothing of it is called again
      ClearSlots();
      return Fail("TTS error: function not found, incompatible adapter");
    }
    b.bind(g_adapter, address);
  }
  return g_adapter.TtsInit();
}

void TtsAdapterRelease() {
  if (g_adapter.TtsClose) g_adapter.TtsClose();
  if (g_adapter.library) platform::FreeLibraryHandle(g_adapter.library);
  g_adapter.library = nullptr;
  ClearSlots();
}
