// hmb: the command line of the message base tool.
#include <CLI/CLI.hpp>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/terminal.h"
#include "msgbase/records.h"
#include "tools/hmb.h"

// Declares each command with its options bound to variables of this function, checks the first
// words itself, lets CLI11 parse, runs the command named and at last checks that its output got
// out. The variables must outlive the parse, which writes into them through the references taken
// here.
int main(int argc, char** argv) {
  CLI::App app{
      "hmb - look after the Hudson message base that kivran answers mail "
      "in.\nDIR is the BBS directory (the one kivran's /D names)."};
  // Without a name set here, CLI11 would take the program's path from argv[0] for the help text.
  app.name("hmb");
  // The same options on every system: on Windows, /word stays a path (a
  // BBS directory such as /BBS), never an option.
  app.allow_windows_style_options(false);
  // Asks for exactly one command; with none, the parse throws and the catch below reports it.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("hmb ") + KIVRAN_VERSION);

  kivran::InitOptions init;
  CLI::App* init_cmd = app.add_subcommand(
      "init", "Lay out a small sample BBS in DIR, with reply templates");
  init_cmd->add_option("DIR", init.dir, "BBS directory (created if missing)")
      ->required();
  init_cmd->add_option("--templates", init.templates,
                       "Where KIVRAN<n>.Txt go (default: current directory)");

  kivran::PostOptions post;
  CLI::App* post_cmd =
      app.add_subcommand("post", "Post a message as kivran posts its replies");
  post_cmd->add_option("DIR", post.dir, "BBS directory")->required();
  post_cmd->add_option("--board", post.board, "Board number")
      ->required()
      ->check(CLI::Range(1, kivran::kBoardCount));
  post_cmd->add_option("--from", post.from, "Sender")->required();
  post_cmd->add_option("--to", post.to, "Addressee")->required();
  post_cmd->add_option("--subject", post.subject, "Subject")->required();
  post_cmd->add_option("--text-file", post.text_file,
                       "Text of the message (default: standard input)");
  post_cmd->add_flag("--private", post.is_private, "Mark it private");
  post_cmd->add_flag("--incoming", post.incoming,
                     "As mail tossed in from the network: not local, not "
                     "waiting for export, in no outbound list");
  post_cmd->add_option("--orig", post.orig,
                       "Netmail: origin zone:net/node (default: this system)");
  post_cmd->add_option("--dest", post.dest,
                       "Netmail: destination zone:net/node (required there, "
                       "unless --incoming: this system)");

  std::string list_dir;
  // 0 stands for no --board given: the check starts at 1, so 0 cannot be typed.
  int list_board = 0;
  CLI::App* list_cmd =
      app.add_subcommand("list", "One line per message of the index");
  list_cmd->add_option("DIR", list_dir, "BBS directory")->required();
  list_cmd->add_option("--board", list_board, "Only this board")
      ->check(CLI::Range(1, kivran::kBoardCount));

  std::string show_dir;
  int show_number = 0;
  CLI::App* show_cmd =
      app.add_subcommand("show", "Header fields and text of one message");
  show_cmd->add_option("DIR", show_dir, "BBS directory")->required();
  show_cmd->add_option("NUMBER", show_number, "Message number")->required();

  kivran::GenerateOptions gen;
  CLI::App* gen_cmd = app.add_subcommand(
      "generate",
      "Write a large made-up base into DIR from a seed (for benchmarks)");
  gen_cmd->add_option("DIR", gen.dir, "BBS directory (must hold no base)")
      ->required();
  gen_cmd->add_option("--templates", gen.templates,
                      "Where the board's KIVRAN<n>.Txt goes (default: none)");
  // capture_default_str puts the value that the field holds at this moment into the help, so the
  // default is written in one place, GenerateOptions.
  gen_cmd->add_option("--messages", gen.messages, "Messages in the base")
      ->capture_default_str();
  gen_cmd->add_option("--boards", gen.boards, "Boards in MSGCFG.DAT")
      ->capture_default_str();
  gen_cmd->add_option("--board", gen.board, "The board to scan (echomail)")
      ->capture_default_str();
  gen_cmd->add_option("--on-board", gen.on_board, "Messages on that board")
      ->capture_default_str();
  gen_cmd
      ->add_option("--answered", gen.answered, "Of them, messages to the sysop")
      ->capture_default_str();
  // No default is captured here: it depends on the number of messages, so the help gives it in
  // words.
  gen_cmd->add_option("--final-blocks", gen.final_blocks,
                      "msgtxt.bbs blocks after the replies (default: 2 per "
                      "message)");
  gen_cmd->add_option("--seed", gen.seed, "Seed")->capture_default_str();

  kivran::CheckOptions check;
  CLI::App* check_cmd = app.add_subcommand(
      "check", "Report every inconsistency of the base; exit 1 if any");
  check_cmd->add_option("DIR", check.dir, "BBS directory")->required();
  check_cmd->add_option("--run-dir", check.run_dir,
                        "Also check a run of kivran from this folder (its "
                        "templates and KIVRAN.LOG)");
  check_cmd->add_option("--sender", check.sender, "With --run-dir: kivran's /C")
      ->capture_default_str();
  check_cmd->add_option("--watched", check.watched,
                        "With --run-dir: kivran's /A (default: the sysop "
                        "in Quickcfg.Dat)");
  // Words after "--" are taken as they stand, even those that begin with a dash, so kivran's
  // options are not mistaken for hmb's own.
  check_cmd->add_option("WORDS", check.kivran_words,
                        "With --run-dir: kivran's own command line, after "
                        "-- (its /C, /A and /W stand for --sender and "
                        "--watched)");

  std::string repair_dir;
  bool repair_discard = false;
  CLI::App* repair_cmd = app.add_subcommand(
      "repair",
      "Take back a post that kivran left unfinished (KIVRAN.JNL); exit 1 if "
      "it will not");
  repair_cmd->add_option("DIR", repair_dir, "BBS directory")->required();
  repair_cmd->add_flag("--discard", repair_discard,
                       "Drop a journal that cannot be rolled back (the base "
                       "then needs the BBS's own repair)");
  kivran::LocksOptions locks;
  CLI::App* locks_cmd = app.add_subcommand(
      "locks",
      "Who holds the base lock and the base's other locks now; with --watch "
      "or --hold, whether the BBS takes the lock at all");
  locks_cmd->add_option("DIR", locks.dir, "BBS directory")->required();
  // Kept so that --hold can exclude it: CLI11 then refuses the two together. Both ranges start at
  // 1, so a 0 in LocksOptions means that the option was not given, which is how RunLocks chooses
  // between a look, a watch and a hold. The upper end, 86400 seconds, is one day.
  CLI::Option* watch_opt =
      locks_cmd
          ->add_option("--watch", locks.watch_seconds,
                       "Look every few ms for SECONDS whether the base "
                       "changes while no lock is held")
          ->check(CLI::Range(1, 86400));
  locks_cmd
      ->add_option("--hold", locks.hold_seconds,
                   "Hold the base lock for SECONDS (post a message in the "
                   "BBS meanwhile) and say whether the base changed")
      ->check(CLI::Range(1, 86400))
      ->excludes(watch_opt);

  kivran::PointerOptions pointer;
  CLI::App* pointer_cmd = app.add_subcommand(
      "pointer",
      "Show or set kivran's pointer of a board (the sender's lastread.bbs "
      "entry)");
  pointer_cmd->add_option("DIR", pointer.dir, "BBS directory")->required();
  pointer_cmd->add_option("--board", pointer.board, "Board number")
      ->required()
      ->check(CLI::Range(1, kivran::kBoardCount));
  pointer_cmd->add_option("--sender", pointer.sender, "kivran's /C")
      ->capture_default_str();
  // 0 is a value of its own, the pointer of a board before any run; 32767 is the largest signed
  // 16-bit number.
  CLI::Option* set_opt =
      pointer_cmd
          ->add_option("--set", pointer.set,
                       "Store this message number: the next run answers "
                       "what comes after it")
          ->check(CLI::Range(0, 32767));
  // Both options give the pointer a new value, so they cannot be combined.
  pointer_cmd
      ->add_flag("--to-top", pointer.to_top,
                 "Store the newest message: the next run answers only mail "
                 "that arrives from now on")
      ->excludes(set_opt);

  std::vector<std::string> preview_words;
  CLI::App* preview_cmd = app.add_subcommand(
      "preview",
      "Show what kivran would do now, writing nothing: hmb preview -- "
      "KIVRAN'S OPTIONS (run it where kivran runs)");
  preview_cmd->add_option("WORDS", preview_words,
                          "kivran's own command line, after --");

  // The first word that is no option names the command.
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // These may stand before a command or without one; the parser deals with them.
    if (word == "--help" || word == "-h" || word == "--version") continue;
    if (word.starts_with("-")) {
      std::cerr << "hmb: unknown option '" << word
                << "' before the command (hmb --help)\n";
      return kivran::kHmbUsage;
    }
    bool known = false;
    // With an empty filter the call gives all declared commands. Without an argument it would give
    // those already parsed, and at this point there are none.
    for (const CLI::App* sub : app.get_subcommands({})) {
      known = known || sub->check_name(word);
    }
    if (!known) {
      std::cerr << "hmb: unknown command '" << word
                << "' (hmb --help lists the commands)\n";
      return kivran::kHmbUsage;
    }
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, on standard output.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string what = e.what();
    // The library's wording for a missing command is replaced by a shorter one; other messages are
    // passed on as they are.
    if (argc < 2 || what.starts_with("A subcommand is required")) {
      what = "no command given";
    }
    // The commands the parser had reached when it failed. If there is one, the hint leads to its
    // own help, as in "(hmb locks --help)", otherwise to "(hmb --help)".
    std::vector<CLI::App*> named = app.get_subcommands();
    std::cerr << "hmb: " << what << " (hmb "
              << (named.empty() ? "" : named.front()->get_name() + " ")
              << "--help)\n";
    // One code for wrong usage, in place of CLI11's exit codes, which differ by the kind of error.
    return kivran::kHmbUsage;
  }
  // A person typing the text is told how to end it.
  post.prompt = kivran::InputIsTerminal();

  // Comes after the parse, so help, version and usage errors end without it.
  kivran::HmbStartUp();
  int code = kivran::kHmbOk;
  try {
    // A subcommand converts to true when it was parsed. Exactly one is required, so one branch of
    // this chain runs; a new command needs a branch here as well as its declaration above.
    if (*init_cmd) {
      code = kivran::RunInit(init, std::cout, std::cerr);
    } else if (*post_cmd) {
      code = kivran::RunPost(post, std::cin, std::cout, std::cerr);
    } else if (*list_cmd) {
      code = kivran::RunList(list_dir, list_board, std::cout, std::cerr);
    } else if (*show_cmd) {
      code = kivran::RunShow(show_dir, show_number, std::cout, std::cerr);
    } else if (*gen_cmd) {
      code = kivran::RunGenerate(gen, std::cout, std::cerr);
    } else if (*check_cmd) {
      code = kivran::RunCheck(check, std::cout, std::cerr);
    } else if (*repair_cmd) {
      code =
          kivran::RunRepair(repair_dir, repair_discard, std::cout, std::cerr);
    } else if (*locks_cmd) {
      code = kivran::RunLocks(locks, std::cout, std::cerr);
    } else if (*pointer_cmd) {
      code = kivran::RunPointer(pointer, std::cout, std::cerr);
    } else if (*preview_cmd) {
      code = kivran::RunPreview(preview_words, std::cout, std::cerr);
    }
  } catch (const std::bad_alloc&) {
    // The exit chain still runs, so a base left open is closed.
    std::cerr << "hmb: out of memory\n";
    kivran::TheHost().Exit(kivran::kHmbFailed);
  }
  // Flushed before the stream is tested: a full disk, for example, may not show until the buffered
  // output is written.
  std::cout.flush();
  // A reader that has gone (hmb list | head) wanted no more: the command's
  // own result stands, without a word.
  if (!std::cout && !kivran::OutputReaderGone()) {
    // A failed write overrides the command's own code, so that a script does not take a listing
    // that was cut short for a complete one.
    std::cerr << "hmb: writing to standard output failed\n";
    return kivran::kHmbFailed;
  }
  return code;
}
