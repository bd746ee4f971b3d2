// kivran: answers the mail addressed to one name on one board of a Hudson
// message base. The command line is the DOS one: /D data path, /B board,
// /A watched name (two words), /C sender name (two words).
#include <string>
#include <vector>

#include "host/native_host.h"
#include "responder/run.h"

int main(int argc, char** argv) {
  kivran::InstallStopSignals();
  const std::vector<std::string> args = kivran::ProgramArguments(argc, argv);
  std::vector<const char*> words;
  words.reserve(args.size() + 1);
  for (const std::string& a : args) words.push_back(a.c_str());
  words.push_back(nullptr);
  kivran::KivranMain(static_cast<int>(args.size()), words.data());
}
