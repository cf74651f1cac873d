/*
 * Passes the arguments to runScanner and returns its exit code.
 */
#include "shell/scanner.h"

int main(int argc, char** argv) { return tarvel::shell::runScanner(argc, argv); }
