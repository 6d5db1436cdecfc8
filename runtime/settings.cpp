/*
 * Turns environment variables into text, a list index or a bounded number, read afresh at each
 * call. The typed readers fetch through SettingText, take empty as unset, and end in
 * RefuseSetting, which cannot return because Halt does not.
 */
#include "runtime/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/runtime.h"

namespace runtime {

std::string SettingText(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? "" : text;
}

void RefuseSetting(const char* name, const std::string& what, const std::string& value,
                   const std::string& why) {
  std::fprintf(stderr, "%s must be %s, not \"%s\"%s%s\n", name, what.c_str(), value.c_str(),
               why.empty() ? "" : ": ", why.c_str());
  Halt(1);
}

int SettingChoice(const char* name, std::initializer_list<const char*> choices, int fallback) {
  const std::string value = SettingText(name);
  if (value.empty()) return fallback;
  std::string what;
  int index = 0;
  for (const char* choice : choices) {
    if (value == choice) return index;
    what += index == 0 ? "" : index + 1 == static_cast<int>(choices.size()) ? " or " : ", ";
    what += choice;
    ++index;
  }
  RefuseSetting(name, what, value);
}

long SettingWhole(const char* name, long low, long high, long fallback) {
  const std::string value = SettingText(name);
  if (value.empty()) return fallback;
  // strtol reports overflow through errno and leaves it alone on success, so an old error would
  // otherwise refuse a good value.
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  // The value is not empty here, so text without digits leaves end on its first character and is
  // refused, as "12x" is.
  if (errno != 0 || *end != '\0' || number < low || number > high) {
    RefuseSetting(
        name, "a whole number from " + std::to_string(low) + " to " + std::to_string(high), value);
  }
  return number;
}

}  // namespace runtime
