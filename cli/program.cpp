// SPDX-License-Identifier: Apache-2.0
// The parser of the trelm program and the run of one command line.

#include "program.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.hpp"
#include "docs.hpp"
#include "text.hpp"

namespace trelm::cli {
namespace {

std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

Program::Program()
    : app(std::make_unique<CLI::App>("trelm: submit, query and verify signed assertions.",
                                     "trelm")) {
  // An option given twice takes the last value, as in most Unix programs.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->require_subcommand(0, 1);
  app->fallthrough();
  app->set_version_flag("--version", std::string("trelm ") + trelm::kVersion);
  // The parser's messages quote arguments, which may hold anything.
  app->failure_message([](const CLI::App*, const CLI::Error& e) {
    return "trelm: " + ShowText(RedactURLs(e.what())) + " (see --help)\n";
  });

  AddGlobalOptions(*app, globals);
  // Hidden (no group): used by the build to make the manual pages and the
  // shell completions from these very definitions.
  app->add_option("--generate-docs", generateDocs)->group("");

  AddKeyCommands(*app, globals, action);
  AddAssertCommand(*app, globals, action);
  AddQueryCommands(*app, globals, action);
  AddHealthCommand(*app, globals, action);
  AddHelpSections(*app);
  // Words the parser does not know come back in remaining(), so that a
  // mistyped command gets a suggestion.
  app->allow_extras();
}

Program::~Program() = default;

std::string NearestCommand(const CLI::App& app, const std::string& word) {
  std::string best;
  std::size_t bestDistance = 3;  // a typo: at most two edits
  for (const auto* sub : app.get_subcommands({})) {
    const std::size_t d = editDistance(word, sub->get_name());
    if (d < bestDistance) {
      bestDistance = d;
      best = sub->get_name();
    }
  }
  return best;
}

int RunProgram(int argc, const char* const* argv) {
  Program p;
  try {
    p.app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = p.app->exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  if (!p.generateDocs.empty()) {
    if (auto r = WriteDocs(*p.app, p.generateDocs); !r) return Fail(r.error().Message());
    return kExitOk;
  }
  const auto extras = p.app->remaining();
  if (p.app->get_subcommands().empty()) {
    if (!extras.empty() && !extras.front().starts_with("-")) {
      const std::string near = NearestCommand(*p.app, extras.front());
      return UsageError("unknown command '" + extras.front() + "'" +
                        (near.empty() ? std::string() : "; did you mean '" + near + "'?"));
    }
    if (!extras.empty()) return UsageError("unknown option " + extras.front());
    std::string names;
    for (const auto* sub : p.app->get_subcommands({})) {
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    return UsageError("give a command: " + names);
  }
  if (!extras.empty()) {
    return UsageError("unknown " +
                      std::string(extras.front().starts_with("-") ? "option " : "argument ") +
                      extras.front() + " for " + p.app->get_subcommands().front()->get_name());
  }
  return p.action ? p.action() : kExitUsage;
}

}  // namespace trelm::cli
