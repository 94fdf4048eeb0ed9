// Running the lab's comparison program on two results: it is started
// directly (no shell) as PROGRAM FILE1 FILE2, with the two results in files
// of a private temporary folder, no input and its output discarded, and is
// killed with everything it started when its time is up. Exit status 0
// says the results are equivalent, any other exit status that they are
// not; a program that cannot be started, is killed by a signal or runs out
// of time gives no verdict.
#pragma once

#include <string>
#include <string_view>

enum class Comparison { Equivalent, Different, NoVerdict };

// *why says what went wrong with NoVerdict.
Comparison CompareWithProgram(const std::string& program, std::string_view first,
                              std::string_view second, int seconds, std::string* why);
