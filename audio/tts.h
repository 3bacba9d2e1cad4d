// The binding of the installation's text-to-speech adapter: a shared library named in the profile
// ([tts] dll) that exports TtsInit, TtsClose, TtsOutput and TtsAudiotype with C linkage.
#pragma once

#include <cstdint>

#include "audio/audio.h"

// The process-wide binding. The slots are NULL while not bound; library is the loaded adapter.
struct TtsAdapterFunctions {
  void* library;
  // Non-zero when the adapter is ready; called once, by TtsAdapterLoad.
  int (*TtsInit)();
  // Called once at the end of every request in which it was bound, before the library goes.
  void (*TtsClose)();
  // Speaks the Latin-1 text (at most 4095 characters) into the existing file at path, replacing
  // its content; non-zero when written.
  int (*TtsOutput)(const char* text, const char* path);
  // The AudioType of the file written (0: a RIFF/WAVE file); only the low 16 bits count.
  AudioType (*TtsAudiotype)();
  // The English text of the last failed binding; empty when TtsInit refused.
  char error[260];
};

// The one binding record of the process.
TtsAdapterFunctions* TtsAdapter();

// Binds the adapter once per process: the profile value [tts] dll (a relative path is completed
// against [main] basedir, and against the program's folder when basedir is empty or relative
// itself; a value of 260 characters or more is none), the existence test, the
// product version in the library's version note (below 3.0 is refused; a library without the
// note is not tested), loading (refused, as a library that cannot be loaded, when the file or its
// folder may be written by others than their owner and group), and the four exports; then calls
// TtsInit.
// Returns 1 when already bound (nothing called), else TtsInit's result (0: refused, error text
// empty), or 0 with the error text set:
//   "TTS error: adapter not specified in config file"
//   "TTS error: adapter '<path>' not found"
//   "TTS error: conflicting product and adapter versions"
//   "TTS error loading adapter"
//   "TTS error: function not found, incompatible adapter" (no slot set; the library stays
//   loaded but unreachable until the process ends)
int TtsAdapterLoad();

// Ends the binding as a request ends: TtsClose when its slot is set, then unloads the library
// when one is held. The slots and the library field are cleared.
void TtsAdapterRelease();
