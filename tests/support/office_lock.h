// LibreOffice one at a time across the whole suite.
#pragma once

namespace testutil {

// Held around whatever starts LibreOffice: the fax job on an office document, docupload with the
// real fax service, the office documents made at test time. Many first starts of LibreOffice at
// once on a loaded machine take longer than any limit a test can give them, so every such start
// of every test process waits its turn here, while the rest of the suite runs in parallel.
// An exclusive flock on one file of the build tree; nested and concurrent holders within one
// process share it. Waiting counts towards the test's own time limit, which is why the test
// programs with such tests have a long one (tests/CMakeLists.txt).
class OfficeLock {
 public:
  OfficeLock();  // blocks until this process holds the turn
  ~OfficeLock();
  OfficeLock(const OfficeLock&) = delete;
  OfficeLock& operator=(const OfficeLock&) = delete;
};

}  // namespace testutil
