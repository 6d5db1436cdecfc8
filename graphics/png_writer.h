// Pictures to PNG files: the screenshots' writer.
#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace graphics {

// Any picture of 8-bit red, green, blue pixels, row by row, to FILE as PNG; refused, with
// the run-time error number where one applies, when the file fails.
support::Result<> WriteUnsignedPng(const std::string& path, const std::vector<uint8_t>& rgb, int w,
                                   int h);

}  // namespace graphics
