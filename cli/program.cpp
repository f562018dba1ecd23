// SPDX-License-Identifier: Apache-2.0
// The parser of the trelm program and the run of one command line.

#include "program.hpp"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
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

int runProgram(int argc, const char* const* argv);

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
  addHelpAndVersion();
  AddHelpSections(*app);
  // Words the parser does not know come back in remaining(), so that a
  // mistyped command gets a suggestion.
  app->allow_extras();
}

Program::~Program() = default;

void Program::addHelpAndVersion() {
  auto* help = app->add_subcommand("help", "Show the help of the program, or of one command.");
  help->add_option("command", helpTopic, "the command whose help to show")->type_name("COMMAND");
  help->callback([this] {
    action = [this] {
      if (helpTopic.empty()) {
        // Not app->help(), which shows the help of the command given: help.
        std::fputs(
            app->get_formatter()->make_help(app.get(), "trelm", CLI::AppFormatMode::Normal).c_str(),
            stdout);
        return kExitOk;
      }
      for (const auto* sub : app->get_subcommands({})) {
        if (sub->get_name() == helpTopic) {
          std::fputs(sub->help("trelm").c_str(), stdout);
          return kExitOk;
        }
      }
      const std::string near = NearestCommand(*app, helpTopic);
      return UsageError("no command '" + helpTopic + "'" +
                        (near.empty() ? std::string() : "; did you mean '" + near + "'?"));
    };
  });
  auto* version = app->add_subcommand("version", "Show the version of the program.");
  version->callback([this] {
    action = [] {
      std::printf("trelm %s\n", trelm::kVersion);
      return kExitOk;
    };
  });
}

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

namespace {

// A standard descriptor that is closed is taken by /dev/null, opened so that
// using it fails (standard output read-only): a file the program opens
// later can never become its standard output by chance, and writing to a
// closed standard output is reported, not lost.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// Whatever went to standard output, written out: the exit status, 1 (with
// a message) when it could not be.
int finishOutput(int status) {
  std::cout.flush();
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout.good();
  if (!failed) return status;
  const int why = errno != 0 ? errno : EIO;
  Fail(std::string("cannot write to standard output: ") + std::strerror(why));
  return status == kExitOk ? kExitFailed : status;
}

}  // namespace

int RunProgram(int argc, const char* const* argv) {
  holdStandardDescriptors();
  try {
    return finishOutput(runProgram(argc, argv));
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  } catch (const std::system_error& e) {
    return Fail(e.what());
  }
}

int runProgram(int argc, const char* const* argv) {
  Program p;
  p.globals.keyFileFlag = GivenOnCommandLine(argc, argv, "--key");
  p.globals.passphraseFileFlag = GivenOnCommandLine(argc, argv, "--passphrase-file");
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
    const std::string command = p.app->get_subcommands().front()->get_name();
    // `verify --agent ID FILE`, as it was once written: --agent is the flag
    // of signing through ssh-agent, the agent to require is --signed-by.
    const bool agentMeant = p.globals.agent && (command == "verify" || command == "query");
    return UsageError("unknown " +
                      std::string(extras.front().starts_with("-") ? "option " : "argument ") +
                      extras.front() + " for " + command +
                      (agentMeant ? "; to require a signature by an agent, give --signed-by ID "
                                    "(--agent signs through ssh-agent)"
                                  : ""));
  }
  return p.action ? p.action() : kExitUsage;
}

}  // namespace trelm::cli
