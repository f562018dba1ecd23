// SPDX-License-Identifier: Apache-2.0
// Help sections, manual pages and shell completions of the program. The
// option lists come from the parser itself; only the examples and the exit
// statuses are written here, per command.

#include "docs.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "trelm/trelm.hpp"

namespace trelm::cli {
namespace {

// Turns a fully built CLI11 parser into three kinds of text: extra sections of --help, roff manual
// pages, and completion scripts for bash and zsh. A fixed table of examples and failure texts,
// looked up by command name, feeds both the help footer and the manual pages, so the two agree.
// AddHelpSections installs a formatter that CLI11 calls when it prints help; WriteDocs makes the
// directories first and then writes each page and script, stopping at the first error. Options
// pass through the same filter of shown options on their way to the pages and scripts. The
// subcommands and their options must be on the parser before either entry point runs, since both
// walk what is there at that moment.
struct Example {
  std::string_view command;
  std::string_view what;
};

// One row of the table. The views point at string literals, so a row owns no text and stays valid
// for the whole run.
struct CommandText {
  std::string_view name;  // "" for the program itself
  std::vector<Example> examples;
  // Completes the line that exitStatuses starts with "1  ", so it is a phrase without a final
  // period.
  std::string_view failed;  // when the command exits with status 1
  // Adds the line for status 130; only the program's own row and "assert" set it.
  bool interruptible = false;
};

// Exit statuses that one command has besides 0, 1, 2 and 130.
std::string_view moreStatus(std::string_view name) {
  // The number must be followed by a space and then text, because commonSections splits the line
  // there. An empty result means that the command has no further status.
  if (name == "verify") {
    return "3  the saved result or the key file could not be read or parsed, or holds no records";
  }
  return {};
}

// The names must equal those of the subcommands on the parser. A command without a row still gets
// help and a page, with the general texts of exitStatuses and no examples.
const std::vector<CommandText>& commandTexts() {
  // Built once, at the first call, and never changed after, which is why textFor may hand out
  // pointers into it.
  static const std::vector<CommandText> texts = {
      {"",
       {{"trelm keygen -o agent.key", "make an identity"},
        {"export TRELM_KEY_FILE=agent.key TRELM_URL=http://127.0.0.1:3000", "use it"},
        {"trelm health", "is the service there?"}},
       "the command failed, or its output could not be written; one line on standard error "
       "says why",
       true},
      {"keygen",
       {{"trelm keygen -o agent.key", "write a new identity and print its agent id"},
        {"trelm keygen -o agent.key --encrypt", "the same, sealed with a passphrase typed twice"},
        {"trelm keygen -o agent.key --ssh agent_ssh && ssh-add agent_ssh && rm agent_ssh",
         "hand the new key to ssh-agent too"}},
       "the file exists already (it is never overwritten) or cannot be written"},
      {"id",
       {{"trelm --key agent.key id", "print the agent id of a key file"},
        {"trelm id --agent", "list the Ed25519 keys of ssh-agent with their agent ids"},
        {"trelm verify --signed-by $(trelm --key agent.key id) saved.json",
         "require that agent's signature on saved records"}},
       "no key file, a wrong passphrase, or no ssh-agent"},
      {"assert",
       {{"trelm assert --subject Tesla_Inc --predicate has_revenue --number 96.7 "
         "--source-hash $(printf '%064d' 0)",
         "sign and submit one claim, print its hash"},
        {"trelm assert --subject s --predicate p --object List '[1,2]' --source-hash HASH "
         "--dry-run",
         "print what would be signed and sent"},
        {"trelm assert --input claims.jsonl --results results.jsonl",
         "submit one claim per line, 256 in flight; after Ctrl-C go on with --resume"},
        {"trelm assert --input claims.jsonl --jobs 1024 --results results.jsonl",
         "more in flight, for a service farther away"}},
       "the claim was not stored; with --input, any line failed, the input is not text, the "
       "results could not be written (the message names the line they are complete up to), "
       "the results file has a gap or belongs to another input, or the service or the signer "
       "stopped working",
       true},
      {"query",
       {{"trelm query --subject Tesla_Inc", "a table of the stored claims"},
        {"trelm query --subject Tesla_Inc --verify", "and check their signatures"},
        {"trelm query --subject Tesla_Inc --json > saved.json", "save them for trelm verify"}},
       "the query failed; with --verify, a signature is invalid or no record came back"},
      {"verify",
       {{"trelm verify saved.json", "check every signature of a saved query result"},
        {"trelm verify --signed-by AGENT_ID saved.json", "and require one by that agent"},
        {"trelm query --json | trelm verify --json -", "verdicts for machines"}},
       "a record is not valid: a signature of it does not verify, it has none, or none by a "
       "required agent"},
      {"health",
       {{"trelm health", "status, version and number of claims"},
        {"trelm health --json", "the same as JSON"}},
       "the service cannot be reached or its status is not ok"},
      {"help",
       {{"trelm help", "the commands and the global options"},
        {"trelm help assert", "the options of one command, as trelm assert --help"}},
       "the help could not be written"},
      {"version",
       {{"trelm version", "the version, as trelm --version"}},
       "the version could not be written"},
  };
  return texts;
}

// Returns null for a name without a row; callers have to check before they read examples.
const CommandText* textFor(std::string_view name) {
  for (const auto& t : commandTexts()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The lines come in ascending order of status. For "verify" they are 0, 1, 2 and 3, for "assert"
// 0, 1, 2 and 130. A null row gives the general failure text and also lists 130.
std::vector<std::string> exitStatuses(const CommandText* t) {
  std::vector<std::string> out = {"0  success"};
  out.push_back(std::string("1  ") +
                std::string(t != nullptr ? t->failed : std::string_view("the command failed")));
  out.emplace_back("2  usage error: an unknown option or command, a value out of range");
  if (t != nullptr && !moreStatus(t->name).empty()) out.emplace_back(moreStatus(t->name));
  if (t == nullptr || t->interruptible) out.emplace_back("130  interrupted (Ctrl-C)");
  return out;
}

// The options shown in --help: those with a group.
std::vector<const CLI::Option*> shownOptions(const CLI::App& app) {
  std::vector<const CLI::Option*> out;
  for (const auto* opt : app.get_options()) {
    if (!opt->get_group().empty()) out.push_back(opt);
  }
  return out;
}

// The first sentence of a description.
std::string summaryOf(const std::string& description) {
  // The space after the period matters: "Use 1.5 or more. Then wait" is cut after "more", not
  // inside the number. The period itself is dropped by the cut.
  const auto stop = description.find(". ");
  std::string s = stop == std::string::npos ? description : description.substr(0, stop);
  // A description of one sentence has no ". " in it, so its final period is still there.
  if (!s.empty() && s.back() == '.') s.pop_back();
  // Only an ASCII capital is lowered, so an empty text or one that starts with another character
  // passes unchanged.
  if (!s.empty() && s.front() >= 'A' && s.front() <= 'Z')
    s.front() = static_cast<char>(s.front() + 32);
  return s;
}

// CLI11 calls these overrides while it lays out the help; whatever is not overridden keeps the
// library's layout. One object serves the program and its subcommands, so make_footer tells them
// apart by the parent of the app it is given.
class HelpFormatter : public CLI::Formatter {
 public:
  // The value, its default and its variable; which options exclude or need
  // which is said by the descriptions and the errors, not in every line.
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    if (opt->get_type_size() != 0) {
      if (!opt->get_type_name().empty()) out += " " + opt->get_type_name();
      if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
    }
    if (!opt->get_envname().empty()) out += " (env " + opt->get_envname() + ")";
    return out;
  }

  // One line per command in the program's help: the first sentence.
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), summaryOf(sub->get_description()),
                             get_column_width());
    return out.str();
  }

