// Texts of the record files are 8-bit characters, taken as Latin-1; what the user types
// and reads is UTF-8.
//
//   ShownText    record bytes as UTF-8
//   StoredText   UTF-8 as record bytes
#pragma once

#include <string>

#include "support/result.h"

namespace support {

std::string ShownText(const std::string& stored);

// Each character must be one of U+0000..U+00FF; text that is not valid UTF-8 is taken
// byte for byte. Refused for a character the records cannot hold.
Result<std::string> StoredText(const std::string& utf8);

}  // namespace support
