// frontend analyse: pulse wave analysis of the saved recording in the current folder.
#pragma once

#include <CLI/CLI.hpp>

CLI::App* AddAnalyseCommand(CLI::App& app);  // registers subcommand "analyse" and its options
int RunAnalyseCommand();                     // runs it in the current folder, returns the exit code
