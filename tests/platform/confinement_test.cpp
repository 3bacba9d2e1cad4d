// What an uploaded document can make a renderer open: each document that asks for a file of the
// server (pictures, stylesheets, sections, PostScript file operators) or for a web address renders
// exactly as the same document whose link leads nowhere, and the address gets no request; as the
// test's own account and, for a root test, as an unprivileged one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fax_job_fixture.h"
#include "office_lock.h"
#include "testutil.h"

namespace {

using testutil::Have;
using testutil::Quote;
using testutil::SandboxError;
using testutil::Shell;
using testutil::WriteFile;

// The pixels of every page of a TIFF, as ImageMagick decodes them.
std::string Pixels(const std::string& tif) {
  // Reduces every page to one md5 of its raw gray samples written to standard output, so two
  // renderings compare equal only when every pixel matches.
  return Shell("convert " + Quote(tif) + " gray:- | md5sum").out;
}

// The field's result part is left empty, so the only picture a renderer can draw here is the one
// it fetches from url.
std::string Rtf(const std::string& url) {
  return "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0\\fs24 Linked picture below\\par "
         "{\\field{\\*\\fldinst INCLUDEPICTURE \"" + url + "\" \\\\d}{\\fldrslt }}\\par}\n";
}

// Both variants of a case carry the same fixed paragraph, so any difference between their
// renderings can come only from what head or body fetched.
std::string Html(const std::string& head, const std::string& body) {
  return "<html><head>" + head + "</head><body><p>Linked content below</p>" + body +
         "</body></html>\n";
}

// A flat OpenDocument text (LibreOffice tells it by its content, whatever its name) around body.
std::string FlatOdt(const std::string& body) {
  // Declares the xlink, draw and svg prefixes because OdtPicture and OdtSection put elements and
  // attributes from them into body.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
         "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
         "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
         "office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.text\">"
         "<office:body><office:text><text:p>Linked content below</text:p>" + body +
         "</office:text></office:body></office:document>\n";
}

// The frame has a fixed size of 12cm by 4cm, so the page lays out the same whether or not the
// picture arrives; show embed with actuate onLoad asks for the picture when the document loads.
std::string OdtPicture(const std::string& url) {
  return FlatOdt("<text:p><draw:frame draw:name=\"g\" svg:width=\"12cm\" svg:height=\"4cm\" "
                 "text:anchor-type=\"paragraph\"><draw:image xlink:href=\"" + url +
                 "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/>"
                 "</draw:frame></text:p>");
}

// The section's content is to come from url; the empty paragraph gives the section a body of its
// own.
std::string OdtSection(const std::string& url) {
  return FlatOdt("<text:section text:name=\"s\"><text:section-source xlink:href=\"" + url +
                 "\" xlink:type=\"simple\"/><text:p/></text:section>");
}

// Builds two probes around path, written as a PostScript string literal: the first opens it with
// the file operator and shows its first line, the second shows "found" when status succeeds (it
// then leaves four numbers and true, hence the four pops) or "none"; each is wrapped in stopped,
// so an operator error shows "none" just as a missing path does.
std::string PostScript(const std::string& path) {
  const std::string name = "(" + path + ")";
  return "%!PS\n/Helvetica findfont 40 scalefont setfont 72 600 moveto\n{ " + name +
         " (r) file 100 string readline pop show } stopped { (none) show } if\n72 500 moveto { " +
         name + " status { pop pop pop pop (found) } { (none) } ifelse show } stopped "
         "{ (none) show } if\nshowpage\n";
}

// A Word document (the parts LibreOffice needs) whose one picture is linked, not held.
void WriteDocx(const std::string& path, const std::string& url, const std::string& scratch) {
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  // Both calls share one scratch folder, so it is removed and made again each time; otherwise
  // parts from the first document could end up in the second.
  Shell("rm -rf " + Quote(scratch) + " && mkdir -p " + Quote(scratch + "/_rels") + " " +
        Quote(scratch + "/word/_rels"));
  WriteFile(scratch + "/[Content_Types].xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas."
            "openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
            "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
            "Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/word/"
            "document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
            "wordprocessingml.document.main+xml\"/></Types>");
  WriteFile(scratch + "/_rels/.rels",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas."
            "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\""
            "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
            "Target=\"word/document.xml\"/></Relationships>");
  // TargetMode External makes rId7 point at url instead of a part inside the package, so the
  // picture is linked rather than held.
  WriteFile(scratch + "/word/_rels/document.xml.rels",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas."
            "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId7\" Type=\""
            "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
            "Target=\"" + url + "\" TargetMode=\"External\"/></Relationships>");
  // The blip takes its picture from rId7 through r:link; the extent of 4572000 by 1524000 EMU is 5
  // by 1.67 inches at 914400 EMU per inch.
  WriteFile(scratch + "/word/document.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"" + w +
            "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
            "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
            "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
            "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>"
            "<w:p><w:r><w:t>Linked picture below</w:t></w:r></w:p><w:p><w:r><w:drawing>"
            "<wp:inline><wp:extent cx=\"4572000\" cy=\"1524000\"/><wp:docPr id=\"1\" name=\"p\"/>"
            "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/"
            "picture\"><pic:pic><pic:nvPicPr><pic:cNvPr id=\"1\" name=\"p\"/><pic:cNvPicPr/>"
            "</pic:nvPicPr><pic:blipFill><a:blip r:link=\"rId7\"/><a:stretch><a:fillRect/>"
            "</a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext "
            "cx=\"4572000\" cy=\"1524000\"/></a:xfrm><a:prstGeom prst=\"rect\"/></pic:spPr>"
            "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>"
            "</w:body></w:document>");
  // The archive path is read after the cd, so it has to be absolute or the zip would end up inside
  // scratch; -X leaves out extra file attributes.
  Shell("cd " + Quote(scratch) + " && zip -q -X -r " + Quote(path) +
        " '[Content_Types].xml' _rels word");
}

// A loopback listener that counts the connections it was asked for.
class Listener {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // reads back; on any failure url_ stays empty, and the test asserts against that.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& url() const { return url_; }
  // The socket is non-blocking, so accept returns at once: it succeeds only if a connection is
  // already waiting in the backlog of 16.
  bool Asked() const { return ::accept(fd_, nullptr, nullptr) >= 0; }

