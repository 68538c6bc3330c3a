// The process: its own path and folder, command lines, starting programs.
//
// Command lines follow the Windows rules the game's data and scripts were
// written for. A process here gets argv, not a command line, so the two
// texts the launcher reads are built from argv:
//  - the tail (what follows the program name): the arguments joined by one
//    space, each quoted only when it needs quotes;
//  - the full command line: every argument, the program path included, in
//    double quotes.
// SplitCommandLine splits a text the way CommandLineToArgvW does.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessaril::platform {

// Absolute path of the running executable ("" when unknown).
std::string ExecutablePath();
std::string CurrentDirectory();
std::error_code SetCurrentDirectory(const std::string& path);

// Splits like CommandLineToArgvW. With `has_program` the first word follows
// the program-name rule (up to the closing quote, or to white space, with
// no backslash processing).
std::vector<std::string> SplitCommandLine(std::string_view text, bool has_program = false);

// Quotes an argument so that SplitCommandLine gives it back; `always`
// quotes even when not needed.
std::string QuoteArgument(std::string_view arg, bool always = false);

// The tail: argv[1..] quoted where needed, joined by one space.
std::string CommandTail(const std::vector<std::string>& argv);
// The full command line: every argument quoted, joined by one space.
std::string FullCommandLine(const std::vector<std::string>& argv);

// Starts `file` with `params` (a Windows-style parameter text) and does not
// wait. `file` is a relative game path or a native path:
//  - a URL ("scheme:...") or a document goes to xdg-open;
//  - a native executable runs with the split parameters;
//  - a Windows program (PE file) runs through wine when it is installed;
//  - "x.exe" that does not exist runs its native twin "x" when that exists.
// Nothing passes through a shell. Fails when the program cannot be started.
std::error_code ShellOpen(const std::string& file, const std::string& params);

// Ends the process at once with `code`, from any thread; buffered output is
// flushed, destructors do not run.
[[noreturn]] void ExitProcessNow(int code);

}  // namespace tessaril::platform
