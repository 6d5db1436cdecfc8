// frontend export: the Visit's recording as EDF+ or CSV, for the field's other tools.
#pragma once

#include <CLI/CLI.hpp>

namespace frontend {

CLI::App* AddExportCommand(CLI::App& app);
int RunExportCommand();

}  // namespace frontend
