/* The PDF rasteriser plug-in interface of the fax module.
 *
 * A plug-in is a shared library that exports one function with C linkage, "docraster". The fax
 * module looks for it by absolute path only: <program folder>/tools/docraster.so, then
 * <program folder>/docraster.so; a file or folder that others than its owner and group may write
 * is not loaded. It is loaded once and never unloaded.
 *
 * int docraster(const char *tiffPath, const char *pdfPath, int resolution);
 *
 *   tiffPath    the TIFF file to write: the caller has created it, empty, just before the call
 *               (exclusively, so the name is the caller's own); the plug-in replaces it
 *   pdfPath     the PDF document, complete and readable
 *   resolution  the rendering resolution in dots per inch in both directions; the fax module
 *               passes 200
 *
 * Returns 0 only when every page of the PDF was written to tiffPath; any other value is an error
 * code. After 0 the caller reads the pages from tiffPath; after any other value it does not read
 * it. Either way the caller deletes tiffPath (and the PDF) after the call, so nothing the plug-in
 * leaves there outlives the call. The pages are written bilevel, each at its own size at that
 * resolution (an A4 page at 200 dpi is about 1654 x 2339 pixels, as its media box gives it); the
 * fax module fits them onto its 1728 x 2338 fax page afterwards. The file must be complete when
 * the function returns, and tiffPath must be replaced only by a whole file.
 *
 * The plug-in shipped with the system renders through Ghostscript in a child process (no shell,
 * -dSAFER, a private temporary folder, a time limit), so a document that crashes or hangs the
 * renderer cannot take the caller with it; it writes nothing to the caller's standard output or
 * error. Its error codes are the DOCRASTER_* values below. Two environment variables tune it:
 * DOCRASTER_GHOSTSCRIPT (absolute path of the Ghostscript program, default /usr/bin/gs) and
 * DOCRASTER_TIMEOUT (seconds, 1 to 3600, default 120).
 */
#ifndef KALDERO_DOCRASTER_H
#define KALDERO_DOCRASTER_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DOCRASTER_OK = 0,
  DOCRASTER_BAD_ARGUMENT = 1,  /* a NULL path or a resolution outside 1 to 1200 */
  DOCRASTER_NO_DOCUMENT = 2,   /* the PDF cannot be opened as a regular file */
  DOCRASTER_NO_FOLDER = 3,     /* no private temporary folder */
  DOCRASTER_NO_RENDERER = 4,   /* Ghostscript cannot be started */
  DOCRASTER_FAILED = 5,        /* Ghostscript failed or was killed */
  DOCRASTER_TIMED_OUT = 6,     /* Ghostscript did not finish within the time limit */
  DOCRASTER_NO_PAGES = 7,      /* Ghostscript ended without writing a page */
  DOCRASTER_WRITE_FAILED = 8   /* the TIFF could not be written at tiffPath */
};

/* The entry's type, for a caller that binds it at run time. */
typedef int (*docraster_fn)(const char *tiffPath, const char *pdfPath, int resolution);

int docraster(const char *tiffPath, const char *pdfPath, int resolution);

#ifdef __cplusplus
}
#endif

#endif /* KALDERO_DOCRASTER_H */
