// A private CUPS scheduler for the printing tests: its own configuration, spool and socket in a
// scratch folder, queues whose device is a capture backend that keeps each job's document and
// title, and a scheduler process that ends with the object (or with the test process).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "testutil.h"

namespace testutil {

class PrivateCups {
 public:
  PrivateCups() = default;
  ~PrivateCups();  // stops the scheduler
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // Why the scheduler cannot run here ("" when it can): no cupsd or lpadmin, not root.
  static std::string Unavailable();

  // Writes the configuration, starts cupsd in the foreground and waits until its socket answers.
  // Points this process's CUPS client at it (cupsSetServer and CUPS_SERVER). false on failure.
  bool Start();

  // A started scheduler with the queues (name, description) added, for a suite's set-up; NULL when
  // it cannot run here (Unavailable) or did not start.
  struct Queue {
    std::string name, description, ppd;
  };
  static std::unique_ptr<PrivateCups> StartWith(const std::vector<Queue>& queues);

  // Adds an enabled queue named name with the description; its jobs are captured. Without a PPD
  // the queue is raw; a PPD gives it media and margins (it should pass PDF on unfiltered:
  // *cupsFilter: "application/pdf 0 -").
  bool AddQueue(const std::string& name, const std::string& description,
                const std::string& ppd = "");

  struct Job {
    int id = 0;
    std::string title;     // the job's title as the backend received it (UTF-8)
    std::string document;  // path of the captured document
  };
  // Waits (up to 20 s) until the job with that id has been captured; id 0 returns at once.
  bool WaitForJob(int id, Job* out);
  // Waits (up to 20 s) until at least count jobs have been captured.
  bool WaitForJobCount(size_t count);
  // The jobs captured so far, in id order.
  std::vector<Job> Jobs() const;

  const std::string& socket() const { return socket_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string socket_;
  std::string socketDir_;  // the socket's own folder when the scratch folder's name is too long
  std::string outDir_;
  pid_t pid_ = -1;
};

// A suite over one private scheduler, started once for the whole suite with Suite::Queues() and
// reached through cups_; every test is skipped where the scheduler cannot run.
template <class Suite>
class PrivateCupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cups_ = PrivateCups::StartWith(Suite::Queues()).release(); }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  void SetUp() override {
    std::string why = PrivateCups::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(cups_, nullptr) << "the private CUPS scheduler did not start";
  }
  static inline PrivateCups* cups_ = nullptr;
};

}  // namespace testutil
