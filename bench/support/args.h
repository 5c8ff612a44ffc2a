#pragma once
// Command lines of the benchmarks that take positional arguments only: a
// usage line for "--help", and a refusal for anything they do not know, so
// that an option is never taken for a folder or a count.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::bench {

[[noreturn]] inline void exit_with_usage(const char* usage, int code) {
  std::fprintf(code == 0 ? stdout : stderr, "usage: %s\n", usage);
  std::exit(code);
}

// The arguments after the program name. "--help" or "-h" prints the usage
// line and exits 0; another argument that begins with "-" (a lone "-" is an
// argument), or more than `max` arguments, prints it and exits 2.
inline std::vector<std::string> positional_args(int argc, char** argv, const char* usage, std::size_t max) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") exit_with_usage(usage, 0);
    if (arg.size() > 1 && arg.front() == '-') {
      std::fprintf(stderr, "unknown option: %s\n", argv[i]);
      exit_with_usage(usage, 2);
    }
    args.emplace_back(arg);
  }
  if (args.size() > max) exit_with_usage(usage, 2);
  return args;
}

// Argument `index` as a positive whole number, or `fallback` when it is not
// given; anything else prints the usage line and exits 2.
inline std::int64_t count_arg(const std::vector<std::string>& args, std::size_t index, std::int64_t fallback,
                              const char* usage) {
  if (index >= args.size()) return fallback;
  const std::string& text = args[index];
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 1) {
    std::fprintf(stderr, "not a positive whole number: %s\n", text.c_str());
    exit_with_usage(usage, 2);
  }
  return value;
}

}  // namespace brevant::bench
