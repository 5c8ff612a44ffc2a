// The README's commands still work: every command it shows (in its code
// blocks and its inline code) names a program and subcommands that exist and
// options they take, the two scripts are the ones CI and the service run,
// and its curl lines and local addresses answer from a started service.
// Nothing here runs scripts/test or scripts/run themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "cli/run_cli.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "utils/regex.h"

// A namespace of its own: the folder's test files compile in one unit.
namespace brevant::test::readme_check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kCheckout = BREVANT_CHECKOUT;

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A command line split as a shell would (quotes, no expansion), up to a
// comment.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

struct Shown {
  std::string line;  // as written
  bool in_block;     // in a fenced code block, where every line is a command
};

bool is_program(const std::string& word) {
  return word == "brevant" || word == "curl" || word.starts_with("scripts/") || word.starts_with(".ci/");
}

// The commands the README shows: every line of its fenced code blocks, and
// each inline code span that starts with a program.
std::vector<Shown> shown_commands(const std::string& readme) {
  std::vector<Shown> out;
  std::istringstream in(readme);
  std::string line;
  bool block = false;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.starts_with("```")) {
      block = !block;
      continue;
    }
    if (block) {
      if (!t.empty()) out.push_back({t, true});
      continue;
    }
    for (std::size_t at = line.find('`'); at != std::string::npos;) {
      const std::size_t end = line.find('`', at + 1);
      if (end == std::string::npos) break;
      const std::string span = line.substr(at + 1, end - at - 1);
      const auto words = words_of(span);
      if (!words.empty() && is_program(words[0])) out.push_back({span, false});
      at = line.find('`', end + 1);
    }
  }
  return out;
}

bool executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path); }

// What one `--help` of the program says: its subcommands, its options (and
// the type of the value each takes, "" for none) and whether it takes
// positional arguments.
struct Help {
  std::set<std::string> subcommands;
  std::map<std::string, std::string> options;
  bool positionals = false;
};

Help parse_help(const std::string& text) {
  Help help;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      section = line;
      continue;
    }
    // Entries are indented by two spaces; wrapped descriptions by more.
    if (line.size() < 3 || line[0] != ' ' || line[1] != ' ' || line[2] == ' ') continue;
    const std::string entry = line.substr(2);
    const std::string name = entry.substr(0, entry.find(' '));
    if (section == "Subcommands:") {
      help.subcommands.insert(name);
    } else if (section == "Positionals:") {
      help.positionals = true;
    } else if (section == "Options:" && name.starts_with("-")) {
      std::string rest = trim(entry.substr(name.size()));
      std::string type;
      if (rest.size() >= 2 && std::isupper(static_cast<unsigned char>(rest[0])) &&
          std::isupper(static_cast<unsigned char>(rest[1]))) {
        type = rest.substr(0, rest.find("  "));
      }
      std::istringstream names(name);
      for (std::string one; std::getline(names, one, ',');) help.options[one] = type;
    }
  }
  return help;
}

CliEnv quiet_env(const fs::path& home) { return CliEnv{home, free_loopback_port(), {}, {}}; }

// A placeholder the reader fills in (N, WORD, <id>, ...).
bool placeholder(const std::string& word) {
  if (word.find("...") != std::string::npos || word.find("…") != std::string::npos) return true;
  if (word.size() > 1 && word.front() == '<' && word.back() == '>') return true;
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
  });
}

// A value that an option of `type` ("TEXT:{a,b}", "INT:INT in [1 - 200]=40")
// takes; "" when it does.
std::string value_problem(const std::string& type, const std::string& value) {
  if (placeholder(value)) return "";
  if (auto open = type.find(":{"); open != std::string::npos) {
    const std::string list = type.substr(open + 2, type.find('}', open) - open - 2);
    std::istringstream choices(list);
    for (std::string choice; std::getline(choices, choice, ',');)
      if (choice == value) return "";
    return "not one of {" + list + "}";
  }
  if (type.starts_with("INT") || type.starts_with("UINT")) {
    if (value.empty() || value.find_first_not_of("-0123456789") != std::string::npos) return "not a whole number";
  }
  return "";
}

