// kivran: answers the mail addressed to one name on one board of a Hudson
// message base. The command line is the DOS one: /D data path, /B board,
// /A watched name (two words), /C sender name (two words).
#include "host/posix_host.h"
#include "responder/run.h"

int main(int argc, char** argv) {
  kivran::InstallStopSignals();
  kivran::KivranMain(argc, argv);
}
