// frontend scan: the analysis over whole records, one row a stretch, and the joining of
// the tables that several machines made of one database.
//
//   AddScanCommand, RunScanCommand   the command; writes no record file
//
// The table is frontend/scan_table.h's, a record's stretches frontend/scan_stretch.h's,
// the threads that do them frontend/scan_workers.h's.
#pragma once

#include <CLI/CLI.hpp>

namespace frontend {

CLI::App* AddScanCommand(CLI::App& app);
int RunScanCommand();

}  // namespace frontend
