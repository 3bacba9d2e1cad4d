// Spool URL mapping: the web front end names the spool folders by web paths ("/voice.in/",
// "/fax.out/", ...); the profile says where each folder lies on disk. These functions turn a web
// path into a file path and replace the web paths inside a text by their folders.
#pragma once

// One row of the mapping table: a web path prefix and the profile value that holds its folder.
struct SpoolUrlMapping {
  const char* urlPrefix;  // NULL ends the table
  const char* section;
  const char* key;
};

// The eight rows in their fixed order, ended by a row whose urlPrefix is NULL.
extern const SpoolUrlMapping kSpoolUrlMappings[];

// The file path of the web path url in out (outSize characters): the folder of the first row
// whose prefix begins url (A-Z folded), read with ProfileGetFilePath (a missing key is added
// empty to the profile), followed by the rest of url as it stands, joined with one '/' when the
// folder does not end with a separator ('/' or '\'); an empty rest gives the folder alone.
// Returns out, or NULL:
// - url or out NULL, or no row matches (nothing logged);
// - the folder is not configured ("error: <section>/<key> not specified");
// - the rest holds a ".." segment (between '/' or '\'), begins with a separator, or holds ':' or
//   a control byte, so that it could leave the folder ("error: refused web path <url>");
// - the folder, or the whole path, does not fit into out ("error: path for web path <url> too
//   long").
// out is the empty text after every failure once it has been checked.
char* MapSpoolUrlToPath(char* out, int outSize, const char* url);

// Replaces, in place, every occurrence of every prefix in text (a terminated text in a buffer of
// size characters; the search distinguishes case) by its folder, joined to the path behind it as
// MapSpoolUrlToPath joins them. Inside a text a path ends at a line end (CR or LF), a blank or
// the text's end. Each row's folder is read once per call (into 260 characters); the search goes
// on behind the inserted folder, so a folder holding its own prefix is not replaced again. These
// occurrences stay as they stand and are logged:
// - the folder is not configured ("error: <section>/<key> not specified") or too long ("error:
//   <section>/<key> too long to replace <prefix> in text");
// - the path holds a ".." segment ("error: refused web path <path>"; the search goes on behind
//   the whole path);
// - the replacement would not fit into size ("error: no room to replace <prefix> in text"), so
//   the text is never cut.
// 1 when at least one occurrence was replaced; 0 otherwise, for NULL text, size 0 or less, and
// for a buffer that holds no terminator within size.
int ReplaceSpoolUrls(char* text, int size);
