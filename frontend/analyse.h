// frontend analyse: pulse wave analysis of the saved recording in the current folder.
//
//   AddAnalyseCommand, RunAnalyseCommand   the command and its run
//   AnalysisJson    the results as --json shows them (without "Written"), from the
//                   analysis and the Visit that holds them as stored
//   ReadReference   a reference table file, with the command's checks and reasons
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/analyse_recording.h"
#include "records/records.h"
#include "support/result.h"

namespace frontend {

CLI::App* AddAnalyseCommand(CLI::App& app);  // registers subcommand "analyse" and its options
int RunAnalyseCommand();                     // runs it in the current folder, returns the exit code

// `visit` holds the results of `result` (analysis::StoreResults), so that what is shown
// is what is stored.
nlohmann::ordered_json AnalysisJson(const analysis::AnalysisResult& result,
                                    const records::VisitRecord& visit);

support::Result<std::vector<analysis::ReferenceRow>> ReadReference(const std::string& path);

}  // namespace frontend