  // Builds the whole footer from the parser and the table; a footer text set on the app itself is
  // not read, so it would not appear.
  std::string make_footer(const CLI::App* app) const override {
    std::string out;
    const bool sub = app->get_parent() != nullptr;
    if (sub) {
      std::vector<const CLI::Option*> globals;
      for (const auto* opt : shownOptions(*app->get_parent())) {
        // Options without a long name, positionals among them, are left out, and so is the
        // program's --help.
        if (opt->get_name() != "--help" && !opt->get_lnames().empty()) globals.push_back(opt);
      }
      // make_group formats each option through make_option_opts above, so global options look the
      // same here as in the program's own help.
      out += make_group("Global options (before or after the command)", false, globals);
    }
    // The name may be a temporary string; that is fine because textFor only compares it and
    // returns a pointer into the static table.
    const CommandText* t = textFor(sub ? app->get_name() : "");
    if (t != nullptr && !t->examples.empty()) {
      out += "\nExamples:\n";
      for (const auto& e : t->examples) {
        out += "  " + std::string(e.command) + "\n      " + std::string(e.what) + "\n";
      }
    }
    out += "\nExit status:\n";
    for (const auto& s : exitStatuses(t)) out += "  " + s + "\n";
    if (!sub) out += "\nRun 'trelm COMMAND --help' for the options of a command.\n";
    return out;
  }
};

