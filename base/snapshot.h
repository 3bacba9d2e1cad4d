// Diagnostic log snapshot: the system's logs and settings packed into one zip archive in the
// temporary folder, for a user to pass on.
#pragma once

// Creates "<temporary folder>KALDERO_Logfile_Snapshot_<yyyy>_<mm>_<dd>_<hh>.<mi>_<ticks>.zip"
// (local time; ticks: the millisecond tick count as 8 lower-case hex digits, counted on while a
// name is taken) exclusively, mode 0600, and packs, in this order (a missing file is absent):
//   "zarn.kdp", "Setup.log"                   from the current folder
//   "audio\<name>"                            every file of audio/ matching "*.log"
//   "spool\mail\outgoing\<name>"              every file of spool/mail/outgoing/
//   "zarn.kdp"                                from the product folder (the log mode's)
//   "log\_comment.txt"                        the comment (not NULL, not empty), every line feed
//                                             as CR LF, from memory
//   "log\<name>"                              every file of log/ in that product folder
// Names match with A-Z folded; only regular files are packed, each opened without following a
// link; left out are files whose names hold a '/' or '\' (no entry may climb out of the folder
// it is extracted to), the key file of protected settings and, with a comment, a "_comment.txt"
// of the log folder. Nothing is created or changed outside the archive, and the current folder stays.
// The archive's full name goes into zipOut, cut to size. 1 when the archive was made; 0 for a
// NULL zipOut, a size of 0 or less, when the archive cannot be created, and when closing it fails
// (it is then deleted).
int CreateLogSnapshot(char* zipOut, int size, const char* comment);
