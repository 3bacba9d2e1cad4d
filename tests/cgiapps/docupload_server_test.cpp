// docupload behind a real web server: our own lighttpd instance with mod_cgi on a loopback port,
// the form fields set by mod_setenv, and curl as the browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "documents.h"
#include "fax_job_fixture.h"
#include "testutil.h"

using testutil::Have;
using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// A free loopback port (the kernel's choice, released again for the server).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class Server {
 public:
  explicit Server(const std::string& config) : config_(config) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", config_.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  std::string config_;
  pid_t pid_ = -1;
};

TEST(DocuploadServer, TheServerTurnsTheAnswersIntoHttp) {
  if (!Have("curl") || ::access("/usr/sbin/lighttpd", X_OK) != 0 || !Have("gs"))
    GTEST_SKIP() << "lighttpd, curl or Ghostscript missing";
  TempDir dir;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Shell("mkdir -p " + Quote(dir / "www") + " " + Quote(dir / "cgi") + " " + Quote(dir / "data") +
        " " + Quote(dir / "tmp") + " " + Quote(dir / "out"));
  // Where the renderers' sandbox cannot start here, the fax service renders without it.
  if (!testutil::SandboxError().empty()) {
    Shell("mkdir -p " + Quote(dir / "data/KALDERO"));
    WriteFile(dir / "data/KALDERO/faxservice.ini", "[job]\nsandbox = off\n");
  }
  // The programs as an installation puts them: docupload and its job program in one folder.
  Shell("cp " + Quote(testutil::Program("docupload")) + " " + Quote(testutil::Program("faxjob")) +
        " " + Quote(dir / "cgi"));
  const std::string doc = testdocs::Document("pdf");
  ASSERT_FALSE(doc.empty());
  // The web server gives a CGI no PATH, HOME or LANG of its own; the form fields come from
  // mod_setenv, one set per URL.
  const std::string common = "\"PROGRAMDATA\" => \"" + dir / "data" + "\", \"TMPDIR\" => \"" +
                             dir / "tmp" + "\"";
  const std::string config =
      "server.document-root = \"" + dir / "www" + "\"\n"
      "server.port = " + std::to_string(port) + "\n"
      "server.bind = \"127.0.0.1\"\n"
      "server.pid-file = \"" + dir / "lighttpd.pid" + "\"\n"
      "server.errorlog = \"" + dir / "error.log" + "\"\n"
      "server.modules = (\"mod_alias\", \"mod_setenv\", \"mod_cgi\")\n"
      "alias.url = (\"/cgi-bin/\" => \"" + dir / "cgi/" + "\")\n"
      "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = (\"\" => \"\") }\n"
      "$HTTP[\"querystring\"] =~ \"^redirect\" { setenv.add-environment = (\"file\" => \"" + doc +
      "\", \"dest\" => \"" + dir / "out/a.tif" + "\", \"redir\" => \"/fax/fertig.html\", " + common + ") }\n"
      "$HTTP[\"querystring\"] =~ \"^page\" { setenv.add-environment = (\"file\" => \"" + doc +
      "\", \"dest\" => \"" + dir / "out/b.tif" + "\", " + common + ") }\n"
      "$HTTP[\"querystring\"] =~ \"^nofile\" { setenv.add-environment = (\"dest\" => \"" +
      dir / "out/c.tif" + "\", " + common + ") }\n";
  WriteFile(dir / "lighttpd.conf", config);
  ASSERT_EQ(Shell("/usr/sbin/lighttpd -tt -f " + Quote(dir / "lighttpd.conf") + " 2>&1").exitCode, 0);
  Server server(dir / "lighttpd.conf");
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/docupload";
  // Wait until the server listens.
  for (int i = 0; i < 1200 && Shell("curl -s -o /dev/null " + Quote(base + "?nofile")).exitCode != 0; ++i)
    ::usleep(50000);

  // Header names as curl shows them, lower-cased: the server may keep the CGI's spelling.
  const std::string curl = "curl -s -D - -o " + Quote(dir / "body") + " --max-time 90 ";
  const auto get = [&](const std::string& url) {
    auto r = Shell(curl + Quote(url) + " | tr A-Z a-z");
    return r;
  };
  const auto redirect = get(base + "?redirect&id=5");
  EXPECT_NE(redirect.out.find("http/1.1 302"), std::string::npos) << redirect.out << ReadFile(dir / "error.log");
  EXPECT_NE(redirect.out.find("\r\nlocation: /fax/fertig.html?redirect&id=5&pages=3\r\n"),
            std::string::npos)
      << redirect.out;

  const auto page = get(base + "?page");
  EXPECT_NE(page.out.find("http/1.1 200 ok\r\n"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("\r\ncontent-type: text/html\r\n"), std::string::npos) << page.out;
  EXPECT_EQ(ReadFile(dir / "body"),
            "<center>\r\n<h4>Upload erfolgreich</h4>\r\n"
            "<a href='javascript:history.back();'>Zur\xFC" "ck</a>\r\n</center>\r\n");

  const auto error = get(base + "?nofile");
  EXPECT_NE(error.out.find("http/1.1 500 internal server error\r\n"), std::string::npos) << error.out;
  EXPECT_NE(ReadFile(dir / "body").find("<h4>Systemfehler: Parameter 'file' fehlt</h4>"),
            std::string::npos);
  for (const char* name : {"a.sff", "a.pdf", "a.png", "a.tif", "b.sff"})
    EXPECT_TRUE(testutil::Exists(dir / ("out/" + std::string(name)))) << name;
}

}  // namespace
