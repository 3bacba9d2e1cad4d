// The fax job fixture: a private installation folder and the job program run in it.
#include "fax_job_fixture.h"

#include <sys/stat.h>

#include "platform/fax_job.h"

namespace testutil {

std::string OwnAccount() {
  const std::string self = Shell("id -un").out;
  return self.substr(0, self.find('\n'));
}

const std::string& SandboxError() {
  static const std::string* const error = [] {
    platform::FaxServiceConfig config;
    std::string why;
    if (!platform::LoadFaxServiceConfig(std::string(), &config)) why = "no configuration";
    else if (platform::FaxSandboxStarts(config, &why)) why.clear();
    else if (why.empty()) why = "the sandbox does not start";
    return new std::string(why);
  }();
  return *error;
}

void FaxJobFixture::SetUp() {
  Shell("mkdir -p " + Quote(dir_ / "data/KALDERO") + " " + Quote(dir_ / "tmp"));
  if (!SandboxError().empty()) Configure(std::string());
}

void FaxJobFixture::Configure(const std::string& ini) {
  std::string text = ini;
  if (!SandboxError().empty() && ini.find("sandbox") == std::string::npos) {
    const size_t job = text.find("[job]\n");
    if (job == std::string::npos) text.insert(0, "[job]\nsandbox = off\n");
    else text.insert(job + 6, "sandbox = off\n");
  }
  WriteFile(dir_ / "data/KALDERO/faxservice.ini", text);
}

void FaxJobFixture::ConfigureStandIn(const std::string& programs) {
  Configure("[job]\nsandbox = off\nuser = " + OwnAccount() + "\n[programs]\n" + programs);
}

void FaxJobFixture::UseAccount(const std::string& account) {
  account_ = account;
  Shell("chown -R " + Quote(account) + ": " + Quote(dir_.path()) + " && chmod 0711 " +
        Quote(dir_.path()));
}

std::string FaxJobFixture::JobCommand(const std::string& dest, const std::string& file,
                                      int limit) {
  std::string drop;
  if (!account_.empty()) {
    drop = "setpriv --reuid=" + Quote(account_) + " --regid=$(id -g " + Quote(account_) +
           ") --clear-groups ";
  }
  return "PROGRAMDATA=" + Quote(dir_ / "data") + " TMPDIR=" + Quote(dir_ / "tmp") + " " + drop +
         Quote(Program("faxjob")) + " " + Quote(dest) + " " + Quote(file) + " " +
         std::to_string(limit);
}

FaxJobFixture::JobResult FaxJobFixture::RunJob(const std::string& dest, const std::string& file,
                                               int limit) {
  const std::string report = dir_ / "report";
  ::unlink(report.c_str());
  const auto r = Shell(JobCommand(dest, file, limit) + " 3>" + Quote(report) +
                       " </dev/null >/dev/null 2>&1");
  return {r.exitCode, ReadFile(report)};
}

bool FaxJobFixture::HasJobFolder() {
  for (const std::string& name : ListDir(dir_ / "tmp"))
    if (name.rfind("faxjob-", 0) == 0) return true;
  return false;
}

std::string FaxJobFixture::JobLog() { return ReadFile(dir_ / "data/KALDERO/log/faxjob.log"); }

std::string FaxJobFixture::Script(const std::string& name, const std::string& body) {
  const std::string path = dir_ / name;
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace testutil