// --- roff ---------------------------------------------------------------

std::string roff(std::string_view text) {
  // Takes plain text only: callers put font changes such as \fB around the result, since a
  // backslash passed in would be printed. One pass over the input keeps the added backslashes from
  // being escaped again, so "--key" becomes "\-\-key". The escaped minus stays a real minus sign
  // that can be copied into a shell.
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line that starts with a period or an apostrophe would be a request.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// Short names come first, as in "-v, --verbose". A positional has neither kind, so its plain name
// is used.
std::string optionNames(const CLI::Option* opt) {
  std::string names;
  // The inner parentheses are needed: without them two character pointers would be added, which
  // does not compile.
  for (const auto& s : opt->get_snames()) names += (names.empty() ? "" : ", ") + ("-" + s);
  for (const auto& l : opt->get_lnames()) names += (names.empty() ? "" : ", ") + ("--" + l);
  if (names.empty()) names = opt->get_name();
  return names;
}

// After .TP the next line is the tag and the one after it the indented text, so the line breaks
// here are part of the format. Variable and default follow the description on the same line and
// stay in its paragraph.
std::string optionItem(const CLI::Option* opt) {
  std::string out = ".TP\n\\fB" + roff(optionNames(opt)) + "\\fR";
  if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) {
    out += " \\fI" + roff(opt->get_type_name()) + "\\fR";
  }
  out += "\n" + roff(opt->get_description());
  if (!opt->get_envname().empty()) out += " (environment: " + roff(opt->get_envname()) + ")";
  if (!opt->get_default_str().empty()) out += " [default: " + roff(opt->get_default_str()) + "]";
  return out + "\n";
}

// The title goes into the page unescaped, so it has to be a plain literal as the callers pass.
std::string optionsSection(const std::string& title,
                           const std::vector<const CLI::Option*>& options) {
  std::string out = ".SH " + title + "\n";
  for (const auto* opt : options) out += optionItem(opt);
  return out;
}

std::string commonSections(const CommandText* t, const CLI::App& root) {
  std::string out = ".SH ENVIRONMENT\n";
  // Reads all options of the program rather than the shown ones, so a variable is documented even
  // when its option is hidden from --help. Variables of a subcommand's own options appear only
  // with those options.
  for (const auto* opt : root.get_options()) {
    if (opt->get_envname().empty()) continue;
    out +=
        ".TP\n\\fB" + roff(opt->get_envname()) + "\\fR\nas \\fB" + roff(opt->get_name()) + "\\fR\n";
  }
  out += ".SH EXIT STATUS\n";
  for (const auto& s : exitStatuses(t)) {
    // For "130  interrupted (Ctrl-C)" the space is at 3, the tag is "130" and the text starts at
    // 5. A line without a space would make substr throw, so each status needs a number, a space
    // and a text.
    const auto space = s.find(' ');
    out += ".TP\n\\fB" + s.substr(0, space) + "\\fR\n" +
           roff(s.substr(s.find_first_not_of(' ', space))) + "\n";
  }
  if (t != nullptr && !t->examples.empty()) {
    out += ".SH EXAMPLES\n";
    for (const auto& e : t->examples) {
      out += ".TP\n\\fB" + roff(e.command) + "\\fR\n" + roff(e.what) + "\n";
    }
  }
  return out;
}

