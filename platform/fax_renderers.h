// The fax service's table of document types: which renderer turns a document of a file name
// extension into fax pages, where each renderer's program lies, and the job time limit. Built-in
// defaults, extended or overridden by the installation's configuration file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

// How a document becomes a TIFF fax file.
enum class FaxRenderer {
  kNone,         // no renderer: the type is refused
  kGhostscript,  // PDF and PostScript: Ghostscript's tiffg4 device
  kLibreOffice,  // office and text documents: LibreOffice to PDF, then Ghostscript
  kImageMagick,  // pictures: ImageMagick straight to a Group 4 TIFF
};

// The renderer's name in the configuration file ("ghostscript", "libreoffice", "imagemagick",
// "none"), and back; false for an unknown name.
const char* FaxRendererName(FaxRenderer renderer);
bool FaxRendererFromName(const std::string& name, FaxRenderer* out);

// The default job time limit in seconds; well under the 60 s a request waits, so that the request
// has time left to convert the pages.
inline constexpr uint32_t kFaxDefaultTimeLimit = 40;
inline constexpr uint32_t kFaxMaxTimeLimit = 600;
// The renderers' memory (RLIMIT_DATA) in MiB by default: LibreOffice starts in about 200 MiB and
// a large office document takes several times that; a PostScript that only allocates stops here.
inline constexpr uint32_t kFaxDefaultMemoryLimitMb = 1024;
inline constexpr uint32_t kFaxMaxMemoryLimitMb = 1u << 20;
// The largest file a renderer may write (RLIMIT_FSIZE).
inline constexpr uint64_t kFaxRendererFileLimit = 1ull << 30;
// The most a job folder may hold while its renderers run, in MiB: by default as much as one file
// (RLIMIT_FSIZE bounds each file, not how many there are); [job] folderlimit lowers it.
inline constexpr uint32_t kFaxDefaultFolderLimitMb = kFaxRendererFileLimit >> 20;
// The tasks (processes and threads) a renderer may add to those its account runs when it starts
// (RLIMIT_NPROC): LibreOffice converting a document in the sandbox peaks at about 20 of them on 8
// cores, bubblewrap's own included; its thread pools, like ImageMagick's, grow with the cores.
inline constexpr uint32_t kFaxRendererTaskAllowance = 256;
// The size of the sandbox's /dev/shm, where the renderers keep shared memory.
inline constexpr uint64_t kFaxSandboxShmBytes = 64ull << 20;
inline constexpr uint32_t kFaxMaxPages = 1000000;

struct FaxServiceConfig {
  std::map<std::string, FaxRenderer> types;  // lower-case extension -> renderer
  std::string ghostscript;                   // absolute program paths
  std::string libreoffice;
  std::string imagemagick;
  std::string bubblewrap;                    // the sandbox every renderer runs in
  uint32_t timeLimitSeconds = kFaxDefaultTimeLimit;
  std::string user = "nobody";  // the renderers' account when the job runs as root
  uint32_t memoryLimitMb = kFaxDefaultMemoryLimitMb;
  bool sandbox = true;
  uint32_t maxPages = 0;  // 0: no limit
  uint32_t folderLimitMb = kFaxDefaultFolderLimitMb;
};

// The configuration file: "faxservice.ini" in the common product folder
// (<common application data folder>/KALDERO/); "" when that folder cannot be had.
std::string FaxServiceConfigPath();

// The built-in table and program paths, then the file's sections on top of them:
//   [types]     <extension> = ghostscript | libreoffice | imagemagick | none
//   [programs]  ghostscript = <path>, libreoffice = <path>, imagemagick = <path>,
//               bubblewrap = <path>
//   [job]       timelimit = <seconds, 1 to 600>, user = <account name>,
//               memorylimit = <MiB, 1 to 1048576>, sandbox = on | off,
//               maxpages = <1 to 1000000>, folderlimit = <MiB, 1 to 1024>
// A missing file gives the built-in configuration. False (errno set) when the file exists but
// cannot be read, or holds a renderer name, program path (not absolute) or [job] value that is not
// valid: a broken configuration is an error, never silently half applied.
bool LoadFaxServiceConfig(const std::string& path, FaxServiceConfig* out);

// The renderer for a document path: chosen by the extension of its file name (behind the last
// '/'), case-insensitive; kNone for a name without an extension or one the table does not hold.
FaxRenderer FaxRendererForPath(const FaxServiceConfig& config, const char* path);

// Whether every program the renderer runs is installed (an executable regular file); false for
// kNone. LibreOffice needs Ghostscript as well, for its PDF.
bool FaxRendererInstalled(const FaxServiceConfig& config, FaxRenderer renderer);

// The page geometry every renderer produces: A4 at fine resolution, 1728 pixels across.
inline constexpr int kFaxPageWidth = 1728;
inline constexpr int kFaxPageHeight = 2292;  // 297 mm at 196 lines per inch
inline constexpr int kFaxDpiX = 204;
inline constexpr int kFaxDpiY = 196;

// The argument vectors of the renderers (argv[0] is the program's absolute path). The job runs
// them in its own folder and passes names relative to it.
// With maxPages set it renders one page more than that at most, so a longer document is told by
// its page count without rendering all of it.
std::vector<std::string> GhostscriptArgs(const FaxServiceConfig& config, const std::string& input,
                                         const std::string& outputTiff);
// LibreOffice writes <outDir>/<input's name with ".pdf">; profileDir is its throw-away user
// profile; inFilter, when not empty, is the import filter it must read the input with.
std::vector<std::string> LibreOfficeArgs(const FaxServiceConfig& config, const std::string& input,
                                         const std::string& outDir, const std::string& profileDir,
                                         const std::string& inFilter = std::string());
// The import filter for a plain text document that is not UTF-8: Windows-1252, the code page of
// the texts Windows programs write (LibreOffice would read such a file as UTF-8 and lose every
// umlaut).
inline constexpr char kLibreOfficeWindows1252Text[] = "Text (encoded):MS_1252,CRLF,,";
// The settings file of LibreOffice's throw-away profile, written as
// <profileDir>/user/registrymodifications.xcu before it starts: links from the document to
// pictures outside it (a local file:// or /path, an http URL) are not followed, so that an
// uploaded document cannot draw the server's own files into the fax it is turned into.
const char* LibreOfficeProfileSettings();
// With maxPages set it reads one frame more than that at most.
std::vector<std::string> ImageMagickArgs(const FaxServiceConfig& config, const std::string& input,
                                         const std::string& outputTiff);

// Where a sandboxed renderer sees its job folder (its current folder).
inline constexpr char kFaxSandboxJobFolder[] = "/job";

// The sandbox command that goes in front of a renderer's argument vector (ending with "--"):
// bubblewrap with read-only views of the system's program folders, of the /etc entries the
// renderers read (loader cache, fonts, alternatives, their own configuration) and of the folder
// of every configured program; jobFolder at kFaxSandboxJobFolder as the only folder it can write,
// its tmp/ as the sandbox's /tmp, and a /dev/shm of kFaxSandboxShmBytes; the sandbox's own / and
// /dev read-only; no network and no view of other processes (new user, pid, net, ipc, uts
// namespaces), no user namespace of its own inside, a new session, and an end with the job
// (--die-with-parent). filterFd is the descriptor of the system call filter that bubblewrap
// loads before it starts the renderer (BuildRendererFilter), -1 for none.
std::vector<std::string> SandboxArgs(const FaxServiceConfig& config, const std::string& jobFolder,
                                     int filterFd);

}  // namespace platform
