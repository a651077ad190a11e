#pragma once
// Lines for standard error. While the interface owns the terminal and standard
// error is a terminal, lines are held and written once the terminal is restored.

#include <string_view>

namespace base {

// Writes all of text to fd, retrying after signals; stops at the first failure.
void WriteAll(int fd, std::string_view text);

// Writes one line (the text should end with "\n"), or holds it.
void WriteStderr(std::string_view text);

// Starts holding (only when standard error is a terminal).
void HoldStderr();

// Stops holding and writes every held line in order.
void ReleaseStderr();

}  // namespace base
