// frontend import: a recording of the field's formats into the Visit, as if recorded.
//
//   AddImportCommand, RunImportCommand   the command and its run in the current folder
//   PlayIntoVisit   a stretch through the site's transfer filter, the ring buffers and
//                   the beat marking into Visit, in memory, exactly as replay would play
//                   the same counts from its text files; the samples are marked as an
//                   arterial line's (analysis/quality.h), to be graded as one
#pragma once

#include <CLI/CLI.hpp>

#include "formats/stretch.h"

CLI::App* AddImportCommand(CLI::App& app);
int RunImportCommand();

// Patient and Visit are loaded (the filter set comes from Patient) and
// Visit.Waveform1.SiteIndex is a site with a filter (1..8). Sets TriggerChannel to
// whether the stretch has a trigger; saves nothing. The scan of many stretches calls it
// once per stretch on the same records: every call starts the live trace afresh.
void PlayIntoVisit(const formats::Stretch& stretch);
