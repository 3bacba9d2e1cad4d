// Test plug-ins for the rasteriser binding, one behaviour per build (FIXTURE_MODE):
//   1 copies the TIFF named by $DOCRASTER_FIXTURE to the target and returns 0,
//   2 returns 7 and writes nothing, 3 returns 0 and writes nothing,
//   4 exports no "docraster" at all.
// Each call is noted in $DOCRASTER_CALLS ("<resolution>\n" appended) when that is set.
#include <cstdio>
#include <cstdlib>

namespace {
void Note(int resolution) {
  if (const char* calls = std::getenv("DOCRASTER_CALLS")) {
    if (std::FILE* f = std::fopen(calls, "a")) {
      std::fprintf(f, "%d\n", resolution);
      std::fclose(f);
    }
  }
}
}  // namespace

#if FIXTURE_MODE == 4
extern "C" int not_docraster(const char*, const char*, int) { return 0; }
#else
extern "C" int docraster(const char* tiffPath, const char* pdfPath, int resolution) {
  (void)pdfPath;
  Note(resolution);
#if FIXTURE_MODE == 1
  const char* source = std::getenv("DOCRASTER_FIXTURE");
  if (!source) return 1;
  std::FILE* in = std::fopen(source, "rb");
  if (!in) return 1;
  std::FILE* out = std::fopen(tiffPath, "wb");
  if (!out) {
    std::fclose(in);
    return 1;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 1;
#elif FIXTURE_MODE == 2
  (void)tiffPath;
  return 7;
#else
  (void)tiffPath;
  return 0;
#endif
}
#endif
