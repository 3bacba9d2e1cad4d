// The two fonts the fax pages are drawn with, as the tests expect them: the report's text and the
// headline stamped on sent pages.
#pragma once

#include "platform/draw_context.h"

namespace testutil {

inline platform::FontSpec ReportFont() {
  platform::FontSpec spec;
  spec.height = -40;
  spec.weight = 500;
  spec.quality = platform::kQualityDraft;
  spec.pitchAndFamily = 0x22;
  spec.face = "Arial";
  return spec;
}

inline platform::FontSpec HeadlineFont() {
  platform::FontSpec spec;
  spec.height = -32;
  spec.weight = 700;
  spec.quality = platform::kQualityAntialiased;
  spec.pitchAndFamily = platform::kFixedPitch;
  spec.face = "Terminal";
  return spec;
}

}  // namespace testutil
