// The built-in command-line area: all zero in the delivered image, so the
// device tree's bootargs apply unless a tool writes a command line here.
__attribute__((section("__builtin_cmdline"), used)) char cmdline[2048];
