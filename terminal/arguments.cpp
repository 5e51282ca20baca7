/*
 * Decides from the arguments whether the show plays. No value means play; otherwise the program
 * should exit with 0 for an answered request, 1 for output that failed, or 2 for a refused
 * argument.
 */
#include "terminal/arguments.hpp"

#include <cerrno>
#include <cstring>

namespace zepmorl {

std::string printable(std::string_view argument) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : argument) {
    // Where char is signed, a byte such as 0xE9 is negative and would index hex out of range.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a typed \x1b appears as \x5cx1b and cannot be mistaken
    // for a real byte 0x1b.
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown += c;
    } else {
      shown += "\\x";
      shown += hex[byte >> 4];
      shown += hex[byte & 0xf];
    }
  }
  return shown;
}

std::optional<int> answer_arguments(int argc, const char* const argv[], const ProgramText& program, std::FILE* out,
                                    std::FILE* err) {
  if (argc <= 1) return std::nullopt;
  const auto refuse = [&](const std::string& why) {
    // The precision gives the length, as a string_view need not end in a null.
    std::fprintf(err, "%.*s: %s\n", static_cast<int>(program.name.size()), program.name.data(), why.c_str());
    return 2;
  };
  const std::string_view first = argv[1];
  if (first != "--help" && first != "--version")
    return refuse("unknown argument '" + printable(first) + "' (it takes only --help or --version)");
  if (argc > 2) return refuse("unexpected argument '" + printable(argv[2]) + "' after " + std::string(first));
  if (first == "--help")
    std::fwrite(program.usage.data(), 1, program.usage.size(), out);
  else
    std::fprintf(out, "%.*s %.*s\n", static_cast<int>(program.name.size()), program.name.data(),
                 static_cast<int>(program.version.size()), program.version.data());
  // A usage that could not be written (a full disk, a closed pipe) is a failure, as for any other output.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fprintf(err, "%.*s: cannot write: %s\n", static_cast<int>(program.name.size()), program.name.data(),
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace zepmorl
