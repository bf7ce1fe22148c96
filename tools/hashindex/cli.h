// The command line of hashindex: every subcommand, its options and --help.
// Returns the program's exit status; failures are reported on standard error.
#ifndef HASHINDEX_CLI_H
#define HASHINDEX_CLI_H

int hashindex_main(int argc, char** argv);

#endif  // HASHINDEX_CLI_H