// The line under NAME has to keep the form "name \- summary" on one line, because the tools that
// index manual pages (whatis, apropos) read it.
std::string header(const std::string& name, const std::string& summary) {
  std::string upper;
  // Only a to z are changed, whatever the locale, and the hyphen stays: "trelm-keygen" becomes
  // "TRELM-KEYGEN".
  for (const char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return ".TH " + upper + " 1 \"\" \"trelm " + std::string(kVersion) +
         "\" \"User Commands\"\n.SH NAME\n" + roff(name) + " \\- " + roff(summary) + "\n";
}

// Unlike the list in the help footer, this one does not filter out --help.
std::vector<const CLI::Option*> globalOptions(const CLI::App& root) {
  std::vector<const CLI::Option*> out;
  for (const auto* opt : shownOptions(root)) {
    if (!opt->get_lnames().empty()) out.push_back(opt);
  }
  return out;
}

std::string rootPage(const CLI::App& root) {
  std::string out = header("trelm", "submit, query and verify signed assertions");
  out += ".SH SYNOPSIS\n\\fBtrelm\\fR [\\fIGLOBAL OPTIONS\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n";
  out += ".SH DESCRIPTION\n" + roff(root.get_description()) + "\n";
  out += ".SH COMMANDS\n";
  // The empty filter asks CLI11 for every subcommand defined; without an argument it would return
  // only those parsed from the command line.
  for (const auto* sub : root.get_subcommands({})) {
    out += ".TP\n\\fBtrelm\\-" + roff(sub->get_name()) + "\\fR(1)\n" +
           roff(sub->get_description()) + "\n";
  }
  out += optionsSection("GLOBAL OPTIONS", globalOptions(root));
  out += commonSections(textFor(""), root);
  return out;
}

// The page is called "trelm-COMMAND", the same name that WriteDocs gives the file and that
// rootPage refers to.
std::string commandPage(const CLI::App& root, const CLI::App& sub) {
  const std::string name = "trelm-" + sub.get_name();
  std::string out = header(name, summaryOf(sub.get_description()));
  // The line is left open here, so that the loop can append the positionals to the synopsis; the
  // section after it starts with the line break.
  out += ".SH SYNOPSIS\n\\fBtrelm\\fR [\\fIGLOBAL OPTIONS\\fR] \\fB" + roff(sub.get_name()) +
         "\\fR [\\fIOPTIONS\\fR]";
  std::vector<const CLI::Option*> options;
  for (const auto* opt : shownOptions(sub)) {
    // An option with neither a long nor a short name is positional. Its type name is preferred, so
    // one of type FILE shows as [FILE]. It is listed under OPTIONS as well, where its description
    // goes.
    if (opt->get_lnames().empty() && opt->get_snames().empty()) {
      out += " [\\fI" +
             roff(opt->get_type_name().empty() ? opt->get_name() : opt->get_type_name()) + "\\fR]";
    }
    options.push_back(opt);
  }
  out += "\n.SH DESCRIPTION\n" + roff(sub.get_description()) + "\n";
  out += optionsSection("OPTIONS", options);
  out += optionsSection("GLOBAL OPTIONS", globalOptions(root));
  out += commonSections(textFor(sub.get_name()), root);
  out += ".SH SEE ALSO\n\\fBtrelm\\fR(1)\n";
  return out;
}

Result<void> writeFile(const std::string& path, const std::string& text) {
  // Binary mode keeps the line breaks as they are, and truncation replaces the file of an earlier
  // run instead of leaving its tail.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing before the test matters: buffered text is written out only now, so a full disk may
  // show up here and not at the insertion. A failed open or write also leaves the stream in a
  // failed state, so one test covers all three.
  f.close();
  if (!f) return std::unexpected(Error::New(path + ": " + std::strerror(errno)));
  return {};
}

// The long and short names of the shown options.
std::vector<std::string> flagWords(const CLI::App& app) {
  // Positionals add nothing, as both of their name lists are empty.
  std::vector<std::string> out;
  for (const auto* opt : shownOptions(app)) {
    for (const auto& s : opt->get_snames()) out.push_back("-" + s);
    for (const auto& l : opt->get_lnames()) out.push_back("--" + l);
  }
  return out;
}

// An empty list gives an empty string, with no blank at either end.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Also true for a directory, so a caller that wants to tell them apart must ask takesDirectory
// first, as valueOptions and zshSpecs do.
bool takesFile(const CLI::Option* opt) {
  const auto& t = opt->get_type_name();
  return t.find("FILE") != std::string::npos || t.find("DIR") != std::string::npos;
}

bool takesDirectory(const CLI::Option* opt) { return opt->get_type_name() == "DIR"; }

// Whether the option takes a value: a flag (--verbose, --help) takes none.
bool takesValue(const CLI::Option* opt) { return opt->get_expected_max() != 0; }

// The options that take a value: a directory, a file name, or another one.
void valueOptions(const CLI::App& app, std::vector<std::string>& dirs,
                  std::vector<std::string>& files, std::vector<std::string>& others) {
  // Appends to the lists without clearing them. Each option lands in one list only, with its long
  // and short names together; flags, positionals and options with only a short name are skipped.
  for (const auto* opt : shownOptions(app)) {
    if (!takesValue(opt) || opt->get_lnames().empty()) continue;
    auto& to = takesDirectory(opt) ? dirs : takesFile(opt) ? files : others;
    for (const auto& l : opt->get_lnames()) to.push_back("--" + l);
    for (const auto& s : opt->get_snames()) to.push_back("-" + s);
  }
}

// Escapes text for the inside of a single-quoted zsh string; the caller writes the outer quotes. A
// quote closes the string, adds an escaped quote and opens it again, so "agent's" becomes
// agent'\''s. Brackets and colons separate the parts of a completion spec and get a backslash to
// count as text.
std::string zshQuote(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Makes one line per option name, such as '--url[base URL of the assertion service]:URL: ' for
// --url. Every line ends in a backslash that continues the shell command, so the caller has to put
// a further argument after the result.
std::string zshSpecs(const CLI::App& app, const std::string& indent) {
  std::string out;
  for (const auto* opt : shownOptions(app)) {
    // Positionals are left to the callers, which add their own specs for them.
    if (opt->get_lnames().empty() && opt->get_snames().empty()) continue;
    std::vector<std::string> names;
    for (const auto& s : opt->get_snames()) names.push_back("-" + s);
    for (const auto& l : opt->get_lnames()) names.push_back("--" + l);
    std::string desc = opt->get_description();
    // Cuts at the last space at or before index 70, so no word is split; without such a space the
    // whole text stays and only the dots are added. The cut comes before the quoting, so it cannot
    // fall inside an escape.
    if (desc.size() > 70) desc = desc.substr(0, desc.find_last_of(' ', 70)) + " ...";
    std::string value;
    if (takesValue(opt)) {
      // The parts are the message and the action. A single blank as the action tells zsh that a
      // value is expected but that there is nothing to offer.
      value = ":" + zshQuote(opt->get_type_name()) + ":" +
              (takesDirectory(opt) ? "_files -/"
               : takesFile(opt)    ? "_files"
                                   : " ");
    }
    // The leading star lets zsh offer the option again after it was used, which suits options that
    // collect all their values.
    const bool repeatable = opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
    for (const auto& n : names) {
      out += indent + "'" + (repeatable ? "*" : "") + n + "[" + zshQuote(desc) + "]" + value +
             "' \\\n";
    }
  }
  return out;
}

}  // namespace

void AddHelpSections(CLI::App& app) {
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->column_width(34);
  app.formatter(formatter);
  // A CLI11 subcommand copies its parent's formatter when it is created, so those that exist
  // already have to be given the new one here.
  for (auto* sub : app.get_subcommands({})) sub->formatter(formatter);
}

// Files written before a failure are left in place; a later run overwrites them.
Result<void> WriteDocs(const CLI::App& app, const std::string& dir) {
  const std::string man = dir + "/man/man1";
  const std::string bash = dir + "/bash-completion/completions";
  const std::string zsh = dir + "/zsh/vendor-completions";
  for (const auto& d : {man, bash, zsh}) {
    // With an error code the call does not throw, and a directory that exists already is no error.
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (ec) return std::unexpected(Error::New(d + ": " + ec.message()));
  }
  if (auto r = writeFile(man + "/trelm.1", rootPage(app)); !r) return r;
  for (const auto* sub : app.get_subcommands({})) {
    if (auto r = writeFile(man + "/trelm-" + sub->get_name() + ".1", commandPage(app, *sub)); !r) {
      return r;
    }
  }
  // The file names are fixed by the shells: bash-completion loads a file named like the command,
  // and zsh looks for a function file that starts with an underscore.
  if (auto r = writeFile(bash + "/trelm", BashCompletion(app)); !r) return r;
  return writeFile(zsh + "/_trelm", ZshCompletion(app));
}

// The script first looks for the command among the words before the cursor, then sets the option
// lists for it, and last decides from the previous and the current word what to offer.
std::string BashCompletion(const CLI::App& app) {
  std::vector<std::string> commands;
  for (const auto* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::vector<std::string> others;
  // Collected once up front, since the global options are valid after a command too and are joined
  // to the lists of each one below.
  valueOptions(app, dirs, files, others);
  std::string out =
      "# bash completion of trelm, made by trelm --generate-docs\n"
      "_trelm() {\n"
      "  local cur prev words cword\n"
      "  _init_completion || return\n"
      "  local cmd= i\n"
      "  for ((i = 1; i < cword; i++)); do\n"
      "    case ${words[i]} in\n"
      "      " +
      [&] {
        // Joins the names into one case pattern, such as keygen|id|assert. At least one subcommand
        // is needed, as the case arm would otherwise have no pattern.
        std::string alts;
        for (const auto& c : commands) alts += (alts.empty() ? "" : "|") + c;
        return alts;
      }() +
      ") cmd=${words[i]}; break ;;\n"
      "    esac\n"
      "  done\n"
      "  # The options that take a value: a directory, a file, or another value;\n"
      "  # after any other option (a flag) the completion goes on as usual.\n"
      "  local opts dirs files others\n"
      "  case $cmd in\n";
  for (const auto* sub : app.get_subcommands({})) {
    std::vector<std::string> subDirs;
    std::vector<std::string> subFiles;
    std::vector<std::string> subOthers;
    valueOptions(*sub, subDirs, subFiles, subOthers);
    // The lists stand in single quotes in the script, so names of commands and options must not
    // contain a quote.
    out += "    " + sub->get_name() + ")\n      opts='" + joined(flagWords(*sub)) + " " +
           joined(flagWords(app)) + "'\n      dirs='" + joined(subDirs) + " " + joined(dirs) +
           "'\n      files='" + joined(subFiles) + " " + joined(files) + "'\n      others='" +
           joined(subOthers) + " " + joined(others) + "' ;;\n";
  }
  // This arm applies while no command has been typed, when only the global options can follow.
  out += "    *)\n      opts='" + joined(flagWords(app)) + "'\n      dirs='" + joined(dirs) +
         "'\n      files='" + joined(files) + "'\n      others='" + joined(others) +
         "' ;;\n  esac\n";
  // The order of the tests matters. The previous word is checked first, because after an option
  // with a value the current word is that value: --capath offers directories, and --url offers
  // nothing rather than file names. Only then do a leading dash, a missing command or "help", and
  // finally file names get their turn.
  out +=
      "  if [[ \" $dirs \" == *\" $prev \"* ]]; then _filedir -d; return; fi\n"
      "  if [[ \" $files \" == *\" $prev \"* ]]; then _filedir; return; fi\n"
      "  if [[ \" $others \" == *\" $prev \"* ]]; then return; fi\n"
      "  if [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
      "  elif [[ -z $cmd || $cmd == help ]]; then\n"
      "    COMPREPLY=($(compgen -W '" +
      joined(commands) +
      "' -- \"$cur\"))\n"
      "  elif [[ $cmd == version ]]; then\n"
      "    return\n"
      "  else\n"
      "    _filedir\n"
      "  fi\n"
      "}\n"
      "complete -F _trelm trelm\n";
  return out;
}

// Works in two stages: the outer _arguments handles the global options and the command word, then
// sets the state. The double colon in the rest argument narrows the words to those from the
// command on, so the inner _arguments sees only that command's part.
std::string ZshCompletion(const CLI::App& app) {
  std::string out =
      "#compdef trelm\n"
      "# zsh completion of trelm, made by trelm --generate-docs\n"
      "_trelm() {\n"
      "  local curcontext=$curcontext state line\n"
      "  typeset -A opt_args\n"
      "  _arguments -C \\\n" +
      zshSpecs(app, "    ") +
      "    '1:command:->command' \\\n"
      "    '*::argument:->argument'\n"
      "  case $state in\n"
      "    command)\n"
      "      local -a commands\n"
      "      commands=(\n";
  for (const auto* sub : app.get_subcommands({})) {
    // A colon ends the name in each entry, so colons in the summary have to be escaped by
    // zshQuote.
    out +=
        "        '" + sub->get_name() + ":" + zshQuote(summaryOf(sub->get_description())) + "'\n";
  }
  out +=
      "      )\n"
      "      _describe command commands ;;\n"
      "    argument)\n"
      "      case $line[1] in\n";
  for (const auto* sub : app.get_subcommands({})) {
    // The file spec must come last: it has no trailing backslash and so ends the command that the
    // lines of zshSpecs continue.
    out += "        " + sub->get_name() + ")\n          _arguments \\\n" +
           zshSpecs(*sub, "            ") + zshSpecs(app, "            ") +
           "            '*:file:_files' ;;\n";
  }
  // The closing call is needed because zsh loads the file as the body of the function on first
  // use; without it the first completion would only define _trelm and offer nothing.
  out +=
      "      esac ;;\n"
      "  esac\n"
      "}\n"
      "_trelm \"$@\"\n";
  return out;
}

}  // namespace trelm::cli