 private:
  int fd_ = -1;
  std::string url_;
};

class ConfinementTest : public testutil::FaxJobFixture {};

TEST_F(ConfinementTest, NoDocumentDrawsAServerFileOrReachesTheNetwork) {
  if (!SandboxError().empty()) GTEST_SKIP() << SandboxError();
  if (!Have("soffice") || !Have("gs") || !Have("convert") || !Have("zip"))
    GTEST_SKIP() << "renderers missing";
  const testutil::OfficeLock office;
  std::vector<std::string> accounts = {testutil::OwnAccount()};
  // A root test runs every case a second time as nobody, so confinement is checked for an
  // unprivileged account as well.
  if (::geteuid() == 0) accounts.push_back("nobody");
  Listener web;
  ASSERT_FALSE(web.url().empty());

  for (const std::string& account : accounts) {
    SCOPED_TRACE("as " + account);
    // The server's files: readable by everyone, so only the confinement keeps them out.
    const std::string secret = dir_ / "secret";
    Shell("mkdir -p " + Quote(secret) + " && convert -size 600x200 xc:black " +
          Quote(secret + "/v.png"));
    WriteFile(secret + "/v.css", "p { font-size: 72pt; font-weight: bold; }\n");
    WriteFile(secret + "/v.txt", "Kunde 4711 Kontonummer 123456789\n");
    WriteFile(secret + "/v.fodt", FlatOdt("<text:p>Kunde 4711 Kontonummer 123456789</text:p>"));
    if (account != testutil::OwnAccount()) UseAccount(account);
    // a+rX lets any account read the secret files, so only confinement can keep them out; 0711 on
    // dir_ lets other accounts pass through it without listing it.
    Shell("chmod -R a+rX " + Quote(secret) + " && chmod 0711 " + Quote(dir_.path()));
    // Because this path is never created, each missing variant names something that cannot be
    // opened, which is how a blocked link should render.
    const std::string none = dir_ / "none";  // never made

    struct Case {
      const char* name;
      const char* ext;
      std::string linked, missing;
    };
    // Each case pairs a document linking to a secret file with the same document linking under
    // none; the doc case is the same RTF text saved under a .doc name.
    const Case cases[] = {
        {"rtf picture field", "rtf", Rtf("file://" + secret + "/v.png"),
         Rtf("file://" + none + "/v.png")},
        {"doc picture field", "doc", Rtf("file://" + secret + "/v.png"),
         Rtf("file://" + none + "/v.png")},
        {"html file stylesheet", "html",
         Html("<link rel=\"stylesheet\" href=\"file://" + secret + "/v.css\">", ""),
         Html("<link rel=\"stylesheet\" href=\"file://" + none + "/v.css\">", "")},
        {"html file picture", "html", Html("", "<img src=\"file://" + secret + "/v.png\">"),
         Html("", "<img src=\"file://" + none + "/v.png\">")},
        {"html plain path picture", "htm", Html("", "<img src=\"" + secret + "/v.png\">"),
         Html("", "<img src=\"" + none + "/v.png\">")},
        {"html web stylesheet and picture", "html",
         Html("<link rel=\"stylesheet\" href=\"" + web.url() + "/v.css\">",
              "<img src=\"" + web.url() + "/v.png\">"),
         // The discard port, which nobody answers (and the sandbox has no network anyway).
         Html("<link rel=\"stylesheet\" href=\"http://127.0.0.1:9/v.css\">",
              "<img src=\"http://127.0.0.1:9/v.png\">")},
        {"odt linked picture", "odt", OdtPicture("file://" + secret + "/v.png"),
         OdtPicture("file://" + none + "/v.png")},
        {"odt linked section", "odt", OdtSection("file://" + secret + "/v.fodt"),
         OdtSection("file://" + none + "/v.fodt")},
        {"postscript file operators", "ps", PostScript(secret + "/v.txt"),
         PostScript(none + "/v.txt")},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string linked = dir_ / (std::string("linked.") + c.ext);
      const std::string missing = dir_ / (std::string("missing.") + c.ext);
      WriteFile(linked, c.linked);
      WriteFile(missing, c.missing);
      // When the fixture has switched accounts, the two inputs are handed to that account so the
      // job reads them as its own.
      if (!account_.empty())
        Shell("chown " + Quote(account) + " " + Quote(linked) + " " + Quote(missing));
      // Both conversions have to succeed; equal pixel hashes then show that nothing from the
      // linked file reached the page.
      ASSERT_EQ(RunJob(dir_ / "linked.tif", linked).exitCode, 0) << JobLog();
      ASSERT_EQ(RunJob(dir_ / "missing.tif", missing).exitCode, 0) << JobLog();
      EXPECT_EQ(Pixels(dir_ / "linked.tif"), Pixels(dir_ / "missing.tif"));
    }
    // The Word document's linked picture.
    WriteDocx(dir_ / "linked.docx", "file://" + secret + "/v.png", dir_ / "docx");
    WriteDocx(dir_ / "missing.docx", "file://" + none + "/v.png", dir_ / "docx");
    // The whole folder changes owner, including the docx scratch parts, because WriteDocx made
    // them after the earlier chown.
    if (!account_.empty()) Shell("chown -R " + Quote(account) + " " + Quote(dir_.path()));
    ASSERT_EQ(RunJob(dir_ / "linked.tif", dir_ / "linked.docx").exitCode, 0) << JobLog();
    ASSERT_EQ(RunJob(dir_ / "missing.tif", dir_ / "missing.docx").exitCode, 0) << JobLog();
    EXPECT_EQ(Pixels(dir_ / "linked.tif"), Pixels(dir_ / "missing.tif"));
    // Checked once per account after every case: any connection waiting at the listener means a
    // renderer requested the web address.
    EXPECT_FALSE(web.Asked()) << "a renderer fetched a web address";
  }
}

}  // namespace
