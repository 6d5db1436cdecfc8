// The report page of any record bytes: drawn whole, in memory.
#include "postscript/document.h"
#include "report/report.h"
#include "tests/fuzz/fuzz.h"

// Decodes the input into the program-wide Patient and Visit, since DrawPage takes no record, and
// draws them into a document kept in memory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RecordsOf(data, size, records::Patient, records::Visit);
  fuzz::CatchHalts();
  try {
    postscript::BeginDocument(0, 1);
    report::DrawPage();
    postscript::EndDocument();
    const std::string& page = postscript::DocumentText();
    fuzz::Check(page.find("showpage") != std::string::npos, "the page is shown");
    fuzz::Check(page.size() < 4u << 20, "the page stays a page");
  } catch (const fuzz::Halted&) {
  }
  // Also reached after a halt, so a half-drawn page is not left for the next input.
  postscript::DiscardDocument();
  return 0;
}
