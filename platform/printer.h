// Printing through the system's print service (CUPS): a printer found by its queue name or by its
// description, one job per document, pages drawn through cairo into one PDF that is handed to the
// queue only when the whole document is drawn, so an aborted job never prints half a document.
//
// Lengths are PDF points (1/72 inch) with the origin at the paper's top-left corner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The paper of a printer's default media and its unprintable margins.
struct PrinterPaper {
  double width = 0;   // physical width
  double height = 0;  // physical height
  double left = 0;    // unprintable margins
  double top = 0;
  double right = 0;
  double bottom = 0;
  double PrintableWidth() const { return width - left - right; }
};

class Printer {
 public:
  Printer();
  ~Printer();  // cancels a job that was started and not ended
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Connects to the print service and finds the queue whose name is name, else the first queue
  // whose description ("printer-info") equals name (both UTF-8, compared exactly). false with the
  // last error set: 1801 when no queue matches, 1225 when the print service cannot be reached or
  // gives no answer to the lookup, 87 for NULL. Never asks for a password; gives up on a
  // connection after 5 s and on each request that gets no answer after 15 s.
  bool Open(const char* name);

  const PrinterPaper& paper() const { return paper_; }
  const std::string& queueName() const { return queue_; }

  // Creates the print job titled title (UTF-8; cut to IPP's 255 bytes at a character's start).
  // The job's id (above 0), or 0 with the last error set when the queue refuses it.
  int StartDoc(const char* title);

  // Begins and ends a page of the paper's size; false when the drawing failed.
  bool StartPage();
  bool EndPage();

  // Draws a picture of 32-bit pixels (bytes blue, green, red, unused; rows of stride bytes, the
  // first row in memory the bottom one when bottomUp) with its top-left corner at (x, y), scaled
  // by scale, onto the page begun last. What falls outside the paper is cut off. false when there
  // is no page or cairo fails.
  bool DrawPicture(const uint8_t* pixels, int width, int height, size_t stride, bool bottomUp,
                   double x, double y, double scale);

  // Finishes the PDF and sends it to the queue as the job's one document. false (the job is
  // cancelled) when anything fails; the last error is set.
  bool EndDoc();

  // Cancels the job; nothing of it is printed.
  void AbortDoc();

  // The print service's last error text, for logs.
  static const char* LastServiceError();

 private:
  struct State;
  std::unique_ptr<State> state_;
  PrinterPaper paper_;
  std::string queue_;
};

}  // namespace platform
