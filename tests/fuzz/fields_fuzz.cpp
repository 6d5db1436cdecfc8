// Field edits and JSON documents onto fresh records; whatever they leave, show --json of
// it loads again onto fresh records without a refusal and shows the same.
#include <nlohmann/json.hpp>

#include "frontend/commands.h"
#include "frontend/fields.h"
#include "tests/fuzz/fuzz.h"

using namespace frontend;

namespace {

// The document show --json prints, parsed as load parses it.
nlohmann::ordered_json Shown(const records::PatientRecord& p, const records::VisitRecord& v) {
  return nlohmann::ordered_json::parse(JsonText(p, v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  records::PatientRecord p;
  records::VisitRecord v;
  NewRecords(p, v);
  fuzz::CatchHalts();
  try {
    if (!text.empty() && text[0] == '{') {
      auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
      if (doc.is_discarded()) return 0;
      records::PatientRecord p0 = p;
      records::VisitRecord v0 = v;
      if (!ApplyJson(doc, p, v).Ok()) {
        p = p0;  // a refused document writes nothing, as load does
        v = v0;
      }
    } else {
      // One FIELD=VALUE a line.
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        records::PatientRecord p1 = p;
        records::VisitRecord v1 = v;
        if (SetField(line.substr(0, eq), line.substr(eq + 1), p1, v1).Ok()) {
          p = p1;
          v = v1;
        }
      }
    }
    (void)ShowText(p, v);
    const auto shown = Shown(p, v);
    records::PatientRecord p2;
    records::VisitRecord v2;
    NewRecords(p2, v2);
    const support::Result<> done = ApplyJson(shown, p2, v2);
    if (!done) std::fprintf(stderr, "refused: %s\n", done.Why().c_str());
    fuzz::Check(done.Ok(), "load takes what show --json printed");
    fuzz::Check(Shown(p2, v2) == shown, "what load took shows the same");
  } catch (const fuzz::Halted&) {
  }
  return 0;
}