// Walks `args` through the program's help pages: each word that is not an
// option names a subcommand of the page it is on (or a positional argument
// where the page takes one), and each option is one the page lists, with a
// value that fits when it takes one. What is wrong, or "".
std::string brevant_problem(const fs::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> path;
  auto page = [&](std::string& problem) -> std::optional<Help> {
    std::vector<std::string> argv = path;
    argv.push_back("--help");
    const CliRun run = run_cli(quiet_env(home), argv);
    if (run.status != 0) {
      problem = "`brevant " + (path.empty() ? std::string() : path.front()) + " … --help` exits " +
                std::to_string(run.status) + ": " + run.err;
      return std::nullopt;
    }
    return parse_help(run.out);
  };
  std::string problem;
  std::optional<Help> help = page(problem);
  if (!help) return problem;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.starts_with("-")) {
      const std::string name = word.substr(0, word.find('='));
      auto option = help->options.find(name);
      if (option == help->options.end()) return "no option " + name;
      if (option->second.empty()) continue;
      std::string value;
      if (word.find('=') != std::string::npos) {
        value = word.substr(word.find('=') + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return name + " without its value";
      }
      if (std::string bad = value_problem(option->second, value); !bad.empty()) return name + " " + value + ": " + bad;
    } else if (help->subcommands.contains(word)) {
      path.push_back(word);
      help = page(problem);
      if (!help) return problem;
    } else if (!help->positionals) {
      return "no subcommand " + word;
    }
  }
  return "";
}

const std::string kCiCommand = "exec scripts/test";

// What is wrong with one command the README shows, or "".
std::string command_problem(const fs::path& home, const std::vector<std::string>& words) {
  const std::string& program = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (program == "brevant") return brevant_problem(home, args);
  if (program == "curl") return "";  // run against a service below
  if (!executable(kCheckout / program)) return program + " is not an executable file of the checkout";
  if (program == "scripts/run") {
    if (!args.empty()) return brevant_problem(home, args);
    // Without arguments it starts the service.
    if (read_file(kCheckout / program).find("set -- api serve") == std::string::npos) {
      return "scripts/run no longer starts `api serve` without arguments";
    }
    return brevant_problem(home, {"api", "serve"});
  }
  if (program == "scripts/build") {
    if (args.empty() || (args[0] != "release" && args[0] != "asan" && args[0] != "fuzz")) {
      return "scripts/build takes release, asan or fuzz first";
    }
    return "";
  }
  if (program == ".ci/run" || program == "scripts/test") {
    if (read_file(kCheckout / ".ci/run").find(kCiCommand) == std::string::npos) return ".ci/run does not run scripts/test";
  }
  if (program == "scripts/test" || program == "scripts/setup" || program == "scripts/fuzz" || program == ".ci/run") {
    return args.empty() ? "" : program + " is shown with arguments the test does not check";
  }
  return "the test does not know how to check " + program;
}

TEST(ReadmeCommands, EveryCommandShownExistsAndTakesTheOptionsShown) {
  TempDir home;
  const std::string readme = read_file(kCheckout / "README.md");
  ASSERT_FALSE(readme.empty());
  const auto shown = shown_commands(readme);
  std::set<std::string> programs;
  for (const auto& command : shown) {
    SCOPED_TRACE(command.line);
    const auto words = words_of(command.line);
    if (words.empty()) continue;
    if (command.in_block) EXPECT_TRUE(is_program(words[0])) << "a line of a code block that is no command the test knows";
    if (!is_program(words[0])) continue;
    programs.insert(words[0]);
    EXPECT_EQ(command_problem(home.path(), words), "");
  }
  // The two commands, each on a line of its own in a code block.
  for (const char* two : {"scripts/run", "scripts/test"}) {
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const Shown& s) {
      return s.in_block && words_of(s.line) == std::vector<std::string>{two};
    })) << two;
  }
  EXPECT_TRUE(programs.contains("curl"));
}

