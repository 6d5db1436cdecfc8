/*
 * Turns the command line into the run of one command and its exit status. RunFrontend declares
 * options and commands with CLI11, parses, changes to the folder given with -C and then calls the
 * Run function of the command that was parsed. Values of the options declared here land in local
 * variables bound before the parse and are handed on by the dispatch at the end. Parse errors go
 * through CommandNotFirst and MissingCommand, which read argv again to find a plainer reason than
 * the library's. What goes to stdout ends in Finish, so a failed write changes the exit status.
 */
#include "frontend/command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/analyse.h"
#include "frontend/commands.h"
#include "frontend/export.h"
#include "frontend/import.h"
#include "frontend/scan.h"

namespace frontend {

namespace {

// Takes the exit status of a command and gives the one for the process. stdout is buffered, so a
// write error may first show at this flush; Out in commands.cpp drops the result of fwrite and
// relies on this check.
int Finish(int code) {
  // Output that could not be written is a failure, not a success with a short listing.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // A reader that stopped early (show | head) wanted no more; anything else is reported.
    if (errno != EPIPE)
      std::fprintf(stderr, "frontend: cannot write the output (%s)\n", std::strerror(errno));
    // Only 0 is replaced: a status that already tells of a failure is kept. This holds for EPIPE
    // too, which changes the status without a message.
    if (code == 0) code = kExitRefused;
  }
  return code;
}

// Why no command was found on the command line: the first word that is neither the
// folder option nor a command, or nothing at all.
std::string MissingCommand(int argc, char** argv, CLI::App& app) {
  // The filter that accepts everything gives all registered commands; without it get_subcommands
  // returns just those already parsed.
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // The folder is the next word and is skipped with the option; otherwise "frontend -C data"
    // would be answered with unknown command "data".
    if (word == "-C" || word == "--directory") {
      ++i;
      continue;
    }
    // The joined forms --directory=DIR and -CDIR hold their value in the same word, so nothing
    // more is skipped.
    if (word.rfind("--directory=", 0) == 0 || (word.rfind("-C", 0) == 0 && word.size() > 2))
      continue;
    if (word.rfind('-', 0) == 0) return "unknown option " + word + "; the commands are " + names;
    return "unknown command \"" + word + "\"; the commands are " + names;
  }
  return "a command is needed: " + names;
}

// A command line whose command comes after other words (frontend 03700181 import): what
// is wrong, and the line as it should be, the command first. Empty when the command comes
// first or there is none.
std::string CommandNotFirst(int argc, char** argv, CLI::App& app) {
  // The folder option may stand ahead of the command, so it is kept apart from the words that may
  // not.
  std::vector<std::string> before, options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-C" || word == "--directory") {
      options.push_back(word);
      // When -C is the last word there is no value to take, and i must not run past argc.
      if (i + 1 < argc) options.push_back(argv[++i]);
      continue;
    }
    if (word.rfind("--directory=", 0) == 0 || (word.rfind("-C", 0) == 0 && word.size() > 2)) {
      options.push_back(word);
      continue;
    }
    bool command = false;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
      command = command || sub->get_name() == word;
    if (!command) {
      before.push_back(word);
      continue;
    }
    // Words in front make the difference: "frontend a.dat -C dir import x" has a.dat in before and
    // "-C dir" in options, and gives "frontend -C dir import a.dat x".
    if (before.empty()) return "";
    std::string line = "frontend";
    for (const std::string& o : options) line += " " + o;
    line += " " + word;
    for (const std::string& b : before) line += " " + b;
    for (int j = i + 1; j < argc; ++j) line += " " + std::string(argv[j]);
    return "the command comes first: " + line;
  }
  return "";
}

}  // namespace

