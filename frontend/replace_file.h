// Writing a file whole or not at all, and never over a record file: the programs' one
// routine for it is records/output_file.h, named here as the front end has always used it.
#pragma once

#include "records/output_file.h"

using records::ReplaceFile;
