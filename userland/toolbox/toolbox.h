// The toolbox: one program holding the shell and the usual commands,
// chosen by the name it runs under.
#pragma once

typedef int (*toolbox_fn)(int argc, char** argv);
toolbox_fn toolbox_find(const char* name);
int toolbox_run(int argc, char** argv);
int sh_main(int argc, char** argv);
