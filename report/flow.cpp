// The run of report: open the report file, write the document around the page, and end.
// The page is put together in memory and reaches the file only at the end, in one go, so
// a run that fails leaves the report file exactly as it was.
#include <string>

#include "runtime/runtime.h"
#include "postscript/document.h"
#include "records/records.h"
#include "report/report.h"

namespace report {

void DrawPage() {
  DrawTitle();
  DrawLabels();
  DrawWaveformPanels();
  DrawValues();
  DrawQualityLine();
}

[[noreturn]] void RunReport(int argc, char** argv) {
  runtime::StartRuntime();
  const std::string name = argc > 1 ? argv[1] : "";
  // Every refusal ends the run with the run time's report of it; a signal that came
  // meanwhile ends it with the signal's code instead.
  if (support::Result<> opened = postscript::OpenOutput(name); !opened)
    runtime::RunError(opened.Code(), opened.Why());
  // The record files are only ever read: a page appended to one of them (and the Ctrl-Z
  // cut before it) would damage the record.
  for (const char* record : {"Patient", "Visit"}) {
    if (postscript::OutputIsFile(record))
      runtime::FileError(runtime::kAccessDenied, name, std::string("it is the record file ") + record);
  }
  postscript::BeginDocument(0, 1);  // the first paper, portrait: one unit is one point
  if (support::Result<> loaded = records::LoadRecords(); !loaded)
    runtime::RunError(loaded.Code(), loaded.Why());
  DrawPage();
  postscript::EndDocument();
  runtime::PollSignals();  // an interrupted run writes nothing
  if (support::Result<> closed = postscript::CloseOutput(); !closed)
    runtime::RunError(closed.Code(), closed.Why());
  runtime::Halt(0);
}

}  // namespace report