// The whole line is parsed before the folder changes and before a command runs, so a wrong command
// line ends with kExitUsage and the record files untouched.
int RunFrontend(int argc, char** argv) {
  CLI::App app{
      "Creates, shows and fills the record files \"Patient\" and \"Visit\" of the current "
      "folder.",
      "frontend"};
  app.set_version_flag("--version", std::string("frontend (tonoscope) ") + TONO_VERSION);
  // Exactly one command: with none the parse throws RequiredError, which is turned into a list of
  // the commands below.
  app.require_subcommand(1);
  // An option that a command does not know is offered to frontend itself, so -C may also follow
  // the command. Subcommands inherit this when they are created, so it has to be set before the
  // first add_subcommand.
  app.fallthrough();
  std::string folder;
  app.add_option("-C,--directory", folder, "Work on the record files in DIR")->option_text("DIR");
  // Every command's help ends with the exit status, also where the command has a note of
  // its own.
  const std::string exitStatus =
      "Exit status: 0 done; 1 refused (nothing written); 64 wrong command line; the run "
      "time's error number (2 not found, 5 access denied, 100 short file, 101 write failed, "
      "...) when a record file cannot be read or written.";
  // The footer is inherited at creation as well. A command that sets its own replaces this one,
  // which is why those append exitStatus again.
  app.footer(exitStatus);

  NewOptions options;
  bool trigger = false, noTrigger = false;
  CLI::App* create = app.add_subcommand("new", "Create both record files");
  create->add_option("--name", options.Name, "PatientName (up to 40 characters)");
  create->add_option("--id", options.Id, "PatientId (up to 10 characters)");
  create->add_option("--age", options.Age, "PatientAge in years (0..150)");
  create->add_option("--sex", options.Sex, "PatientSex (up to 2 characters)");
  create->add_option("--address", options.Address, "PatientAddress (up to 56 characters)");
  create->add_option("--site", options.Site,
                     "Measuring site of the measured waveform, Waveform1.SiteIndex: a number "
                     "1..8 or a name such as RADIAL (default RADIAL)");
  create->add_option("--derived-site", options.DerivedSite,
                     "Site of the derived waveform, Waveform2.SiteIndex: 0..8 or a name "
                     "(default AORTIC)");
  create->add_flag("--trigger", trigger,
                   "The channel after the pressure channel carries a trigger (ECG)");
  create->add_flag("--no-trigger", noTrigger, "No trigger channel (the default)");
  create->add_option("--operator", options.Operator, "OperatorId (0..65535)");
  // An option bound to a list would also take the words after its value; with
  // allow_extra_args(false) each --medication takes one, and a second line needs a second
  // --medication.
  create
      ->add_option("--medication", options.Medication,
                   "Current medication, up to 40 characters a line; give it twice for two "
                   "lines")
      ->allow_extra_args(false);
  create->add_option("--stamp", options.Stamp,
                     "Date and time of the visit: YYYY-MM-DD [hh:mm[:ss[.cc]]], a stamp "
                     "YYYY/MM/DD/W|hh:mm:ss:cc, or now (the default)");
  create->add_flag("--force", options.Force, "Replace record files that already exist");
  create->footer(
      "The filter sets are the built-in table; every analysis result starts missing, every "
      "pulse length and index 0, and there is no recording yet.\n\n" +
      exitStatus);

  bool json = false;
  CLI::App* show = app.add_subcommand("show", "Show both records");
  show->add_flag("--json", json,
                 "Write them as JSON, every field whole; frontend load reads it back");

  std::vector<std::string> names;
  CLI::App* get = app.add_subcommand("get", "Print fields, one value a line, as set reads them");
  get->add_option("FIELD", names, "Field names, such as PatientName or BeatOnsets[2]")->required();

  std::vector<std::string> assignments;
  CLI::App* set = app.add_subcommand("set", "Change fields by name");
  set->add_option("FIELD=VALUE", assignments,
                  "For example PatientName=\"DOE, JANE\" Waveform1.SiteIndex=RADIAL "
                  "TriggerChannel=true HeartRate=missing TransferFilters[2][17]=1")
      ->required();
  set->footer(
      "Elements of arrays are numbered from 1; a comma-separated list fills the addressed "
      "element and those after it. frontend fields lists every field and its limits. If any "
      "assignment is refused, nothing is written.\n\n" +
      exitStatus);

  std::string document;
  CLI::App* load = app.add_subcommand("load", "Set every field a JSON document names");
  // Named as the user sees it, before the tool changes to the records' folder.
  load->add_option("FILE", document, "The JSON document, - for standard input")
      ->required()
      ->transform(CallersPath, "", "PATH");
  load->footer(
      "The document is laid out as show --json writes it, or names fields at its top. If "
      "any field is refused, nothing is written.\n\n" +
      exitStatus);

  CLI::App* fields = app.add_subcommand("fields", "List the named fields, their types and limits");

  // These four register their own options and keep the values on their side, as their Run
  // functions take no arguments.
  CLI::App* analyse = AddAnalyseCommand(app);
  CLI::App* import = AddImportCommand(app);
  CLI::App* exporter = AddExportCommand(app);
  CLI::App* scan = AddScanCommand(app);

  // Help and version requests arrive as exceptions too; app.exit prints them and gives their
  // status. All the types caught here derive from CLI::ParseError, so its handler must stay last.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return Finish(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return Finish(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    return Finish(app.exit(e));
  } catch (const CLI::RequiredError& e) {
    // The only requirement of frontend itself is its command.
    std::string why = CommandNotFirst(argc, argv, app);
    // If a command was parsed, what is missing is one of its own arguments, such as FIELD after
    // get, and the library's text names it. If none was, MissingCommand explains.
    if (why.empty())
      why = app.get_subcommands().empty() ? MissingCommand(argc, argv, app) : e.what();
    std::fprintf(stderr, "frontend: %s\nRun with --help for more information.\n", why.c_str());
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    // Words ahead of the command can surface as other parse errors than a missing one, so the
    // order is checked here too.
    std::string why = CommandNotFirst(argc, argv, app);
    if (why.empty()) why = e.what();
    std::fprintf(stderr, "frontend: %s\nRun with --help for more information.\n", why.c_str());
    return kExitUsage;
  }
  if (trigger && noTrigger) {
    std::fprintf(stderr, "frontend: --trigger and --no-trigger exclude each other\n");
    return kExitUsage;
  }
  // Trigger stays unset when neither flag is given, and RunNew then leaves the field of the new
  // record alone. With --no-trigger alone, trigger is false and that is the value stored.
  if (trigger || noTrigger) options.Trigger = trigger;

  // Must come before the dispatch, as the commands look for the records in the current folder. The
  // FILE of load is not affected: CallersPath tied it to the starting folder during the parse.
  if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
    std::fprintf(stderr, "frontend: -C %s: %s\n", folder.c_str(), std::strerror(errno));
    return kExitRefused;
  }

  // At most one parsed() is true, since require_subcommand(1) admits no second command, so the
  // order of these tests does not matter.
  if (analyse->parsed()) return Finish(RunAnalyseCommand());
  if (import->parsed()) return Finish(RunImportCommand());
  if (exporter->parsed()) return Finish(RunExportCommand());
  if (scan->parsed()) return Finish(RunScanCommand());
  if (create->parsed()) return Finish(RunNew(options));
  if (show->parsed()) return Finish(RunShow(json));
  if (get->parsed()) return Finish(RunGet(names));
  if (set->parsed()) return Finish(RunSet(assignments));
  if (load->parsed()) return Finish(RunLoad(document));
  if (fields->parsed()) return Finish(RunFields());
  return kExitUsage;
}

}  // namespace frontend