// The checker itself: what it must refuse.
TEST(ReadmeCommands, TheCheckRefusesWhatNoLongerWorks) {
  TempDir home;
  EXPECT_NE(brevant_problem(home.path(), {"archive", "lisst"}), "");
  EXPECT_NE(brevant_problem(home.path(), {"archive", "list", "--bogus"}), "");
  EXPECT_NE(brevant_problem(home.path(), {"archive", "list", "--direction", "sideways"}), "");
  EXPECT_NE(brevant_problem(home.path(), {"archive", "list", "--limit", "many"}), "");
  EXPECT_EQ(brevant_problem(home.path(), {"archive", "list", "--direction", "sent", "--limit", "N"}), "");
  EXPECT_EQ(brevant_problem(home.path(), {"archive", "show", "42"}), "");
  EXPECT_EQ(brevant_problem(home.path(), {"daemon", "logs", "-n", "20", "-f"}), "");
  EXPECT_NE(command_problem(home.path(), {"scripts/nothing"}), "");
  EXPECT_NE(command_problem(home.path(), {"make", "all"}), "");
  const auto shown = shown_commands("a `brevant archive sync` here\n```sh\nscripts/run  # starts\nls -l\n```\n");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(words_of(shown[1].line), std::vector<std::string>{"scripts/run"});
  EXPECT_TRUE(shown[2].in_block);
}

// Every curl line and every address of the default service the README
// shows answers, from a service started as `scripts/run` starts it.
TEST(ReadmeCommands, ItsCurlLinesAndAddressesAnswerFromAStartedService) {
  TempDir home;
  const int port = free_loopback_port();
  const std::string readme = read_file(kCheckout / "README.md");
  const std::string here = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "-i",
                                   "HOME=" + home.path().string(),
                                   "PATH=/usr/bin:/bin",
                                   "LANG=C.UTF-8",
                                   "ASAN_OPTIONS=detect_leaks=0",
                                   "BREVANT_ENV_FILE=" + (home / ".brevant" / ".env").string(),
                                   "BREVANT_API_PORT=" + std::to_string(port),
                                   "BREVANT_ARCHIVE_DATA_ROOT=" + (home / "archive").string(),
                                   BREVANT_BINARY,
                                   "api",
                                   "serve"};
  pid_t service = spawn_logged(argv, home / "service.log");
  ASSERT_EQ(wait_until_ready(service, [&] { return http_get(port, "/health").status == 200; }, 90s),
            ChildStart::ready)
      << read_file(home / "service.log");

  auto local = [&](std::string text) {
    for (std::size_t at; (at = text.find("127.0.0.1:8765")) != std::string::npos;)
      text.replace(at, std::string("127.0.0.1:8765").size(), here);
    return text;
  };
  int curls = 0;
  for (const auto& command : shown_commands(readme)) {
    auto words = words_of(command.line);
    if (words.empty() || words[0] != "curl") continue;
    SCOPED_TRACE(command.line);
    ++curls;
    EXPECT_EQ(command.line.find('$'), std::string::npos) << "a variable the reader may not have";
    std::vector<std::string> run = {"/usr/bin/curl", "--fail", "-sS", "--max-time", "20", "-o", "/dev/null"};
    for (std::size_t i = 1; i < words.size(); ++i) run.push_back(local(words[i]));
    EXPECT_NO_THROW(run_tool(run, home / "curl.log")) << read_file(home / "curl.log");
  }
  EXPECT_GT(curls, 0);

  const Regex address(R"(http://127\.0\.0\.1:8765[^\s`<>)\]]*)");
  int addresses = 0;
  for (auto found = address.search(readme); found; found = address.search(readme, found->end)) {
    const std::string shown = readme.substr(found->begin, found->end - found->begin);
    SCOPED_TRACE(shown);
    ++addresses;
    const std::string target = shown.substr(std::string("http://127.0.0.1:8765").size());
    EXPECT_EQ(http_get(port, target.empty() ? "/" : target).status, 200);
  }
  EXPECT_GT(addresses, 0);
  stop_child(service, 20s);
}

}  // namespace
}  // namespace brevant::test::readme_check

