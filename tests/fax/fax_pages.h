// Page owners the fax suites share: one page, and a page array as the readers hand it back.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <random>
#include <sys/resource.h>

#include "fax/bmp.h"
#include "testutil.h"

namespace faxtest {

// One page, released at scope end.
struct Page {
  Bmp bmp;
  Page(int w, int h, uint32_t fill = kBmpWhite) { EXPECT_EQ(BmpInit(&bmp, w, h, fill), 1); }
  ~Page() { BmpFree(&bmp); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  void Black(int x, int y) { BmpSetPixel(&bmp, x, y, kBmpBlack); }
};

// A page array handed back by a reader, owned until scope end.
using Pages = BmpPages;

// Fills every pixel with seeded noise, so that no codec can shrink the page much.
inline void FillNoise(Bmp* page, unsigned seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < static_cast<size_t>(page->width) * page->height; ++i) page->pixels[i] = rng();
}

// The result of write in a child process whose files may not grow beyond limit bytes (as on a
// full disk): the writer sees the failure as EFBIG.
inline int UnderFileSizeLimit(rlim_t limit, const std::function<int()>& write) {
  const pid_t pid = testutil::ForkChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
    return write();
  });
  return testutil::WaitChild(pid);
}

}  // namespace faxtest
