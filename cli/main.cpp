// SPDX-License-Identifier: Apache-2.0
// trelm: the command line of the trelm library. Parses arguments, then runs
// the one subcommand given; the work itself is the library's.

#include "program.hpp"

int main(int argc, char** argv) { return trelm::cli::RunProgram(argc, argv); }