namespace brevant::test::readme_check {
namespace {

// scripts/run on a checkout of its own whose set-up and build scripts only
// note that they ran (the build leaves a stand-in program): it starts the
// program at once when nothing changed, runs the set-up check and the build
// only when their inputs changed, and links ~/.local/bin/brevant to the
// program unless that name holds something else.
TEST(ReadmeCommands, RunStartsAtOnceWhenNothingChangedAndPutsBrevantWithinReach) {
  TempDir dir;
  const fs::path tree = dir / "checkout", home = dir / "home", calls = dir / "calls";
  for (const char* folder : {"scripts", "src", "cmake", "web/src"}) fs::create_directories(tree / folder);
  fs::copy_file(kCheckout / "scripts" / "run", tree / "scripts" / "run");
  auto script = [](const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  };
  script(tree / "scripts" / "setup", "echo setup >> " + calls.string() + "\n");
  script(tree / "scripts" / "build",
         "echo build >> " + calls.string() + "\nmkdir -p " + (tree / "build/release/src").string() + "\n" +
             "printf '#!/bin/sh\\necho \"program $*\"\\n' > " + (tree / "build/release/src/brevant").string() +
             "\nchmod +x " + (tree / "build/release/src/brevant").string() + "\n");
  std::ofstream(tree / "CMakeLists.txt") << "project(x)\n";
  std::ofstream(tree / "src" / "main.cpp") << "int main() {}\n";
  std::ofstream(tree / "web" / "src" / "app.ts") << "export {};\n";
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) fs::last_write_time(entry.path(), past);

  auto run = [&] {
    const fs::path log = dir / "log";
    fs::remove(log);
    fs::remove(calls);
    run_tool({"/usr/bin/env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin", "/bin/bash",
              (tree / "scripts" / "run").string(), "--version"},
             log);
    return std::make_pair(read_file(log), read_file(calls));
  };
  auto [out, ran] = run();
  EXPECT_EQ(out, "program --version\n");
  EXPECT_EQ(ran, "setup\nbuild\n") << "the first time";
  const fs::path link = home / ".local" / "bin" / "brevant";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), tree / "build/release/src/brevant");

  std::tie(out, ran) = run();
  EXPECT_EQ(out, "program --version\n");
  EXPECT_EQ(ran, "") << "nothing changed: the program at once";

  struct Change {
    fs::path file;
    std::string ran;
  };
  const Change changes[] = {
      {tree / "src" / "main.cpp", "build\n"},
      {tree / "web" / "src" / "app.ts", "build\n"},
      {tree / "scripts" / "setup", "setup\n"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.file.string());
    // Made before the change and after everything else, as time would have it.
    for (const char* stamp : {".setup-done", ".build-done"})
      fs::last_write_time(tree / "build/release" / stamp, past + std::chrono::minutes(30));
    fs::last_write_time(c.file, past + std::chrono::minutes(45));
    std::tie(out, ran) = run();
    EXPECT_EQ(ran, c.ran);
    std::tie(out, ran) = run();
    EXPECT_EQ(ran, "") << "and after that, at once again";
    fs::last_write_time(c.file, past);
  }

  // A brevant of someone else's at that name is left as it is.
  fs::remove(link);
  std::ofstream(link) << "mine\n";
  run();
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "mine\n");
}

}  // namespace
}  // namespace brevant::test::readme_check
