#pragma once
// The BCD tool's command line: arguments in UTF-8 as main receives them (argv[0] is the program's
// name). The exit code: 0 on success, 1 on any failure (message on stderr).
int VexeditMain(int argc, char** argv);
