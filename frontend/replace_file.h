// Writing a file whole or not at all: the new content goes to a file beside it, which is
// then renamed over it, so that a failed write leaves a file of that name as it was.
//
//   ReplaceFile   `write` fills the file beside `path`; or the bytes given are its content
#pragma once

#include <functional>
#include <string>

#include "support/result.h"

// `write` writes the whole content to the path it is given (`path` + ".part"); when it is
// done, that file replaces `path`. On any refusal the partial file is removed and `path`
// is untouched. A failed rename is refused "cannot write PATH: <the host's reason>".
Result<> ReplaceFile(const std::string& path,
                     const std::function<Result<>(const std::string& temp)>& write);

// The same with `bytes` as the content; a failure to write them is refused as a failed
// rename is.
Result<> ReplaceFile(const std::string& path, const std::string& bytes);
