/*
 * Passes the process arguments straight to VexeditMain and returns its exit code as the program's
 * own.
 */
#include "commands.h"

int main(int argc, char** argv) { return VexeditMain(argc, argv); }
