// TabulonSvr: the HTTP server of the report converter, its service and its control panel.
#include "server/svr_commands.h"

int main(int argc, char** argv) { return TabulonSvrMain(argc, argv); }
