// The TONO_* settings, all read in one way, with one refusal form: a value that cannot
// be used ends the program at the setting's first use with
//
//   TONO_NAME must be <what it must be>, not "<value>"
//
// on standard error (a reason of its own after a colon, where the setting has a form of
// its own) and exit code 1.
//
//   SettingText     the value, "" when unset
//   SettingChoice   the index of the value among `choices` ("a, b or c"); unset or
//                   empty: `fallback`
//   SettingWhole    a whole number from `low` to `high`; unset or empty: `fallback`
//   RefuseSetting   the refusal itself, for the settings with a form of their own
#pragma once

#include <initializer_list>
#include <string>

namespace runtime {

std::string SettingText(const char* name);
int SettingChoice(const char* name, std::initializer_list<const char*> choices, int fallback);
long SettingWhole(const char* name, long low, long high, long fallback);
[[noreturn]] void RefuseSetting(const char* name, const std::string& what, const std::string& value,
                                const std::string& why = "");

}  // namespace runtime
