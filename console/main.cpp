// The console converter tabulon.
#include "console/console_startup.h"

int main(int argc, char** argv, char** envp) { return TabulonMain(argc, argv, envp); }
