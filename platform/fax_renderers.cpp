// The fax service's document types and renderer commands: a constant built-in table, the
// installation's configuration file on top of it, and the argument vectors the job runs.
#include "platform/fax_renderers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/ini.h"

namespace platform {
namespace {

struct RendererName {
  FaxRenderer renderer;
  const char* name;
};

constexpr RendererName kRendererNames[] = {
    {FaxRenderer::kNone, "none"},
    {FaxRenderer::kGhostscript, "ghostscript"},
    {FaxRenderer::kLibreOffice, "libreoffice"},
    {FaxRenderer::kImageMagick, "imagemagick"},
};

struct BuiltInType {
  const char* extension;
  FaxRenderer renderer;
};

constexpr BuiltInType kBuiltInTypes[] = {
    {"pdf", FaxRenderer::kGhostscript},  {"ps", FaxRenderer::kGhostscript},
    {"eps", FaxRenderer::kGhostscript},
    // text documents
    {"txt", FaxRenderer::kLibreOffice},  {"rtf", FaxRenderer::kLibreOffice},
    {"doc", FaxRenderer::kLibreOffice},  {"docx", FaxRenderer::kLibreOffice},
    {"dot", FaxRenderer::kLibreOffice},  {"dotx", FaxRenderer::kLibreOffice},
    {"odt", FaxRenderer::kLibreOffice},  {"ott", FaxRenderer::kLibreOffice},
    {"wpd", FaxRenderer::kLibreOffice},  {"htm", FaxRenderer::kLibreOffice},
    {"html", FaxRenderer::kLibreOffice},
    // spreadsheets
    {"xls", FaxRenderer::kLibreOffice},  {"xlsx", FaxRenderer::kLibreOffice},
    {"ods", FaxRenderer::kLibreOffice},  {"csv", FaxRenderer::kLibreOffice},
    // presentations
    {"ppt", FaxRenderer::kLibreOffice},  {"pptx", FaxRenderer::kLibreOffice},
    {"pps", FaxRenderer::kLibreOffice},  {"ppsx", FaxRenderer::kLibreOffice},
    {"odp", FaxRenderer::kLibreOffice},
    // pictures
    {"png", FaxRenderer::kImageMagick},  {"jpg", FaxRenderer::kImageMagick},
    {"jpeg", FaxRenderer::kImageMagick}, {"tif", FaxRenderer::kImageMagick},
    {"tiff", FaxRenderer::kImageMagick}, {"gif", FaxRenderer::kImageMagick},
    {"bmp", FaxRenderer::kImageMagick},
};

constexpr char kDefaultGhostscript[] = "/usr/bin/gs";
constexpr char kDefaultLibreOffice[] = "/usr/lib/libreoffice/program/soffice";
constexpr char kDefaultImageMagick[] = "/usr/bin/convert";
constexpr char kDefaultBubblewrap[] = "/usr/bin/bwrap";

// The system's program folders, shown read-only as they are (a link stays a link).
constexpr const char* kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                                          "/libx32"};
// The entries of /etc the renderers read: the loader, fonts, the alternatives the programs are
// reached through, and the renderers' own configuration (ImageMagick's policy among it).
constexpr const char* kEtcEntries[] = {
    "/etc/ld.so.cache",    "/etc/ld.so.conf",  "/etc/ld.so.conf.d", "/etc/fonts",
    "/etc/alternatives",   "/etc/ghostscript", "/etc/ImageMagick-6", "/etc/ImageMagick-7",
    "/etc/libreoffice",    "/etc/papersize",   "/etc/localtime"};

std::string LowerAZ(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool Executable(const std::string& path) {
  struct stat st;
  return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A file URL for LibreOffice's -env:UserInstallation: every byte outside the unreserved set and
// '/' is percent-encoded.
std::string FileUrl(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// Ghostscript reads a '%' in its output file name as the start of a page number format: every
// '%' of the path is doubled so that it names that very file.
std::string GhostscriptOutputName(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

const char* FaxRendererName(FaxRenderer renderer) {
  for (const RendererName& r : kRendererNames)
    if (r.renderer == renderer) return r.name;
  return "none";
}

bool FaxRendererFromName(const std::string& name, FaxRenderer* out) {
  const std::string lower = LowerAZ(name);
  for (const RendererName& r : kRendererNames) {
    if (lower == r.name) {
      *out = r.renderer;
      return true;
    }
  }
  return false;
}

std::string FaxServiceConfigPath() {
  char folder[PATH_MAX];
  const uint32_t n = ApplicationDataFolder(kAppDataCommon, folder, sizeof folder);
  if (n == 0 || n >= sizeof folder) return std::string();
  std::string path(folder, n);
  if (path.back() != '/') path += '/';
  return path + kProductFolderName + "faxservice.ini";
}

bool LoadFaxServiceConfig(const std::string& path, FaxServiceConfig* out) {
  FaxServiceConfig config;
  for (const BuiltInType& t : kBuiltInTypes) config.types[t.extension] = t.renderer;
  config.ghostscript = kDefaultGhostscript;
  config.libreoffice = kDefaultLibreOffice;
  config.imagemagick = kDefaultImageMagick;
  config.bubblewrap = kDefaultBubblewrap;

  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    if (!path.empty() && errno != ENOENT) return false;
    *out = std::move(config);
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (::access(path.c_str(), R_OK) != 0) return false;

  std::vector<std::string> keys;
  if (IniGetKeys(path.c_str(), "types", &keys)) {
    for (const std::string& key : keys) {
      std::string value;
      FaxRenderer renderer;
      if (!IniGetValue(path.c_str(), "types", key.c_str(), &value) ||
          !FaxRendererFromName(value, &renderer)) {
        errno = EINVAL;
        return false;
      }
      std::string extension = LowerAZ(key);
      if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
      config.types[extension] = renderer;
    }
  } else if (errno != ENOENT) {
    return false;
  }

  struct Program {
    const char* key;
    std::string* value;
  };
  const Program programs[] = {{"ghostscript", &config.ghostscript},
                              {"libreoffice", &config.libreoffice},
                              {"imagemagick", &config.imagemagick},
                              {"bubblewrap", &config.bubblewrap}};
  for (const Program& p : programs) {
    std::string value;
    if (!IniGetValue(path.c_str(), "programs", p.key, &value)) {
      if (errno != ENOENT) return false;
      continue;
    }
    if (value.empty() || value[0] != '/') {
      errno = EINVAL;
      return false;
    }
    *p.value = value;
  }

  struct Number {
    const char* key;
    uint32_t low, high;
    uint32_t* value;
  };
  const Number numbers[] = {
      {"timelimit", 1, kFaxMaxTimeLimit, &config.timeLimitSeconds},
      {"memorylimit", 1, kFaxMaxMemoryLimitMb, &config.memoryLimitMb},
      {"maxpages", 1, kFaxMaxPages, &config.maxPages},
      {"folderlimit", 1, kFaxDefaultFolderLimitMb, &config.folderLimitMb},
  };
  for (const Number& n : numbers) {
    std::string text;
    if (!IniGetValue(path.c_str(), "job", n.key, &text)) {
      if (errno != ENOENT) return false;
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 ||
        v < n.low || v > n.high) {
      errno = EINVAL;
      return false;
    }
    *n.value = static_cast<uint32_t>(v);
  }
  std::string user;
  if (IniGetValue(path.c_str(), "job", "user", &user)) {
    if (user.empty()) {
      errno = EINVAL;
      return false;
    }
    config.user = user;
  } else if (errno != ENOENT) {
    return false;
  }
  std::string sandbox;
  if (IniGetValue(path.c_str(), "job", "sandbox", &sandbox)) {
    sandbox = LowerAZ(sandbox);
    if (sandbox != "on" && sandbox != "off") {
      errno = EINVAL;
      return false;
    }
    config.sandbox = sandbox == "on";
  } else if (errno != ENOENT) {
    return false;
  }
  *out = std::move(config);
  return true;
}

FaxRenderer FaxRendererForPath(const FaxServiceConfig& config, const char* path) {
  if (!path) return FaxRenderer::kNone;
  const std::string p = path;
  const size_t slash = p.find_last_of('/');
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return FaxRenderer::kNone;
  const auto it = config.types.find(LowerAZ(name.substr(dot + 1)));
  return it == config.types.end() ? FaxRenderer::kNone : it->second;
}

bool FaxRendererInstalled(const FaxServiceConfig& config, FaxRenderer renderer) {
  switch (renderer) {
    case FaxRenderer::kGhostscript: return Executable(config.ghostscript);
    case FaxRenderer::kLibreOffice:
      return Executable(config.libreoffice) && Executable(config.ghostscript);
    case FaxRenderer::kImageMagick: return Executable(config.imagemagick);
    case FaxRenderer::kNone: break;
  }
  return false;
}

std::vector<std::string> GhostscriptArgs(const FaxServiceConfig& config, const std::string& input,
                                         const std::string& outputTiff) {
  // The paper is fixed to the fax page and every page is scaled to fit it, so a Letter or Legal
  // page shrinks onto A4 instead of being cut.
  std::vector<std::string> args = {
      config.ghostscript,
      "-dSAFER",
      "-q",
      "-dBATCH",
      "-dNOPAUSE",
      "-sDEVICE=tiffg4",
      "-r" + std::to_string(kFaxDpiX) + "x" + std::to_string(kFaxDpiY),
      "-g" + std::to_string(kFaxPageWidth) + "x" + std::to_string(kFaxPageHeight),
      "-dFIXEDMEDIA",
      "-dFitPage",
      "-sOutputFile=" + GhostscriptOutputName(outputTiff)};
  if (config.maxPages) args.push_back("-dLastPage=" + std::to_string(config.maxPages + 1ull));
  args.push_back("-f");
  args.push_back(input);
  return args;
}

std::vector<std::string> LibreOfficeArgs(const FaxServiceConfig& config, const std::string& input,
                                         const std::string& outDir,
                                         const std::string& profileDir,
                                         const std::string& inFilter) {
  std::vector<std::string> args = {config.libreoffice,
                                   "-env:UserInstallation=" + FileUrl(profileDir),
                                   "--headless",
                                   "--invisible",
                                   "--nologo",
                                   "--norestore",
                                   "--nodefault",
                                   "--nolockcheck"};
  if (!inFilter.empty()) args.push_back("--infilter=" + inFilter);
  for (const char* a : {"--convert-to", "pdf", "--outdir"}) args.push_back(a);
  args.push_back(outDir);
  args.push_back(input);
  return args;
}

const char* LibreOfficeProfileSettings() {
  // Documents in the job's folder are not in a trusted location, so every link they hold to a
  // resource outside them is blocked.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\">"
         "<prop oor:name=\"BlockUntrustedRefererLinks\" oor:op=\"fuse\">"
         "<value>true</value></prop></item>\n"
         "</oor:items>\n";
}

std::vector<std::string> ImageMagickArgs(const FaxServiceConfig& config, const std::string& input,
                                         const std::string& outputTiff) {
  // Fit into the page box, measured in square pixels (the page is taller in those, since its rows
  // are closer than its columns), then squeeze the rows to 196 per inch and centre on white.
  const int squareHeight = kFaxPageHeight * kFaxDpiX / kFaxDpiY;
  const std::string squeeze = std::to_string(kFaxDpiY * 100.0 / kFaxDpiX);
  // A frame range after the name reads only the frames in it.
  const std::string frames =
      config.maxPages ? "[0-" + std::to_string(config.maxPages) + "]" : std::string();
  return {config.imagemagick,
          input + frames,
          "-background",
          "white",
          "-alpha",
          "remove",
          "-alpha",
          "off",
          "-resize",
          std::to_string(kFaxPageWidth) + "x" + std::to_string(squareHeight),
          "-resize",
          "100%x" + squeeze + "%!",
          "-gravity",
          "center",
          "-extent",
          std::to_string(kFaxPageWidth) + "x" + std::to_string(kFaxPageHeight),
          "+repage",
          "-colorspace",
          "Gray",
          "-monochrome",
          "-units",
          "PixelsPerInch",
          "-density",
          std::to_string(kFaxDpiX) + "x" + std::to_string(kFaxDpiY),
          "-compress",
          "Group4",
          "TIFF:" + outputTiff};
}

std::vector<std::string> SandboxArgs(const FaxServiceConfig& config, const std::string& jobFolder,
                                     int filterFd) {
  // --unshare-all alone only tries a user namespace, and bubblewrap takes --disable-userns only
  // with one it must make.
  std::vector<std::string> args = {config.bubblewrap, "--unshare-all", "--unshare-user",
                                   "--disable-userns", "--new-session", "--die-with-parent"};
  const auto add = [&args](std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
  };
  for (const char* folder : kSystemFolders) {
    struct stat st;
    if (::lstat(folder, &st) != 0) continue;
    char target[PATH_MAX];
    const ssize_t n = S_ISLNK(st.st_mode) ? ::readlink(folder, target, sizeof target - 1) : -1;
    if (n > 0) {
      add({"--symlink", std::string(target, static_cast<size_t>(n)), folder});
    } else if (S_ISDIR(st.st_mode)) {
      add({"--ro-bind", folder, folder});
    }
  }
  for (const char* entry : kEtcEntries) add({"--ro-bind-try", entry, entry});
  add({"--proc", "/proc", "--dev", "/dev", "--bind", jobFolder, kFaxSandboxJobFolder, "--bind",
       jobFolder + "/tmp", "/tmp"});
  // A configured program outside the system's folders is shown with its folder (a program in
  // "/" only by itself), after the private /tmp, which would hide one below /tmp.
  for (const std::string* program :
       {&config.ghostscript, &config.libreoffice, &config.imagemagick}) {
    const size_t slash = program->find_last_of('/');
    const std::string folder = slash == 0 ? *program : program->substr(0, slash);
    add({"--ro-bind-try", folder, folder});
  }
  // /dev/shm is otherwise a folder of the /dev tmpfs, as large as that. The remounts come after
  // every bind, since a bind onto a read-only / fails; each covers one mount only, so the binds,
  // /proc and the new /dev/shm keep their own modes.
  add({"--size", std::to_string(kFaxSandboxShmBytes), "--tmpfs", "/dev/shm", "--remount-ro", "/dev",
       "--remount-ro", "/"});
  if (filterFd >= 0) add({"--seccomp", std::to_string(filterFd)});
  add({"--chdir", kFaxSandboxJobFolder, "--"});
  return args;
}

}  // namespace platform
